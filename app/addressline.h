#pragma once

#include <QString>

// The address line as the user fills it: programme page addresses separated
// by ";", as pasted or typed. Blanks around an address are no part of it, a
// piece that holds nothing else is no programme at all (a trailing ";", two
// in a row), and the service's https:// address of a page is its http://
// one, which is what the RTMP tool is given. Anything else is passed on as it
// stands, for the tool to refuse with its own reason.
namespace AddressLine {

// How many programmes the line holds.
int count(const QString &line);

// The first programme of the line: its address as the tool gets it, and
// where the rest of the line begins (-1 when none of it is left after that
// address's ";"). `found` is false when the line holds no programme.
struct Next
{
    bool found = false;
    QString address;
    qsizetype restFrom = -1;
};
Next next(const QString &line);

// One piece of the line as the tool gets it.
QString programmeAddress(const QString &piece);

} // namespace AddressLine
