#include "tamsu/transcript/profanity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::transcript {
namespace {

struct ProfanityCase {
  std::string input;
  std::string expected;
};

TEST(MaskProfaneWord, StemsAndEndings) {
  const std::vector<ProfanityCase> cases = {
      {"Fuck", "F***"},
      {"FUCKING", "F***ING"},
      {"fuckers", "f***ers"},
      {"shitty", "s***ty"},
      {"shite", "s****"},
      // "shit" comes first in the list and accepts the ending "es".
      {"shites", "s***es"},
      {"damned", "d***ed"},
      {"bitches", "b****es"},
      {"cocky", "c***y"},
      {"dickens", "dickens"},
      {"crappy", "crappy"},
      {"scrap", "scrap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_profane_word(c.input), c.expected) << c.input;
    EXPECT_EQ(mask_profanity(c.input), c.expected) << c.input;
  }
}

TEST(MaskProfanity, WordsEndAtEveryNonLetter) {
  const std::vector<ProfanityCase> cases = {
      {"What the f-ck", "What the f-ck"},
      {"Fuck's sake", "F***'s sake"},
      {"Shit2", "S***2"},
      // An accented letter belongs to the word; "é" is no listed ending.
      {"crap\u00E9", "crap\u00E9"},
      // Full-width letters are not folded by ASCII rules.
      {"\uFF26\uFF35\uFF23\uFF2B", "\uFF26\uFF35\uFF23\uFF2B"},
      {"", ""},
      {"f***", "f***"},
      {"oh damn, that crap (piss-poor) prick", "oh d***, that c*** (p***-poor) p****"},
      {"\xff"
       "damn\xfe",
       "\xff"
       "d***\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_profanity(c.input), c.expected) << c.input;
    // Masking a masked text changes nothing.
    EXPECT_EQ(mask_profanity(c.expected), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tamsu::transcript
