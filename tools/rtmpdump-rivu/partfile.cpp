#include "partfile.h"

#include "filename.h"
#include "flv.h"
#include "reporter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtmptool {

namespace {

bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link fails just as
    // surely when the name is taken.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

bool writeAll(int fd, const std::uint8_t *data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return true;
}

// Said once a run, whether storing or checking found it out.
void sayUnkept(Reporter &reporter)
{
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        reporter.line("The file system here keeps no extended attributes, so no record of what "
                      "is saved goes with the file: a later run can check a part only against "
                      "the stream, which does not show a change inside a frame, and takes no "
                      "earlier file for complete\n");
}

// Why an earlier complete file is not proven by its record; empty when it is.
std::string unproven(const RecordCheck &record, std::uint64_t size)
{
    switch (record.state) {
    case RecordCheck::NoRecord:
        return "it holds no record of what was saved into it (a copy, or saved by an older "
               "version of the tool)";
    case RecordCheck::Unsupported:
        return "its file system keeps no record of what was saved into it";
    case RecordCheck::Unreadable:
        return "its record of what was saved into it cannot be decoded";
    case RecordCheck::Checked:
        break;
    }
    if (recordProvesWhole(record, size))
        return {};
    for (const RecordCheck::Stretch &stretch : record.stretches) {
        if (stretch.damagedAt != UINT64_MAX)
            return "it is not what was saved into it from byte " +
                   std::to_string(stretch.damagedAt) + " on";
    }
    return "its record of what was saved into it does not cover the whole file";
}

std::string kilobytes(std::uint64_t bytes)
{
    char kb[32];
    std::snprintf(kb, sizeof kb, "%.3f", static_cast<double>(bytes) / 1024.0);
    return kb;
}

// Whether the part's record lets it be continued at all. A part without a
// record (an older version's, or a copy) is checked against the stream
// alone, which cannot see a change inside a frame: said, not claimed away.
// A record that cannot be read may be of a later version, or damaged: what
// it would say of the part is not known, and the part is not taken for less
// than it may be.
bool recordAllows(const RecordCheck &record, const std::string &part, Reporter &reporter)
{
    if (record.state == RecordCheck::Unsupported)
        sayUnkept(reporter);
    if (record.state != RecordCheck::Unreadable)
        return true;
    reporter.line("Not continuing " + part +
                  " of an earlier run: its record of what was saved into it cannot be decoded; "
                  "it is left as it is\n");
    return false;
}

// Why the part's first stretch cannot be continued. Cut back to less than
// its header it is no FLV file: the record tells why.
std::string whyNotContinued(const RecordCheck &record, const EarlierPart &first)
{
    if (record.state != RecordCheck::Checked || record.goodEnd >= flvHeaderSize)
        return first.reason;
    if (record.damagedAt == UINT64_MAX)
        return "its record of what was saved into it holds nothing of its start";
    return "it is not what was saved into it from byte " + std::to_string(record.damagedAt) + " on";
}

// The part's first stretch, from byte 0 up to where its record checks out
// and the next stretch starts.
EarlierPart checkFirstStretch(int file, const std::string &metaBody, const StreamInfo &info,
                              const RecordCheck &record,
                              const std::vector<RecordCheck::Stretch> &later)
{
    std::uint64_t end = record.state == RecordCheck::Checked ? record.goodEnd : UINT64_MAX;
    if (!later.empty())
        end = std::min(end, later.front().start);
    return checkEarlierPart(file, metaBody, info, end);
}

} // namespace

PartFile::~PartFile()
{
    close();
}

