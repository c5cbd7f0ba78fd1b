/*
 * Checks the order and the origin of the rows against files in temporary folders. One-byte files
 * are enough, because the lookup asks only whether they exist. The first test adds to one folder
 * step by step, so its later checks rely on the files made earlier.
 */
#include "tamsu/providers-local/speech_models.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  // An ofstream does not create missing folders. The temporary stream below closes at the end of
  // its statement, so the file is there on return.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

void make_transducer(const fs::path& folder) {
  for (std::string_view name : kTransducerFiles) touch(folder / name);
}

std::vector<std::string> ids(const std::vector<SpeechModelRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.catalogue_id);
  return out;
}

TEST(InstalledSpeechModels, PreferenceOrder) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  EXPECT_TRUE(installed_speech_models(std::nullopt, models, {}).empty());

  // Made in another order than the expected one, so creation order cannot pass for preference
  // order.
  touch(models / "ggml-small.bin");
  touch(models / "ggml-tiny.en.bin");
  touch(models / "ggml-base.en.bin");
  // Not in the catalogue, and a folder where a file belongs: neither counts.
  touch(models / "ggml-huge.bin");
  fs::create_directories(models / "ggml-medium.bin");
  EXPECT_EQ(ids(installed_speech_models(std::nullopt, models, {})),
            (std::vector<std::string>{"ggml-base.en.bin", "ggml-tiny.en.bin", "ggml-small.bin"}));

  // The transducer comes first once its folder holds all five files.
  const fs::path transducer = models / "nemotron" / kTransducerModelId;
  // One file leaves the folder incomplete, so the Whisper model stays in front.
  touch(transducer / "tokens.txt");
  EXPECT_EQ(installed_speech_models(std::nullopt, models, {}).front().catalogue_id,
            "ggml-base.en.bin");
  make_transducer(transducer);
  auto rows = installed_speech_models(std::nullopt, models, {});
  // The transducer and three Whisper files; the uncatalogued file and the folder named like a
  // model still add nothing.
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[0], (SpeechModelRow{SpeechModelKind::Transducer, std::string(kTransducerModelId),
                                     std::string(kTransducerDisplayName), transducer}));
  EXPECT_EQ(rows[1].install_path, models / "ggml-base.en.bin");
  EXPECT_EQ(rows[1].display_name, "Base (English)");

  // The active model first when installed; passed over when not.
  EXPECT_EQ(ids(installed_speech_models("ggml-small.bin", models, {})).front(), "ggml-small.bin");
  EXPECT_EQ(ids(installed_speech_models("ggml-large-v3.bin", models, {})).front(),
            kTransducerModelId);
  // The active id turns up again in the catalogue, yet the count stays at four.
  EXPECT_EQ(installed_speech_models("ggml-small.bin", models, {}).size(), 4U);
}

TEST(InstalledSpeechModels, ShippedFoldersCountAfterTheProfile) {
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  const fs::path shipped = dir.path() / "shipped";
  touch(shipped / "ggml-tiny.bin");
  make_transducer(shipped / "nem" / kTransducerModelId);
  touch(models / "ggml-tiny.bin");
  // The tiny model is in both places and the transducer only in the shipped one, so the paths
  // below show which copy was chosen.
  auto rows = installed_speech_models(std::nullopt, models, {shipped, shipped / "nem"});
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].install_path, shipped / "nem" / kTransducerModelId);
  EXPECT_EQ(rows[1].install_path, models / "ggml-tiny.bin");
}

}  // namespace
}  // namespace tamsu::providers_local
