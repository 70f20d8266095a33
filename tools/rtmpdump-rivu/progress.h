#pragma once

#include <cstdint>
#include <string>

namespace rtmptool {

// One progress record for standard error, ended by a carriage return:
//   "<kB> kB / <seconds> sec (<percent>%)\r"
// e.g. "1234.567 kB / 12.34 sec (45.6%)\r". kB is the size of the file so
// far (1 kB = 1024 bytes); seconds is the time stamp of the last saved frame.
// The percentage is the share of the stream's duration, cut (not rounded) to
// one decimal, and stays below 100.0 until the stream is known to be
// complete, so that a reader never sees 100% for a download that can still
// fail. Without a known duration the record has no percentage.
std::string progressRecord(std::uint64_t bytes, std::uint32_t lastMs, double durationSeconds,
                           bool complete);

// Milliseconds on the system's coarse monotonic clock, which moves in steps
// of its tick (4 ms here): fine enough to space the records, and a fifth of
// the cost of the exact clock (7 against 31 ns here), which is asked once a
// message: 373,000 times for a programme of audio alone.
std::int64_t progressClockMs();

} // namespace rtmptool