void PartFile::close()
{
    partRecord.close();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

Result PartFile::open(const std::string &title, const std::string &id, const std::string &metaBody,
                      const StreamInfo &info, Reporter &reporter, std::vector<Earlier> &earlier)
{
    earlier.clear();
    for (int n = 1; n <= 1000; ++n) {
        const std::string name = savedFileName(title, id, n);
        const std::string part = name + ".part";
        struct stat st;
        if (lstat(name.c_str(), &st) == 0)
            continue;
        const ClaimedPart claim = claimPart(part);
        switch (claim.state) {
        case ClaimedPart::State::Failed:
            return {Outcome::WriteFailed, "cannot create " + part + ": " + claim.reason};
        case ClaimedPart::State::Taken:
            reporter.line("Not saving into " + part + ": " + claim.reason + "\n");
            continue;
        case ClaimedPart::State::Earlier:
            if (takeEarlier(name, claim.fd, metaBody, info, reporter, earlier))
                return {};
            ::close(claim.fd);
            continue;
        case ClaimedPart::State::Created:
            reporter.line("Saving to " + name + "\n");
            return create(name, claim.fd, metaBody, info, reporter);
        }
    }
    return {Outcome::WriteFailed,
            "no free file name for " + savedFileName(title, id) + " (1000 taken)"};
}

std::string PartFile::findWhole(const std::string &title, const std::string &id,
                                const std::string &metaBody, const StreamInfo &info,
                                Reporter &reporter)
{
    if (info.fileSize == 0 || metaBody.empty())
        return {};
    for (int n = 1; n <= 1000; ++n) {
        const std::string name = savedFileName(title, id, n);
        struct stat st;
        if (lstat(name.c_str(), &st) != 0)
            return {};
        if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != info.fileSize)
            continue;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        const EarlierPart found = checkEarlierPart(fd, metaBody, info);
        if (!found.usable || !found.end.haveSaved || found.end.offset != info.fileSize) {
            ::close(fd);
            continue;
        }
        // The stream's checks do not see a change inside a frame: only the
        // file's record proves it whole.
        const RecordCheck record = checkPartRecord(fd);
        ::close(fd);
        const std::string why = unproven(record, info.fileSize);
        if (record.state == RecordCheck::Unsupported)
            sayUnkept(reporter);
        if (!why.empty()) {
            reporter.line("Not using " + name +
                          " of an earlier run, though it looks like the "
                          "whole programme: " +
                          why + "; it is left as it is\n");
            continue;
        }
        reporter.line("Saving to " + name + "\n");
        reporter.line(name + " of an earlier run is the whole programme and checks out against "
                             "the server's: it is used as it is, and nothing is fetched\n");
        return name;
    }
    return {};
}

Result PartFile::create(const std::string &name, int file, const std::string &metaBody,
                        const StreamInfo &info, Reporter &reporter)
{
    fd = file;
    fileName = name;
    std::uint8_t flags = FlvHasVideo | FlvHasAudio;
    if (info.hasVideo || info.hasAudio)
        flags = (info.hasVideo ? FlvHasVideo : 0) | (info.hasAudio ? FlvHasAudio : 0);
    const auto header = flvFileHeader(flags);
    std::vector<std::uint8_t> start(header.begin(), header.end());
    if (!metaBody.empty()) {
        const auto size = static_cast<std::uint32_t>(metaBody.size());
        std::uint8_t tag[11];
        flvTagHeader(tag, ScriptTag, size, 0);
        start.insert(start.end(), tag, tag + sizeof tag);
        start.insert(start.end(), metaBody.begin(), metaBody.end());
        const std::uint32_t total = size + 11;
        for (int shift : {24, 16, 8, 0})
            start.push_back(static_cast<std::uint8_t>(total >> shift));
    }
    // The file begins as FLV before any stretch writes: a part left by a
    // crash is one.
    partRecord.onUnkept([&reporter] { sayUnkept(reporter); });
    const int first = partRecord.begin(fd);
    if (!writeAll(fd, start.data(), start.size(), 0)) {
        const std::string why = std::strerror(errno);
        // Nothing of the programme is in it: a part left behind would only
        // take the name from the next run.
        remove();
        return {Outcome::WriteFailed, "cannot write " + name + ".part: " + why};
    }
    partRecord.wrote(first, 0, start.data(), start.size());
    partRecord.store();
    media = start.size();
    return {};
}

// Goes on from the earlier part's stretches, as after a break: each is
// asked from where it ends, and the resumed stream is joined to it
// (ResumeMatcher), so the file is exact as after any resume.
bool PartFile::takeEarlier(const std::string &name, int file, const std::string &metaBody,
                           const StreamInfo &info, Reporter &reporter,
                           std::vector<Earlier> &earlier)
{
    const std::string part = name + ".part";
    const RecordCheck record = checkPartRecord(file);
    if (!recordAllows(record, part, reporter))
        return false;
    std::vector<RecordCheck::Stretch> later;
    for (const RecordCheck::Stretch &s : record.stretches) {
        if (s.start > 0)
            later.push_back(s);
    }
    Earlier first;
    first.part = checkFirstStretch(file, metaBody, info, record, later);
    if (!first.part.usable) {
        reporter.line("Not continuing " + part + " of an earlier run: " +
                      whyNotContinued(record, first.part) + "; it is left as it is\n");
        return false;
    }
    if (record.damagedAt != UINT64_MAX)
        reporter.line("The part " + part +
                      " of an earlier run is not what was saved into it from byte " +
                      std::to_string(record.damagedAt) + " on: it is cut back to byte " +
                      std::to_string(first.part.end.offset) + "\n");
    fd = file;
    fileName = name;
    media = first.part.mediaStart;
    reporter.line("Saving to " + name + "\n");
    partRecord.onUnkept([&reporter] { sayUnkept(reporter); });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept{{0, first.part.end.offset}};
    earlier.push_back(std::move(first));
    laterStretches(later, info, kept, earlier);
    partRecord.adopt(fd, kept);
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        earlier[i].record = int(i);
        sayContinuing(earlier[i], info, reporter);
    }
    if (record.state == RecordCheck::NoRecord)
        reporter.line("It holds no record of what was saved into it (an older version of the "
                      "tool saved it, or it was copied): only its metadata and keyframes are "
                      "checked, which do not show a change inside a frame\n");
    return true;
}

