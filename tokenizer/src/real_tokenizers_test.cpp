// Real tokenizer.json files (the search model's MiniLM WordPiece, and
// XLM-RoBERTa's Unigram, the multilingual kind, both brought down by
// models/testing/fetch_test_models.py) against the ids, masks and type ids
// the format's Rust implementation gave on the same files
// (testing/make_real_tokenizer_goldens.py): accents and combining marks,
// CJK, emoji, right-to-left scripts, punctuation, URLs, numbers, the
// per-word character cap, control characters, NUL, code points not
// assigned, and texts longer than the truncation, all with the truncation
// the embedder sets and each file's own padding.
#include <gtest/gtest.h>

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

TEST(RealTokenizers, GiveTheReferenceEncodings) {
  const fs::path cache = tamsu::testing::test_models_dir();
  auto goldens = json::parse_json(
      testing::read_whole(fs::path(TAMSU_TOKENIZER_TESTDATA) / "real_tokenizer_goldens.json"));
  ASSERT_TRUE(goldens) << goldens.error().to_string();
  ASSERT_EQ(goldens->as_object()->size(), 2u);
  int checked = 0;
  for (const auto& [name, cases] : *goldens->as_object()) {
    SCOPED_TRACE(name);
    const fs::path file = cache.empty() ? fs::path() : cache / name;
    if (file.empty() || !fs::is_regular_file(file)) continue;
    auto tokenizer = Tokenizer::from_json(testing::read_whole(file));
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
    // A batch gives each text its own encoding, padded as the file says.
    auto batch = tokenizer->encode_batch(texts, true);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), texts.size());
    for (std::size_t at = 0; at < texts.size(); ++at)
      EXPECT_EQ((*batch)[at].ids, ids_of(*(*cases.as_list())[at].find("ids"))) << at;
    ++checked;
  }
  if (checked == 0) {
    GTEST_SKIP() << "no real tokenizer files (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
}

}  // namespace
}  // namespace tamsu::tokenizer
