// Real tokenizer.json files (the test search model's MiniLM WordPiece,
// XLM-RoBERTa's Unigram, and the program's own search model's byte-level
// BPE, all brought down by models/testing/fetch_test_models.py) against
// the ids, masks and type ids the format's Rust implementation gave on the
// same files (testing/make_real_tokenizer_goldens.py): accents and
// combining marks, CJK, emoji, right-to-left scripts, punctuation, URLs,
// numbers, the per-word character cap, control characters, NUL, code
// points not assigned, and texts longer than the truncation, all with the
// truncation the embedder sets; a batch also pads as the file says.
#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"
#include "tamsu/tokenizer/tokenizer.hpp"

namespace tamsu::tokenizer {
namespace {

namespace fs = std::filesystem;
using testing::ids_of;

// The embedder's truncation (embeddings/src/embedder.cpp).
constexpr std::size_t kMostTokens = 2048;
// The program's search model's tokenizer is fetched from its main branch:
// the goldens hold for the file the program's catalogue pins.
constexpr std::string_view kSearchModelTokenizer = "search/granite/tokenizer.json";
constexpr std::string_view kSearchModelTokenizerSha256 =
    "sha256:4f2842d568e2724370aec203652a42ac783c7937f8347a1a2cc7506d71f1582f";

TEST(RealTokenizers, GiveTheReferenceEncodings) {
  const fs::path cache = tamsu::testing::test_models_dir();
  auto goldens = json::parse_json(
      testing::read_whole(fs::path(TAMSU_TOKENIZER_TESTDATA) / "real_tokenizer_goldens.json"));
  ASSERT_TRUE(goldens) << goldens.error().to_string();
  ASSERT_EQ(goldens->as_object()->size(), 3u);
  int checked = 0;
  for (const auto& [name, cases] : *goldens->as_object()) {
    SCOPED_TRACE(name);
    const fs::path file = cache.empty() ? fs::path() : cache / name;
    if (file.empty() || !fs::is_regular_file(file)) continue;
    const std::string json_text = testing::read_whole(file);
    if (name == kSearchModelTokenizer &&
        common::sha256_tagged_hex(json_text) != kSearchModelTokenizerSha256) {
      // The hub's main branch moved on: its goldens describe the pinned file.
      RecordProperty("unchecked", std::string(name));
      continue;
    }
    auto tokenizer = Tokenizer::from_json(json_text);
    ASSERT_TRUE(tokenizer) << tokenizer.error().message;
    ASSERT_TRUE(tokenizer->set_truncation({.max_length = kMostTokens}));
    ASSERT_GE(cases.as_list()->size(), 30u);
    std::vector<std::string> texts;
    for (const json::JsonValue& golden : *cases.as_list()) {
      const std::string& text = *golden.find("text")->as_string();
      texts.push_back(text);
      SCOPED_TRACE(json::quote_for_message(text.substr(0, 80)));
      auto encoding = tokenizer->encode(text, true);
      ASSERT_TRUE(encoding) << encoding.error().message;
      EXPECT_EQ(encoding->ids, ids_of(*golden.find("ids")));
      EXPECT_EQ(encoding->attention_mask, ids_of(*golden.find("attention_mask")));
      EXPECT_EQ(encoding->type_ids, ids_of(*golden.find("type_ids")));
    }
    // A batch gives each text its own encoding, padded as the file says:
    // after its own tokens, one padding id with mask 0 (up to the longest
    // where the file pads a batch to it).
    auto batch = tokenizer->encode_batch(texts, true);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), texts.size());
    for (std::size_t at = 0; at < texts.size(); ++at) {
      const Encoding& got = (*batch)[at];
      const std::vector<std::uint32_t> alone = ids_of(*(*cases.as_list())[at].find("ids"));
      ASSERT_GE(got.ids.size(), alone.size()) << at;
      EXPECT_EQ(std::vector<std::uint32_t>(
                    got.ids.begin(), got.ids.begin() + static_cast<std::ptrdiff_t>(alone.size())),
                alone)
          << at;
      for (std::size_t pad = alone.size(); pad < got.ids.size(); ++pad) {
        EXPECT_EQ(got.ids[pad], got.ids.back()) << at;
        EXPECT_EQ(got.attention_mask[pad], 0u) << at;
      }
    }
    ++checked;
  }
  if (checked == 0) {
    GTEST_SKIP() << "no real tokenizer files (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
}

}  // namespace
}  // namespace tamsu::tokenizer
