/*
 * Drives a PartFile for the tests from inside a given folder, which is the working directory from
 * construction to destruction. open() comes first: it fills `earlier`, which attachEarlier()
 * indexes.
 */
#include "toolpart.h"

#include "filename.h"
#include "flv.h"

#include <QDir>
#include <QFile>

using namespace rtmptool;

ToolPart::ToolPart(const QString &folder_) : folder(folder_), previous(QDir::currentPath())
{
    QDir::setCurrent(folder);
}

ToolPart::~ToolPart()
{
    QDir::setCurrent(previous);
}

Result ToolPart::open(const QByteArray &meta)
{
    info = parseMetaData(reinterpret_cast<const std::uint8_t *>(meta.constData()),
                         std::size_t(meta.size()));
    return part.open("NAME", "1001", meta.toStdString(), info, reporter, earlier);
}

void ToolPart::attachFirst(FlvWriter &writer, std::uint64_t markBefore)
{
    part.attach(writer, part.mediaStart(), markBefore, 0);
}

void ToolPart::attachEarlier(FlvWriter &writer, std::size_t n, std::uint64_t markBefore)
{
    // at() throws when the earlier run left no stretch `n`.
    const PartFile::Earlier &e = earlier.at(n);
    part.attach(writer, e.part.end.offset, markBefore, e.record);
    writer.truncate(e.part.end.offset);
}

int ToolPart::attachLater(FlvWriter &writer, std::uint64_t offset, std::uint64_t markBefore)
{
    // The -1 stands where the other two pass a record number: 0 for the first stretch, its own for
    // an earlier one.
    return part.attach(writer, offset, markBefore, -1);
}

QString ToolPart::savedPath() const
{
    return folder + QLatin1Char('/') + QString::fromStdString(savedFileName("NAME", "1001"));
}

QString ToolPart::partPath() const
{
    return savedPath() + QStringLiteral(".part");
}

QByteArray ToolPart::partBytes() const
{
    QFile file(partPath());
    // A part that cannot be opened gives empty bytes, just as an empty one does.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
