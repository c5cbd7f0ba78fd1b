// The embedder on real search models against reference vectors, each text
// run alone and unpadded there: here alone, padded by the file's own
// padding, and all in one batch. The models are the ones
// models/testing/fetch_test_models.py brings down: the cached
// all-MiniLM-L6-v2, against what onnxruntime in Python gave on the same
// files (testing/make_search_model_vectors.py), and the program's own
// granite-embedding model built from its checkpoint, 32-bit, against the
// model's reference implementation on that checkpoint
// (testing/make_granite_vectors.py), which also holds a text of more
// tokens than MiniLM's 512 positions.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/embeddings/chunker.hpp"
#include "tamsu/embeddings/embedder.hpp"
#include "tamsu/embeddings/model_dir.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/testing/test_models.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"

namespace tamsu::embeddings {
namespace {

namespace fs = std::filesystem;

fs::path search_model_dir(const char* folder = "minilm") {
  const fs::path cache = tamsu::testing::test_models_dir();
  if (cache.empty() || !check_model_files(cache / "search" / folder)) return {};
  return cache / "search" / folder;
}

struct Reference {
  std::string text;
  std::vector<float> vector;
};

std::vector<Reference> read_references(const char* file) {
  auto document =
      json::parse_json(tokenizer::testing::read_whole(fs::path(TAMSU_EMBEDDINGS_TESTDATA) / file));
  EXPECT_TRUE(document) << document.error().to_string();
  std::vector<Reference> references;
  if (!document) return references;
  for (const json::JsonValue& golden : *document->find("cases")->as_list()) {
    Reference reference{*golden.find("text")->as_string(), {}};
    for (const json::JsonValue& value : *golden.find("vector")->as_list())
      reference.vector.push_back(static_cast<float>(*value.as_f64()));
    references.push_back(std::move(reference));
  }
  return references;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(aa * bb);
}

struct RealModel {
  const char* name;
  const char* folder;
  const char* references;
};

void PrintTo(const RealModel& model, std::ostream* out) { *out << model.folder; }

class SearchModelEmbeddings : public ::testing::TestWithParam<RealModel> {};

TEST_P(SearchModelEmbeddings, MatchTheReferenceAloneAndInOneBatch) {
  const fs::path dir = search_model_dir(GetParam().folder);
  if (dir.empty()) {
    GTEST_SKIP() << "no real search model (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
  auto embedder = load_embedding_model(dir);
  ASSERT_TRUE(embedder) << embedder.error().display();
  const std::vector<Reference> references = read_references(GetParam().references);
  ASSERT_GE(references.size(), 8u);
  std::vector<std::string> texts;
  for (const Reference& reference : references) {
    SCOPED_TRACE(reference.text.substr(0, 60));
    texts.push_back(reference.text);
    auto alone = embed_one(*embedder, reference.text);
    ASSERT_TRUE(alone) << alone.error().display();
    ASSERT_EQ(alone->size(), reference.vector.size());
    EXPECT_GE(cosine(*alone, reference.vector), 0.999);
  }
  auto batch = embed_texts(*embedder, texts);
  ASSERT_TRUE(batch) << batch.error().display();
  ASSERT_EQ(batch->size(), references.size());
  for (std::size_t at = 0; at < references.size(); ++at)
    EXPECT_GE(cosine((*batch)[at], references[at].vector), 0.999) << references[at].text;
}

INSTANTIATE_TEST_SUITE_P(
    RealModels, SearchModelEmbeddings,
    ::testing::Values(RealModel{"MiniLM", "minilm", "search_model_vectors.json"},
                      RealModel{"Granite", "granite-f32", "granite_vectors.json"}),
    [](const ::testing::TestParamInfo<RealModel>& model) { return std::string(model.param.name); });

// The model has 512 positions: a chunk the chunker makes of 600 CJK
// characters (a token each) or of 300 words of figures (several tokens
// each) is cut to them and embedded, alone and in a batch with a short
// text.
TEST(SearchModelLength, ChunksLongerThanTheModelAreCutToItsLength) {
  const fs::path dir = search_model_dir();
  if (dir.empty()) GTEST_SKIP() << "no real search model";
  auto embedder = load_embedding_model(dir);
  ASSERT_TRUE(embedder) << embedder.error().display();
  std::string cjk;
  for (int i = 0; i < 600; ++i) cjk += (i % 2 == 0) ? "\u4f1a" : "\u8bae";
  std::string figures;
  for (int i = 0; i < 300; ++i) figures += fmt::format("{}.{}.{} ", i, i + 1, i + 2);
  for (const std::string& paragraph : {cjk, figures}) {
    const std::vector<Chunk> chunks = chunk_text(paragraph);
    ASSERT_FALSE(chunks.empty());
    SCOPED_TRACE(chunks.front().text.substr(0, 30));
    auto whole = embed_one(*embedder, chunks.front().text);
    ASSERT_TRUE(whole) << whole.error().display();
    const std::vector<std::string> batch = {"a short line", chunks.front().text};
    auto both = embed_texts(*embedder, batch);
    ASSERT_TRUE(both) << both.error().display();
    ASSERT_EQ(both->size(), 2u);
    EXPECT_GE(cosine((*both)[1], *whole), 0.999);
  }
}

// The program's own model takes 2,048 tokens: a note of pasted links cut
// to them runs apart from the short texts beside it, each run padded as
// its tokenizer.json says, and every vector is still its text's alone (on
// the 32-bit model: the quantized one scales each run's activations by
// the run's own range, so a text's neighbours move its vector a little).
TEST(SearchModelLength, ALongTextBesideShortOnesKeepsEveryVector) {
  const fs::path dir = search_model_dir("granite-f32");
  if (dir.empty()) GTEST_SKIP() << "no real search model";
  auto embedder = load_embedding_model(dir);
  ASSERT_TRUE(embedder) << embedder.error().display();
  std::string links;
  for (int i = 0; i < 300; ++i) links += fmt::format("https://ex{}.example.com/a/b?x={} ", i, i);
  const std::vector<std::string> texts = {"we ship on Friday", links, "the budget is approved",
                                          "Alice takes the release notes"};
  auto together = embed_texts(*embedder, texts);
  ASSERT_TRUE(together) << together.error().display();
  ASSERT_EQ(together->size(), texts.size());
  for (std::size_t at = 0; at < texts.size(); ++at) {
    auto alone = embed_one(*embedder, texts[at]);
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_GE(cosine((*together)[at], *alone), 0.999) << at;
  }
}

}  // namespace
}  // namespace tamsu::embeddings
