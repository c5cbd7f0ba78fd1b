// The comparison form in which texts of two tracks, or of two recognisers,
// are compared: case, non-speech markers and punctuation do not count.
#pragma once

#include <string>
#include <string_view>

namespace tamsu::transcript {

// Lower-cased; the non-speech markers ("[blank_audio]", "[silence]",
// "[music]", "(applause)", "(laughter)", music notes) removed; every
// character that is not an ASCII letter, an ASCII digit or whitespace made a
// space (so "café" gives "caf"); words joined by single spaces.
std::string normalize_for_compare(std::string_view text);

}  // namespace tamsu::transcript
