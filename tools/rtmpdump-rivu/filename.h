#pragma once

#include <cstddef>
#include <string>

namespace rtmptool {

// Longest file name the tool saves under, in bytes (UTF-8), ".flv" included.
constexpr std::size_t maxFileNameBytes = 150;

// The title made safe as part of a file name on Windows and Linux: invalid
// UTF-8, control characters and < > : " / \ | ? * become "_", surrounding
// blanks go, and leading dots become "_" (no hidden files, no "..").
std::string safeTitle(const std::string &title);

// The name to save the programme under: "TITLE-ID.flv", or "ID.flv" when the
// safe title is empty; copy number 2 and up add " (N)" before ".flv". Cut to
// at most maxFileNameBytes bytes, always at a whole UTF-8 character: the
// title is shortened first, the ID only when the rest alone is too long.
std::string savedFileName(const std::string &title, const std::string &id, int copyNumber = 1);

} // namespace rtmptool
