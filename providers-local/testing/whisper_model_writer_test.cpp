/*
 * Exercises the model writer through the bytes it leaves on disk, with no Whisper library loading
 * them. One test walks a default model from its start with a running byte offset, so each section
 * is found only if the ones before it had the expected size. The others compare whole files
 * written from equal and different seeds, and check that bad dimensions or an unusable path come
 * back as an error.
 */
#include "whisper_model_writer.hpp"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::testing {
namespace {

namespace fs = std::filesystem;

// Copied whole by the stream library: a character at a time, a model's
// megabytes take seconds under the sanitizers.
std::vector<char> read_all(const fs::path& path) {
  // A file that cannot be opened yields an empty vector, not an error, so callers notice it
  // through their size or content checks.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = std::move(bytes).str();
  return {text.begin(), text.end()};
}

// Copies instead of casting a pointer, because offsets after variable-length tokens need not be
// aligned. There is no bounds check: `at + 4` must not exceed the size.
std::int32_t i32_at(const std::vector<char>& bytes, std::size_t at) {
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class WriterTest : public ::testing::Test {
 protected:
  // Must stay declared before `dir_`, whose initializer reads it.
  tamsu::testing::TempDir temp_{"tamsu-writer"};
  fs::path dir_ = temp_.path();
};

TEST_F(WriterTest, HeaderFiltersAndVocabularyLayout) {
  const fs::path path = dir_ / "m.bin";
  ASSERT_TRUE(write_whisper_model(path, {}));
  const std::vector<char> b = read_all(path);
  // That is 6,638,592 bytes. Being an ASSERT, it stops a truncated file before the unchecked reads
  // below.
  ASSERT_GT(b.size(), 6'000'000U);  // the token embedding alone is 51864 x 64 halves

  EXPECT_EQ(static_cast<std::uint32_t>(i32_at(b, 0)), 0x67676d6cU);
  const WhisperModelDims d = whisper_minimal_dims();
  const std::int32_t expected[] = {d.n_vocab,
                                   d.n_audio_ctx,
                                   d.n_audio_state,
                                   d.n_audio_head,
                                   d.n_audio_layer,
                                   d.n_text_ctx,
                                   d.n_text_state,
                                   d.n_text_head,
                                   d.n_text_layer,
                                   d.n_mels,
                                   1};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(i32_at(b, 4 + 4 * i), expected[i]) << "header field " << i;
  }
  // Eleven fields after the 4-byte magic put this at byte 48.
  std::size_t at = 4 + 4 * std::size(expected);
  EXPECT_EQ(i32_at(b, at), 80);
  EXPECT_EQ(i32_at(b, at + 4), 201);
  // Skips the two filter dimensions and 80 x 201 four-byte floats: 48 + 8 + 64,320 = 64,376.
  at += 8 + 80 * 201 * 4;
  // English vocabulary: everything below the end-of-text token is stored.
  EXPECT_EQ(i32_at(b, at), 50256);
  at += 4;
  std::vector<std::string> tokens;
  // Each token is a 4-byte length followed by its bytes, so later ones are reachable only by
  // stepping through.
  for (int i = 0; i < 400; ++i) {
    const auto len = static_cast<std::size_t>(i32_at(b, at));
    tokens.emplace_back(b.data() + at + 4, len);
    at += 4 + len;
  }
  // Built by count, since the literal "\0" would convert to an empty string.
  EXPECT_EQ(tokens[0], std::string(1, '\0'));
  EXPECT_EQ(tokens[255], "\xff");
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), " Hel"), tokens.end());
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "lo"), tokens.end());
}

TEST_F(WriterTest, SeedDecidesTheWeights) {
  WhisperModelSpec spec;
  ASSERT_TRUE(write_whisper_model(dir_ / "a.bin", spec));
  ASSERT_TRUE(write_whisper_model(dir_ / "b.bin", spec));
  spec.seed = 2;
  ASSERT_TRUE(write_whisper_model(dir_ / "c.bin", spec));
  const auto a = read_all(dir_ / "a.bin");
  EXPECT_EQ(a, read_all(dir_ / "b.bin"));
  const auto c = read_all(dir_ / "c.bin");
  // Equal sizes show that the seed changes contents, not layout.
  ASSERT_EQ(a.size(), c.size());
  EXPECT_NE(a, c);
}

TEST_F(WriterTest, RefusesWhatWhisperCannotLoad) {
  WhisperModelSpec spec;
  spec.dims.n_text_state = 32;
  EXPECT_FALSE(write_whisper_model(dir_ / "x.bin", spec));
  // Resets the text width so that the vocabulary size is the only bad value.
  spec = {};
  spec.dims.n_vocab = 1000;
  EXPECT_FALSE(write_whisper_model(dir_ / "x.bin", spec));
  EXPECT_FALSE(write_whisper_model(dir_ / "no-such-dir" / "x.bin", {}));
}

}  // namespace
}  // namespace tamsu::testing
