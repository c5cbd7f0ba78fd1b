// Real vocabularies against the ids their models' own tokenizers gave: the
// llama.cpp tree's test vectors, the vocabularies made into tokenizer.json
// by the tree's gguf-py. WordPiece (a BERT embedding model) and byte-level
// BPE (GPT-2) here; the larger ones, which gguf-py takes long to read, in
// the slow tests.
#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"
#include "tamsu/tokenizer/tokenizer.hpp"

namespace tamsu::tokenizer {
namespace {

class RealVocabularies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-vocabularies");
    ASSERT_TRUE(testing::convert_vocabularies(
        {{"bert-bge", dir_->path() / "bert-bge.json"}, {"gpt-2", dir_->path() / "gpt-2.json"}}))
        << "gguf-py could not convert the vocabularies";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Tokenizer load(const std::string& name) {
    auto tokenizer = Tokenizer::from_json(testing::read_whole(dir_->path() / (name + ".json")));
    EXPECT_TRUE(tokenizer) << tokenizer.error().message;
    return std::move(*tokenizer);
  }

  static tamsu::testing::TempDir* dir_;
};
tamsu::testing::TempDir* RealVocabularies::dir_ = nullptr;

TEST_F(RealVocabularies, GiveTheModelsOwnIds) {
  for (const std::string name : {"bert-bge", "gpt-2"}) {
    SCOPED_TRACE(name);
    const Tokenizer tokenizer = load(name);
    const auto vectors = testing::read_vocab_vectors(name);
    ASSERT_GT(vectors.size(), 20u);
    for (const testing::VocabVector& vector : vectors) {
      auto encoding = tokenizer.encode(vector.text, false);
      ASSERT_TRUE(encoding) << encoding.error().message;
      EXPECT_EQ(encoding->ids, vector.ids) << json::quote_for_message(vector.text);
    }
  }
}

TEST_F(RealVocabularies, WordPieceAddsClassifierAndSeparator) {
  const Tokenizer tokenizer = load("bert-bge");
  auto encoding = tokenizer.encode("Hello world", true);
  ASSERT_TRUE(encoding) << encoding.error().message;
  EXPECT_EQ(encoding->ids, (std::vector<std::uint32_t>{101, 7592, 2088, 102}));
}

}  // namespace
}  // namespace tamsu::tokenizer
