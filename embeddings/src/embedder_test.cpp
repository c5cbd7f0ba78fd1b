#include "tamsu/embeddings/embedder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/embeddings/model_dir.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"

namespace tamsu::embeddings {
namespace {

namespace fs = std::filesystem;

// The tokenizer's hand-written WordPiece file: [CLS] = 2, [SEP] = 3, "the"
// = 5, "cat" = 6, and [SEP] of type 1.
const std::string kWordPiece =
    tokenizer::testing::read_whole(fs::path(TAMSU_TOKENIZER_TESTDATA) / "wordpiece.json");

// One folder per stand-in model, each with model.onnx and tokenizer.json.
class TextEmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tamsu::testing::TempDir("tamsu-text-embedder");
    std::vector<std::string> args = {TAMSU_PYTHON, TAMSU_MAKE_EMBED_MODELS};
    for (const char* kind :
         {"bow2d", "cls3d", "echo2d", "position_ids", "wide3d", "rank4", "int_output",
          "short_encoder", "roberta_encoder", "roberta_folded_encoder", "quantized_encoder"}) {
      fs::create_directories(dir_->path() / kind);
      args.push_back(kind);
      args.push_back((dir_->path() / kind / "model.onnx").string());
      std::ofstream(dir_->path() / kind / "tokenizer.json") << kWordPiece;
    }
    ASSERT_TRUE(tamsu::testing::run_program(args)) << "python3-onnx could not write the models";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path folder(const char* kind) { return dir_->path() / kind; }

  static TextEmbedder load(const char* kind) {
    auto embedder = load_embedding_model(folder(kind));
    EXPECT_TRUE(embedder) << embedder.error().display();
    return std::move(*embedder);
  }

  static tamsu::testing::TempDir* dir_;
};
tamsu::testing::TempDir* TextEmbedderTest::dir_ = nullptr;

float length_of(const std::vector<float>& vector) {
  float squares = 0.0F;
  for (float value : vector) squares += value * value;
  return std::sqrt(squares);
}

std::string words_the(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "the ";
  return text;
}

// An encoder of 512 positions, the same with its table quantized, and
// RoBERTa's of 514 numbered from 2 (its constants as Constant nodes or
// folded into initializers): a text of more tokens is cut to the 512 that
// fit, [CLS] and [SEP] included, alone and beside a short text,
// rather than failing the run.
TEST_F(TextEmbedderTest, ATextPastTheModelsPositionsIsCutToThem) {
  const auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
    float most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
  };
  const auto check = [&](const char* kind) {
    SCOPED_TRACE(kind);
    TextEmbedder embedder = load(kind);
    auto fitting = embed_one(embedder, words_the(510));
    ASSERT_TRUE(fitting) << fitting.error().display();
    auto shorter = embed_one(embedder, words_the(509));
    ASSERT_TRUE(shorter) << shorter.error().display();
    const std::vector<std::string> texts = {words_the(2), words_the(600)};
    auto cut = embed_texts(embedder, texts);
    ASSERT_TRUE(cut) << cut.error().display();
    ASSERT_EQ(cut->size(), 2u);
    EXPECT_LT(distance((*cut)[1], *fitting), 1e-6);
    // A position fewer is told apart (by about 3e-5 in these models).
    EXPECT_GT(distance(*shorter, *fitting), 1e-5);
  };
  for (const char* kind :
       {"short_encoder", "roberta_encoder", "roberta_folded_encoder", "quantized_encoder"}) {
    check(kind);
  }
}

TEST_F(TextEmbedderTest, BatchesAreZeroPaddedToTheLongestText) {
  TextEmbedder embedder = load("echo2d");
  // 1 and 8 words: 3 and 10 tokens with [CLS] and [SEP].
  const std::vector<std::string> texts = {"the", "the cat sat on the mat . the"};
  auto vectors = embed_texts(embedder, texts);
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 2u);
  // input_ids, attention_mask and token_type_ids of [2, 10], side by side.
  ASSERT_EQ((*vectors)[0].size(), 30u);
  const std::vector<float>& short_row = (*vectors)[0];
  const float unit = short_row[10];  // the first mask value, 1 before scaling
  const std::vector<float> expected = {2, 5, 3, 0, 0, 0, 0, 0, 0, 0,   // ids
                                       1, 1, 1, 0, 0, 0, 0, 0, 0, 0,   // mask
                                       0, 0, 1, 0, 0, 0, 0, 0, 0, 0};  // types
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(short_row[i], expected[i] * unit, 1e-6) << i;
  }
  EXPECT_NEAR(length_of(short_row), 1.0F, 1e-5);
  EXPECT_EQ(std::count(vectors->at(1).begin() + 10, vectors->at(1).begin() + 20, 0.0F), 0);

  EXPECT_TRUE(embed_texts(embedder, {})->empty());
}

// A model's attention holds the rows times the square of the longest text
// at once: a list that holds a text near the most tokens (a note of pasted
// links or code) runs in parts of consecutive texts, rather than padding
// every text to it, which took the real search model to 8 GB for sixteen
// such texts. The echo's row is its run's three inputs side by side, so its
// length tells the run's width. Sixteen texts of 512 tokens stay one run.
TEST_F(TextEmbedderTest, ALongTextRunsApartFromTheShortOnesAroundIt) {
  TextEmbedder embedder = load("echo2d");
  const std::vector<std::string> texts = {"the", words_the(2046), "the", "the cat"};
  auto vectors = embed_texts(embedder, texts);
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 4u);
  const std::vector<std::size_t> widths = {3 * 3, 3 * 2048, 3 * 4, 3 * 4};
  for (std::size_t row = 0; row < widths.size(); ++row)
    EXPECT_EQ((*vectors)[row].size(), widths[row]) << row;
  // Each vector is its own text's, in the list's order.
  for (std::size_t row : {0u, 1u, 3u}) {
    auto alone = embed_one(embedder, texts[row]);
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_EQ((*vectors)[row], *alone) << row;
  }

  auto sentences = embed_texts(embedder, std::vector<std::string>(16, words_the(510)));
  ASSERT_TRUE(sentences) << sentences.error().display();
  ASSERT_EQ(sentences->size(), 16u);
  for (const auto& vector : *sentences) EXPECT_EQ(vector.size(), 3 * 512u);
}

