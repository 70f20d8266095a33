#pragma once

class QString;

namespace Search {

// The page address of the programme that a result entry "<identifier> ..."
// names, of the given media kind on the service's web host. Any other entry
// (the dialog's status entries, a result whose identifier holds anything but
// ASCII letters, digits, "-" and "_") names no programme and gives an empty
// string.
QString entryToUrl(const QString &entry, const QString &target);

} // namespace Search
