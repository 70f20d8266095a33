#pragma once

#include "metadata.h"
#include "outcome.h"
#include "partfile.h"
#include "reporter.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace rtmptool {
class FlvWriter;
}

// The part of programme "NAME" saved the way the tool saves one: opened by
// PartFile in `folder`, which is the working directory meanwhile (the tool
// saves into its own), and written by writers attached to it as each
// stretch attaches its own. Whatever is not kept, finished or removed is
// left as a killed run leaves it.
class ToolPart
{
public:
    Q_DISABLE_COPY(ToolPart)
    explicit ToolPart(const QString &folder);
    ~ToolPart();

    // Opens the part for a stream whose first onMetaData is `meta` (none
    // when empty): a new one, or the one an earlier run left, whose
    // stretches `earlier` then holds.
    rtmptool::Result open(const QByteArray &meta = {});
    // The first stretch's writer on a new part, from where its media starts.
    void attachFirst(rtmptool::FlvWriter &writer, std::uint64_t markBefore = UINT64_MAX);
    // A writer that goes on from the earlier run's stretch `earlier[n]`,
    // with what follows its last whole tag cut off.
    void attachEarlier(rtmptool::FlvWriter &writer, std::size_t n,
                       std::uint64_t markBefore = UINT64_MAX);
    // A writer for a new stretch from `offset` on: its number in the record.
    int attachLater(rtmptool::FlvWriter &writer, std::uint64_t offset, std::uint64_t markBefore);

    // The part's file, and the complete file's.
    QString partPath() const;
    QString savedPath() const;
    QByteArray partBytes() const;

    rtmptool::Reporter reporter;
    rtmptool::PartFile part;
    std::vector<rtmptool::PartFile::Earlier> earlier;
    rtmptool::StreamInfo info;

private:
    QString folder;
    QString previous;
};
