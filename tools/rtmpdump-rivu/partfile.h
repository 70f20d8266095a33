#pragma once

#include "earlierpart.h"
#include "metadata.h"
#include "outcome.h"
#include "partrecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rtmptool {

class FlvWriter;
class Reporter;

// The file a download saves into, NAME.flv.part until it is complete: its
// name, its lock (see claimPart), its header and metadata, and the record
// of the stretches saved in it (see PartRecord). Each stretch writes
// through a writer of its own into the one open file; only this class
// shrinks, finishes, renames or removes it, once no writer is left.
class PartFile
{
public:
    // A stretch that an earlier run left in the part and that checks out:
    // it is continued from its end.
    struct Earlier
    {
        std::size_t entry = SIZE_MAX; // the index keyframe it starts at (SIZE_MAX: the first)
        int record = -1;              // its number in the record
        EarlierPart part;
    };

    PartFile() = default;
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    // Takes the programme's first free name, or the part of one that an
    // earlier run left and that checks out against this stream: `earlier`
    // then holds its stretches, the first one first (when it holds none,
    // the part is new and holds the header and the metadata).
    Result open(const std::string &title, const std::string &id, const std::string &metaBody,
                const StreamInfo &info, Reporter &reporter, std::vector<Earlier> &earlier);

    // The name of an earlier run's complete file of this programme (among
    // the names taken, in their order) that is the whole of the server's
    // file as far as it can be checked: the same metadata byte for byte,
    // every keyframe where the index has it, whole tags up to the end, the
    // index's file size exactly, and its record (see PartRecord) covering
    // and checking out over every byte. Said, and empty when there is none;
    // one that passes all but its record is said and left.
    static std::string findWhole(const std::string &title, const std::string &id,
                                 const std::string &metaBody, const StreamInfo &info,
                                 Reporter &reporter);

    // A writer for a stretch that starts at `offset` (its record number
    // `record`; -1: a new stretch there), writing end marks before `markBefore`.
    int attach(FlvWriter &writer, std::uint64_t offset, std::uint64_t markBefore, int record);
    // A new stretch of the record, starting at `offset`: its number.
    int addStretch(std::uint64_t offset) { return partRecord.add(offset); }
    // The stretch with record number `record` is no longer kept.
    void drop(int record) { partRecord.drop(record); }

    // Reads what the file holds at `offset`, whoever wrote it.
    bool readAt(std::uint64_t offset, std::uint8_t *out, std::size_t size) const;

    // Complete: the file cut to `size`, the header's stream flags set, its
    // record kept (see PartRecord::seal), and renamed to its name without
    // the ".part". Empty on success; `kept`
    // tells whether the part is still there, whole.
    std::string finish(std::uint64_t size, std::uint8_t streams, bool &kept);
    // Incomplete: kept, cut to `size` (the end of what the last stretch
    // saved).
    void keep(std::uint64_t size);
    // Nothing worth keeping: removed.
    void remove();

    bool isOpen() const { return fd >= 0; }
    const std::string &name() const { return fileName; }
    std::uint64_t mediaStart() const { return media; }

private:
    Result create(const std::string &name, int fd, const std::string &metaBody,
                  const StreamInfo &info, Reporter &reporter);
    bool takeEarlier(const std::string &name, int fd, const std::string &metaBody,
                     const StreamInfo &info, Reporter &reporter, std::vector<Earlier> &earlier);
    void laterStretches(const std::vector<RecordCheck::Stretch> &later, const StreamInfo &info,
                        std::vector<std::pair<std::uint64_t, std::uint64_t>> &kept,
                        std::vector<Earlier> &earlier) const;
    static void sayContinuing(const Earlier &earlier, const StreamInfo &info, Reporter &reporter);
    void close();

    int fd = -1;
    std::string fileName;
    std::uint64_t media = 0; // where the first media tag goes
    PartRecord partRecord;
};

} // namespace rtmptool