TEST_F(TextEmbedderTest, VectorsHaveUnitLengthAndZeroRowsStayZero) {
  TextEmbedder bag = load("bow2d");
  auto vectors = embed_texts(bag, std::vector<std::string>{"the cat", "the the the cat", "mat"});
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 3u);
  for (const auto& vector : *vectors) {
    ASSERT_EQ(vector.size(), 384u);
    EXPECT_NEAR(length_of(vector), 1.0F, 1e-5);
  }
  auto one = embed_one(bag, "the cat");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, vectors->front());

  // Without special tokens an empty text has no token at all: its row of
  // the echo is all zeros, and stays so.
  const fs::path plain = folder("echo2d").parent_path() / "echo2d-plain";
  fs::create_directories(plain);
  fs::copy_file(folder("echo2d") / "model.onnx", plain / "model.onnx");
  std::string no_specials = kWordPiece;
  const std::size_t at = no_specials.find("\"post_processor\": {");
  ASSERT_NE(at, std::string::npos);
  no_specials.replace(at, std::string("\"post_processor\": ").size(),
                      "\"post_processor\": null, \"x\": ");
  std::ofstream(plain / "tokenizer.json") << no_specials;
  auto echo = load_embedding_model(plain);
  ASSERT_TRUE(echo) << echo.error().display();
  auto rows = embed_texts(*echo, std::vector<std::string>{"", "the cat"});
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ((*rows)[0], std::vector<float>(6, 0.0F));
  EXPECT_NEAR(length_of((*rows)[1]), 1.0F, 1e-5);
}

TEST_F(TextEmbedderTest, ThreeDimensionalOutputsTakeTheFirstToken) {
  TextEmbedder embedder = load("cls3d");
  auto vector = embed_one(embedder, "the cat");
  ASSERT_TRUE(vector) << vector.error().display();
  std::vector<float> cls(384, 0.0F);
  cls[2] = 1.0F;
  EXPECT_EQ(*vector, cls);
}

TEST_F(TextEmbedderTest, RefusesModelsOfAnotherShape) {
  struct Case {
    const char* kind;
    EmbedErrorKind error;
    const char* display;
  };
  const Case cases[] = {
      {"position_ids", EmbedErrorKind::Decode, "decode: unexpected model input position_ids"},
      {"wide3d", EmbedErrorKind::Decode, "decode: unexpected embed dim 768 (want 384)"},
      {"rank4", EmbedErrorKind::Decode, "decode: unexpected output shape [1, 7, 384, 2]"},
      {"int_output", EmbedErrorKind::Runtime, nullptr},
  };
  for (const Case& c : cases) {
    TextEmbedder embedder = load(c.kind);
    auto vectors = embed_texts(embedder, std::vector<std::string>{"the cat"});
    ASSERT_FALSE(vectors) << c.kind;
    EXPECT_EQ(vectors.error().kind, c.error) << c.kind;
    if (c.display != nullptr) {
      EXPECT_EQ(vectors.error().display(), c.display);
    }
  }
}

TEST_F(TextEmbedderTest, LoadingNamesWhatIsMissingOrBroken) {
  tamsu::testing::TempDir dir;
  std::ofstream(dir / "tokenizer.json") << kWordPiece;
  auto no_model = load_embedding_model(dir.path());
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, EmbedErrorKind::ModelDirMissing);
  EXPECT_EQ(no_model.error().display(),
            "model dir missing or incomplete: " + (dir / "model.onnx").string() +
                " missing (no search model installed: download the search model from Search, or "
                "put model.onnx and tokenizer.json in the profile's models/embeddings)");

  fs::copy_file(folder("bow2d") / "model.onnx", dir / "model.onnx");
  std::ofstream(dir / "tokenizer.json") << R"({"model": {"type": "Mystery"}})";
  auto bad_tokenizer = load_embedding_model(dir.path());
  ASSERT_FALSE(bad_tokenizer);
  EXPECT_EQ(bad_tokenizer.error().display(), "tokenizer: unsupported model type `Mystery`");

  std::ofstream(dir / "model.onnx") << "not a model";
  std::ofstream(dir / "tokenizer.json") << kWordPiece;
  auto bad_model = load_embedding_model(dir.path());
  ASSERT_FALSE(bad_model);
  EXPECT_EQ(bad_model.error().kind, EmbedErrorKind::Runtime);
}

TEST_F(TextEmbedderTest, RunsOnItsOwnNamedThreads) {
  const int workers =
      static_cast<int>(std::clamp<std::size_t>(runtime::available_processors() / 2, 1, 4)) - 1;
  ASSERT_EQ(tamsu::testing::threads_named("embed-ort"), 0);
  {
    TextEmbedder embedder = load("bow2d");
    ASSERT_TRUE(embed_one(embedder, "the cat"));
    EXPECT_EQ(tamsu::testing::threads_named("embed-ort"), workers);
  }
  // Joined with the embedder; a joined thread can stay listed a moment.
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named("embed-ort", 0));
}

}  // namespace
}  // namespace tamsu::embeddings
