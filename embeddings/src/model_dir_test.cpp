/*
 * Checks the order in which the model folder is chosen and the errors for absent or unreadable
 * model files. The first test changes TAMSU_EMBED_DIR in scoped blocks that build on each other:
 * the profile folder made in the first block is the fallback in the last. The second adds and
 * removes files in one folder, so its steps depend on their order too.
 */
#include "tamsu/embeddings/model_dir.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::embeddings {
namespace {

namespace fs = std::filesystem;

using tamsu::testing::ScopedEnv;

TEST(EmbeddingModelDir, EnvironmentThenProfileThenBesideTheProgram) {
  tamsu::testing::TempDir profile;
  const fs::path in_profile = profile / "models" / "embeddings";
  const fs::path beside =
      fs::read_symlink("/proc/self/exe").parent_path() / "models" / "embeddings";
  // A models folder beside the test program would win over the profile's missing one and break the
  // first expectation.
  ASSERT_FALSE(fs::exists(beside));
  {
    ScopedEnv unset("TAMSU_EMBED_DIR", nullptr);
    // Neither folder exists: the profile's, where the user is told to put it.
    EXPECT_EQ(embedding_model_dir(profile.path()), in_profile);
    EXPECT_EQ(embedding_model_dir(std::nullopt), beside);
    fs::create_directories(in_profile);
    // The same answer as before the folder existed, but now because it was found, not as the last
    // resort.
    EXPECT_EQ(embedding_model_dir(profile.path()), in_profile);
  }
  {
    tamsu::testing::TempDir elsewhere;
    ScopedEnv set("TAMSU_EMBED_DIR", elsewhere.path().c_str());
    EXPECT_EQ(embedding_model_dir(profile.path()), elsewhere.path());
  }
  {
    ScopedEnv empty("TAMSU_EMBED_DIR", "");
    // Set but empty still counts as set, and gives an empty path.
    EXPECT_EQ(embedding_model_dir(profile.path()), fs::path(""));
  }
  {
    // The bytes 0xFF and 0xFE occur in no UTF-8 text, so the variable is passed over.
    ScopedEnv not_utf8("TAMSU_EMBED_DIR", "/tmp/\xff\xfe");
    EXPECT_EQ(embedding_model_dir(profile.path()), in_profile);
  }
}

TEST(EmbeddingModelDir, NamesTheFirstMissingFile) {
  tamsu::testing::TempDir dir;
  const std::string hint =
      " (no search model installed: download the search model from Search, or put model.onnx "
      "and tokenizer.json in the profile's models/embeddings)";
  auto none = check_model_files(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "model dir missing or incomplete: " +
                                        (dir / "model.onnx").string() + " missing" + hint);

  std::ofstream(dir / "tokenizer.json") << "{}";
  auto only_tokenizer = check_model_files(dir.path());
  ASSERT_FALSE(only_tokenizer);
  EXPECT_EQ(only_tokenizer.error().kind, EmbedErrorKind::ModelDirMissing);
  EXPECT_EQ(only_tokenizer.error().detail, (dir / "model.onnx").string() + " missing" + hint);

  // A folder named model.onnx is not a regular file, so it counts as missing.
  fs::create_directory(dir / "model.onnx");
  EXPECT_EQ(check_model_files(dir.path()).error().detail,
            (dir / "model.onnx").string() + " missing" + hint);

  fs::remove(dir / "model.onnx");
  fs::remove(dir / "tokenizer.json");
  std::ofstream(dir / "model.onnx") << "onnx";
  auto only_model = check_model_files(dir.path());
  ASSERT_FALSE(only_model);
  // The download hint goes with the model file alone.
  EXPECT_EQ(only_model.error().detail, (dir / "tokenizer.json").string() + " missing");

  std::ofstream(dir / "tokenizer.json") << "{}";
  EXPECT_TRUE(check_model_files(dir.path()));

  // A status that cannot be read for another reason than absence.
  const fs::path too_long = dir / std::string(300, 'a');
  auto unreadable = check_model_files(too_long);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, EmbedErrorKind::ModelUnreadable);
  EXPECT_EQ(unreadable.error().display(),
            "model file unreadable: " + (too_long / "model.onnx").string() +
                ": File name too long (os error 36)");
}

}  // namespace
}  // namespace tamsu::embeddings
