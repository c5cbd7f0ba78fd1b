// The two large vocabularies of the llama.cpp tree, which gguf-py takes
// seconds to read: Llama 3's byte-level BPE behind its split pattern,
// against the tree's test vectors, and a multilingual Unigram vocabulary
// with sentencepiece's own Precompiled character map, whose replacements
// are checked against ICU's NFKC.
#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "tamsu/json/json.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"
#include "tamsu/tokenizer/tokenizer.hpp"

namespace tamsu::tokenizer {
namespace {

// Each case converts only its own vocabulary: ctest runs every case as a
// process of its own, and the two can run side by side.
class LargeVocabularies : public ::testing::Test {
 protected:
  std::string convert(const std::string& name) {
    const std::filesystem::path out = dir_.path() / (name + ".json");
    EXPECT_TRUE(testing::convert_vocabularies({{name, out}}))
        << "gguf-py could not convert " << name;
    return testing::read_whole(out);
  }
  static Tokenizer load(const std::string& text) {
    auto tokenizer = Tokenizer::from_json(text);
    EXPECT_TRUE(tokenizer) << tokenizer.error().message;
    return std::move(*tokenizer);
  }

  tamsu::testing::TempDir dir_{"tamsu-large-vocabularies"};
};

TEST_F(LargeVocabularies, SplitPatternBeforeByteLevelGivesTheModelsOwnIds) {
  const Tokenizer tokenizer = load(convert("llama-bpe"));
  const auto vectors = testing::read_vocab_vectors("llama-bpe");
  ASSERT_GT(vectors.size(), 20u);
  for (const testing::VocabVector& vector : vectors) {
    auto encoding = tokenizer.encode(vector.text, false);
    ASSERT_TRUE(encoding) << encoding.error().message;
    EXPECT_EQ(encoding->ids, vector.ids) << json::quote_for_message(vector.text);
  }
  // The begin-of-text token comes first.
  EXPECT_EQ(tokenizer.encode("Hello", true)->ids.front(), 128000u);
}

std::string nfkc(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, icu::StringPiece(text), sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

TEST_F(LargeVocabularies, PrecompiledMapReplacesAsNfkcDoes) {
  const std::string with_map = convert("nomic-bert-moe");
  auto document = json::parse_json(with_map);
  ASSERT_TRUE(document);
  // The same tokenizer with only the map taken out of its normalizer.
  json::JsonValue& steps = (*(*document->as_object())["normalizer"].as_object())["normalizers"];
  steps.as_list()->erase(steps.as_list()->begin());
  const Tokenizer mapped = load(with_map);
  const Tokenizer unmapped = load(json::write_json_compact(*document));
  for (const std::string text :
       {"\uff48\uff45\uff4c\uff4c\uff4f \uff57\uff4f\uff52\uff4c\uff44", "\ufb01nance \ufb02ow",
        "\u2460\u2461\u2462 x\u00b2", "10\u338f", "\uff83\uff7d\uff84", "cafe\u0301 \u212b"}) {
    const std::string folded = nfkc(text);
    ASSERT_NE(folded, text);
    auto by_map = mapped.encode(text, false);
    auto by_icu = unmapped.encode(folded, false);
    auto raw = unmapped.encode(text, false);
    ASSERT_TRUE(by_map && by_icu && raw);
    EXPECT_EQ(by_map->ids, by_icu->ids) << text;
    EXPECT_NE(raw->ids, by_icu->ids) << text;
  }
}

}  // namespace
}  // namespace tamsu::tokenizer
