// Masking of profane words. Always on: the live segment builders, the
// finalization (before deduplication) and AI polishing mask every text they
// produce. A masked word keeps its first letter and its ending readable:
// "fucking" becomes "f***ing".
#pragma once

#include <string>
#include <string_view>

namespace tamsu::transcript {

// Masks every listed word of the text. A word is a maximal run of
// alphabetic characters (ASCII letters and Unicode Alphabetic); everything
// else is copied through unchanged, so a text without listed words comes
// back byte for byte equal, and masking twice changes nothing more.
std::string mask_profanity(std::string_view text);

// One word masked, or unchanged when it is not a listed stem (matched by
// ASCII case only) followed by nothing or a listed ending.
std::string mask_profane_word(std::string_view word);

}  // namespace tamsu::transcript