// The later stretches the record names that check out (see
// checkEarlierStretch), each up to where the next one starts.
void PartFile::laterStretches(const std::vector<RecordCheck::Stretch> &later,
                              const StreamInfo &info,
                              std::vector<std::pair<std::uint64_t, std::uint64_t>> &kept,
                              std::vector<Earlier> &earlier) const
{
    const auto &positions = info.keyframePositions;
    for (std::size_t i = 0; i < later.size(); ++i) {
        const auto found = std::lower_bound(positions.begin(), positions.end(), later[i].start);
        if (found == positions.end() || *found != later[i].start ||
            later[i].start < kept.back().second)
            continue;
        const std::uint64_t upTo =
            std::min(later[i].goodEnd, i + 1 < later.size() ? later[i + 1].start : UINT64_MAX);
        Earlier stretch;
        stretch.entry = std::size_t(found - positions.begin());
        stretch.part = checkEarlierStretch(fd, info, stretch.entry, upTo);
        if (!stretch.part.usable)
            continue;
        kept.emplace_back(later[i].start, stretch.part.end.offset);
        earlier.push_back(std::move(stretch));
    }
}

void PartFile::sayContinuing(const Earlier &e, const StreamInfo &info, Reporter &reporter)
{
    const EarlierPart &p = e.part;
    const bool first = e.entry == SIZE_MAX;
    const std::uint64_t bytes = p.end.offset - (first ? 0 : p.mediaStart);
    const std::string cut =
        p.cutBytes ? ", " + std::to_string(p.cutBytes) + " bytes after its last whole tag cut off"
                   : std::string();
    if (first)
        reporter.line("Continuing the part of an earlier run at " + seconds(p.end.lastMs) +
                      " sec (" + kilobytes(bytes) + " kB" + cut + ")\n");
    else
        reporter.line("Continuing its stretch from " + seconds(info.keyframeMs[e.entry]) +
                      " sec at " + seconds(p.end.lastMs) + " sec (" + kilobytes(bytes) + " kB" +
                      cut + ")\n");
}

int PartFile::attach(FlvWriter &writer, std::uint64_t offset, std::uint64_t markBefore, int record)
{
    if (record < 0)
        record = partRecord.add(offset);
    writer.attach(fd, offset, markBefore, partRecord, record);
    return record;
}

bool PartFile::readAt(std::uint64_t offset, std::uint8_t *out, std::size_t size) const
{
    return rtmptool::readAt(fd, offset, out, size);
}

std::string PartFile::finish(std::uint64_t size, std::uint8_t streams, bool &kept)
{
    const std::string part = fileName + ".part";
    kept = true;
    // The record goes with the file under its new name: it is what proves
    // it complete to a later run (see findWhole).
    const std::string sealed = partRecord.seal(fd, size, 4, streams);
    if (!sealed.empty())
        return "cannot write " + part + ": " + sealed;
    // No fsync: the saved file is the program's input, converted or copied
    // right away and then removed, and no tool after it syncs its output
    // either. Waiting here for the disk would hold up every download of a
    // batch by its whole size in disk writes.
    // Renamed before the file is closed, so its lock is held until then: no
    // other run can take the finished file for a part to continue.
    const bool renamed = renameNoReplace(part, fileName);
    const int renameError = errno;
    close();
    kept = false;
    if (!renamed)
        return "cannot rename " + part + " to " + fileName + ": " + std::strerror(renameError) +
               "; the complete programme is in " + part;
    return {};
}

void PartFile::keep(std::uint64_t size)
{
    // What follows the last stretch's end is an end mark or the tail of a
    // cut: not the programme's.
    if (fd >= 0)
        static_cast<void>(ftruncate(fd, static_cast<off_t>(size)));
    close();
}

void PartFile::remove()
{
    // Removed while still locked, like the rename on completion.
    if (!fileName.empty() && fd >= 0)
        unlink((fileName + ".part").c_str());
    close();
}

} // namespace rtmptool
