/*
 * Checks how ASR models are listed, deleted, selected and picked for a first run, using the
 * compiled catalogue against temporary folders. One folder plays the user's models directory and a
 * second the shipped copy handed in through the overrides. Helpers lay down files of the exact
 * catalogue sizes, with or without a verification marker, because presence is judged by size and
 * marker and not by hashing. The deletion tests share a fixture whose callbacks read and clear an
 * in-memory setting, so the order of steps inside a test matters: later assertions build on the
 * files, setting and count left by earlier ones.
 */
#include "tamsu/models/asr_models.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/models/first_run.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_bytes.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

// A file of the row's size without writing its bytes (the sizes decide,
// and the real ones run to gigabytes).
void sparse_file(const fs::path& path, std::uint64_t size) {
  // Rows that live in a folder of their own, and the transducer's extra "nemotron" level, need
  // parents that do not exist yet; folders already there are left alone.
  fs::create_directories(path.parent_path());
  test_bytes::write_bytes(path, "");
  // Growing the empty file gives it the wanted length, with bytes that read as zeros. Its digest
  // therefore does not match the row's pin, which is fine for code that compares lengths.
  fs::resize_file(path, size);
}

// The id must be in the catalogue's model list, since the lookup result is dereferenced without a
// null check. The reference stays valid for the whole run because the compiled catalogue is a
// static object.
const ModelRegistryEntry& row_of(std::string_view id) {
  return *find_registry_entry(compiled_catalogue(), id);
}

// A row's complete copy in `folder`, with the marker a finished download
// leaves when `marked`.
void place(const ModelRegistryEntry& row, const fs::path& folder, bool marked) {
  // A single-file row lies directly in the folder, other rows in a subfolder named by id, matching
  // where check_model_files looks. The "nemotron" level is not added here, so a caller placing the
  // transducer in the models folder passes it.
  const fs::path base = row.kind == ModelKind::SingleFile ? folder : folder / row.id;
  for (const auto& file : row.files) sparse_file(base / file.name, file.size_bytes);
  if (marked) {
    // For a single-file row this is the file itself and the marker becomes its neighbour; for the
    // transducer it is the folder and the marker goes inside. An OS-managed row has no install
    // path, so it must not be placed with `marked` set.
    const fs::path install = *model_install_path(row, folder);
    test_bytes::write_bytes(verified_marker_path(row, install), verified_marker_text(row));
  }
}

// "id installed active bundled_floor profile_copy" for every row that has
// any flag set; the others have none.
std::vector<std::string> flags_of(const std::vector<AsrModelRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (!row.installed && !row.active && !row.bundled_floor && !row.profile_copy) continue;
    // The `:d` format turns each bool into 0 or 1, so "1101" reads as installed, active, not
    // bundled, copy in the profile.
    out.push_back(fmt::format("{} {:d}{:d}{:d}{:d}", row.id, row.installed, row.active,
                              row.bundled_floor, row.profile_copy));
  }
  return out;
}

TEST(AsrModelRows, TheCompiledCatalogueListsElevenRowsInItsWireForm) {
  testing::TempDir dir;
  const auto rows = list_asr_model_rows(compiled_catalogue(), std::nullopt, dir.path(), {});
  // The catalogue holds twelve speech rows: ten Whisper files, the transducer and the OS-managed
  // one. The last is left out of the list.
  ASSERT_EQ(rows.size(), 11u);
  const std::string mit =
      R"("license":"MIT","license_url":"https://github.com/openai/whisper/blob/main/LICENSE")";
  // The byte count is the rounded size meant for display, not the length checked on disk: Tiny
  // shows 78000000 while its file has 77691713 bytes.
  auto whisper = [&](std::string_view id, std::string_view display, bool multilingual,
                     std::uint64_t bytes) {
    return fmt::format(
        R"({{"id":"{}","engine":"whisper","display":"{}","installed":false,"active":false,)"
        R"("bundled_floor":false,"profile_copy":false,"multilingual":{},"bytes":{},{}}})",
        id, display, multilingual, bytes, mit);
  };
  // The JSON is compared as one string, so row order, field order and spacing are all part of the
  // contract, and a new catalogue row or a changed licence text has to be reflected here.
  const std::string expected =
      "[" + whisper("ggml-tiny.bin", "Tiny", true, 78000000) + "," +
      whisper("ggml-tiny.en.bin", "Tiny (English)", false, 78000000) + "," +
      whisper("ggml-base.bin", "Base", true, 148000000) + "," +
      whisper("ggml-base.en.bin", "Base (English)", false, 148000000) + "," +
      whisper("ggml-small.bin", "Small", true, 488000000) + "," +
      whisper("ggml-small.en.bin", "Small (English)", false, 488000000) + "," +
      whisper("ggml-medium.bin", "Medium", true, 1534000000) + "," +
      whisper("ggml-medium.en.bin", "Medium (English)", false, 1534000000) + "," +
      whisper("ggml-large-v3.bin", "Large v3", true, 3095000000) + "," +
      whisper("ggml-large-v3-turbo.bin", "Large v3 Turbo", true, 1625000000) + "," +
      R"({"id":"nemotron-speech-streaming-en-0.6b-560ms-int8","engine":"nemotron",)"
      R"x("display":"Nemotron Speech Streaming 0.6B (int8)","installed":false,"active":false,)x"
      R"("bundled_floor":false,"profile_copy":false,"multilingual":false,"bytes":704550790,)"
      R"("license":"NVIDIA Open Model License","license_url":"https://www.nvidia.com/en-us/)"
      R"(agreements/enterprise-software/nvidia-open-model-license/"}])";
  EXPECT_EQ(asr_model_rows_json(rows), expected);
}

TEST(AsrModelRows, LayoutsOfTheFoldersDecideTheFlags) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& models, const fs::path& shipped)> layout;
    std::optional<std::string> active;
    std::vector<std::string> flags;
  };
  const std::string transducer(kTransducerId);
  const Case cases[] = {
      {"nothing installed", [](const fs::path&, const fs::path&) {}, transducer, {}},
      {"Tiny installed while the transducer is the setting",
       [](const fs::path& models, const fs::path&) {
         // The setting names a model that is not on disk, so the active flag falls to the one that
         // is: Tiny gets 1101 and the transducer has no flag at all.
         place(row_of("ggml-tiny.bin"), models, true);
       },
       transducer,
       {"ggml-tiny.bin 1101"}},
      {"the transducer only in the shipped folder",
       [](const fs::path&, const fs::path& shipped) {
         // A shipped copy counts as installed without a marker. The third digit is on and the
         // fourth off, because nothing lies in the models folder: 1110.
         place(row_of(kTransducerId), shipped, false);
       },
       std::nullopt,
       {transducer + " 1110"}},
      {"a Whisper file of the wrong size",
       [](const fs::path& models, const fs::path&) { sparse_file(models / "ggml-base.bin", 1000); },
       std::nullopt,
       {"ggml-base.bin 0001"}},
      {"a complete file that never got its marker",
       [](const fs::path& models, const fs::path&) {
         // The size is right, but a copy in the models folder needs its marker to count as
         // installed. What remains is the profile copy flag, 0001, the same result as for a file
         // of the wrong size.
         place(row_of("ggml-small.bin"), models, false);
       },
       std::nullopt,
       {"ggml-small.bin 0001"}},
      {"the setting wins over the preference order",
       [](const fs::path& models, const fs::path&) {
         // Without a setting the English base model would come before Tiny in the preference
         // order. The setting moves the active flag to Tiny, while the list itself keeps catalogue
         // order, so Tiny is expected first.
         place(row_of("ggml-base.en.bin"), models, true);
         place(row_of("ggml-tiny.bin"), models, true);
       },
       std::string("ggml-tiny.bin"),
       {"ggml-tiny.bin 1101", "ggml-base.en.bin 1001"}},
  };
  for (const auto& c : cases) {
    testing::TempDir models;
    testing::TempDir shipped;
    c.layout(models.path(), shipped.path());
    // Both overrides point at the one shipped folder. Whisper files and the transducer's folder
    // have different names there, so they can't be mistaken for each other.
    const ModelDirOverrides overrides{shipped.path(), shipped.path()};
    EXPECT_EQ(
        flags_of(list_asr_model_rows(compiled_catalogue(), c.active, models.path(), overrides)),
        c.flags)
        << c.name;
  }
}

// Two folders, a setting and a counter that the deletion's callbacks work on, so a test can see
// whether the setting was cleared and how often.
struct DeletionFixture {
  testing::TempDir models;
  testing::TempDir shipped;
  std::optional<std::string> active;
  int clears = 0;

  // The callbacks capture `this`, so the returned object must not outlive the fixture, and the
  // fixture must stay where it is. Without an argument the deletion runs with no download queue.
  AsrModelDeletion deletion(DownloadQueue* queue = nullptr) {
    AsrModelDeletion d;
    d.models_dir = models.path();
    d.overrides = {shipped.path(), shipped.path()};
    d.queue = queue;
    d.active = [this] { return active; };
    // Stands for a settings write that succeeds: it counts the call and drops the setting. A test
    // that needs the write to fail replaces this callback.
    d.clear_active = [this]() -> std::expected<void, std::string> {
      ++clears;
      active.reset();
      return {};
    };
    return d;
  }
};

TEST(AsrModelDeletion, RefusalsAndWhatIsRemoved) {
  DeletionFixture f;
  const auto d = f.deletion();
  EXPECT_EQ(delete_asr_model(d, "x").error().message, "unknown ASR model x");
  EXPECT_EQ(delete_asr_model(d, "speechanalyzer").error().message,
            "OS-managed models can't be deleted");
  // Nowhere at all: nothing to do.
  EXPECT_TRUE(delete_asr_model(d, "ggml-medium.bin"));

  // The shipped folder now has the sole copy. Deletion must refuse and leave it there, and the
  // error kind tells this refusal apart from a failed file operation.
  place(row_of(kTransducerId), f.shipped.path(), false);
  auto bundled = delete_asr_model(d, kTransducerId);
  ASSERT_FALSE(bundled);
  EXPECT_EQ(bundled.error().kind, QueueError::Kind::Config);
  EXPECT_EQ(bundled.error().message, "only the bundled copy exists; nothing to delete");
  EXPECT_TRUE(fs::exists(f.shipped.path() / kTransducerId));

  // A broken file of 1000 bytes with no marker is not an installed model, yet it takes up room
  // under the model's name and must be removable.
  sparse_file(f.models.path() / "ggml-base.bin", 1000);
  ASSERT_TRUE(delete_asr_model(d, "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(f.models.path() / "ggml-base.bin"));

  // With a copy in both places the one in the models folder goes and the shipped one stays, so the
  // call succeeds where it was refused before.
  place(row_of(kTransducerId), f.models.path() / "nemotron", true);
  ASSERT_TRUE(delete_asr_model(d, kTransducerId));
  EXPECT_FALSE(fs::exists(f.models.path() / "nemotron" / kTransducerId));
  EXPECT_TRUE(fs::exists(f.shipped.path() / kTransducerId));
  // No setting was ever stored in this test, so none of the successful deletions had a reason to
  // clear one.
  EXPECT_EQ(f.clears, 0);
}

TEST(AsrModelDeletion, TheActiveSettingGoesWithTheLastCopy) {
  DeletionFixture f;
  const auto d = f.deletion();
  const auto& tiny = row_of("ggml-tiny.bin");
  place(tiny, f.models.path(), true);
  // The second copy keeps the model usable after the first deletion, so the setting that names it
  // has to survive.
  place(tiny, f.shipped.path(), false);
  f.active = "ggml-tiny.bin";
  ASSERT_TRUE(delete_asr_model(d, "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(f.models.path() / "ggml-tiny.bin"));
  // The marker must go with its file. If it stayed, another file of the right size put there later
  // would pass as verified.
  EXPECT_FALSE(fs::exists(f.models.path() / "ggml-tiny.bin.verified"));
  EXPECT_EQ(f.active, "ggml-tiny.bin");

  // With the shipped file gone, the copy placed next is the last one, and deleting it clears the
  // setting for the first time.
  fs::remove(f.shipped.path() / "ggml-tiny.bin");
  place(tiny, f.models.path(), true);
  ASSERT_TRUE(delete_asr_model(d, "ggml-tiny.bin"));
  EXPECT_EQ(f.active, std::nullopt);
  EXPECT_EQ(f.clears, 1);

  place(tiny, f.models.path(), true);
  f.active = "ggml-tiny.bin";
  // A separate deletion object carries the failing callback, so `d` keeps the working one for the
  // last step. The failure does not raise `clears`.
  auto failing = f.deletion();
  failing.clear_active = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("write settings.json: disk full"));
  };
  auto got = delete_asr_model(failing, "ggml-tiny.bin");
  ASSERT_FALSE(got);
  // The clearing error comes back as an Io error with its text unchanged.
  EXPECT_EQ(got.error().kind, QueueError::Kind::Io);
  EXPECT_EQ(got.error().message, "write settings.json: disk full");

  // The file was removed by hand (or by a deletion whose clearing failed):
  // nothing to delete, and the setting that names it goes all the same.
  place(tiny, f.models.path(), true);
  fs::remove(f.models.path() / "ggml-tiny.bin");
  // The failed clearing left the setting in place. That is the precondition for the next call,
  // which finds no file and still has to clear it.
  ASSERT_EQ(f.active, "ggml-tiny.bin");
  ASSERT_TRUE(delete_asr_model(d, "ggml-tiny.bin"));
  EXPECT_EQ(f.active, std::nullopt);
  // Two successful clearings in all: the last copy's and the one just made. The failed attempt
  // went through its own callback.
  EXPECT_EQ(f.clears, 2);
}

// With a copy in place or none yet (a first download, which may still put
// its file there before it lets go): refused while the download holds it.
TEST(AsrModelDeletion, ADownloadStillHoldingTheModelFailsItAfterItsEntryWent) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "a copy in place" : "no copy yet");
    DeletionFixture f;
    QueueConfig config;
    config.queue_file = f.models.path() / "downloads.test.json";
    config.models_dir = f.models.path();
    DownloadQueue queue(config);  // not started: the entry stays queued
    ASSERT_TRUE(queue.enqueue_download(QueueKind::Asr, "ggml-tiny.bin"));
    // Ten bytes are far from Tiny's real length, which is enough here: deletion has to deal with
    // any file under that name, complete or not.
    if (copy) sparse_file(f.models.path() / "ggml-tiny.bin", 10);
    const auto d = f.deletion(&queue);
    {
      // What a running download of the file holds until it lets go.
      auto download = acquire_model_hold("ggml-tiny.bin", false, false);
      auto got = delete_asr_model(d, "ggml-tiny.bin");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message,
                "Tiny is still installing. Cancel that first, then delete it.");
      // The queue entry is gone although the call failed, so a refused deletion has still taken
      // the model out of the queue.
      EXPECT_TRUE(queue.entries().empty());
      // The refusal must neither remove a file that was there nor create one that was not.
      EXPECT_EQ(fs::exists(f.models.path() / "ggml-tiny.bin"), copy);
    }
    // With the hold released the same call works. In the round without a copy it succeeds because
    // there is nothing to delete.
    ASSERT_TRUE(delete_asr_model(d, "ggml-tiny.bin"));
    EXPECT_FALSE(fs::exists(f.models.path() / "ggml-tiny.bin"));
  }
}

TEST(AsrModelSelection, OnlyAnInstalledCatalogueRow) {
  testing::TempDir models;
  place(row_of("ggml-tiny.bin"), models.path(), true);
  const auto& catalogue = compiled_catalogue();
  EXPECT_TRUE(check_selectable_asr_model(catalogue, "ggml-tiny.bin", models.path(), {}));
  // Ids are matched whole: the short name "tiny" is unknown, although "ggml-tiny.bin" is
  // installed.
  EXPECT_EQ(check_selectable_asr_model(catalogue, "tiny", models.path(), {}).error().message,
            "unknown ASR model tiny");
  // This id is in the catalogue, so the error differs from the unknown one. The row has no files
  // that could be found on disk, so it can't count as installed.
  EXPECT_EQ(
      check_selectable_asr_model(catalogue, "speechanalyzer", models.path(), {}).error().message,
      "model speechanalyzer is not installed");
}

TEST(FirstRunSpeechModel, TheTransducerOnlyWhenItIsHereOrCanCome) {
  testing::TempDir models;
  testing::TempDir shipped;
  const Catalogue& compiled = compiled_catalogue();
  auto chosen = first_run_speech_model(compiled, models.path(), {});
  EXPECT_EQ(chosen.id, "ggml-base.en.bin");
  EXPECT_FALSE(chosen.installed);
  EXPECT_TRUE(chosen.downloadable);

  place(row_of(kTransducerId), shipped.path(), false);
  // The second override is the transducer's folder. The unmarked shipped copy is enough to choose
  // it, and what is already here is not offered as a download.
  chosen = first_run_speech_model(compiled, models.path(), {std::nullopt, shipped.path()});
  EXPECT_EQ(chosen.id, kTransducerId);
  EXPECT_TRUE(chosen.installed);
  EXPECT_FALSE(chosen.downloadable);

  // A copy is changed because the compiled catalogue is shared by the whole test program.
  Catalogue pinned = compiled;
  pinned.transducer_base_url = "https://127.0.0.1:9/release";
  for (auto& row : pinned.models) {
    if (row.id != kTransducerId) continue;
    // Sixty-four letters "a" have the form of a lower-case SHA-256 digest, which is all the pin
    // check asks. Each file needs one, since a single bad pin refuses the whole row. Nothing is
    // fetched in this test.
    for (auto& file : row.files) file.sha256 = std::string(64, 'a');
  }
  chosen = first_run_speech_model(pinned, models.path(), {});
  EXPECT_EQ(chosen.id, kTransducerId);
  EXPECT_FALSE(chosen.installed);
  EXPECT_TRUE(chosen.downloadable);
}

// Without the transducer: a Whisper model already here, else the best one
// this build can fetch and verify, else none that can come.
TEST(FirstRunSpeechModel, TheBestWhisperModelThatIsHereOrCanCome) {
  const Catalogue& compiled = compiled_catalogue();
  auto only = [&](std::vector<std::string_view> ids) {
    Catalogue some = compiled;
    // The transducer's row is kept whatever the list says, so these cases still pass over it by
    // choice and not because it is absent.
    std::erase_if(some.models, [&](const ModelRegistryEntry& row) {
      return row.id != kTransducerId && std::find(ids.begin(), ids.end(), row.id) == ids.end();
    });
    return some;
  };
  Catalogue unpinned = compiled;
  // Without a base address no Whisper row can be downloaded, even though the digests are all still
  // there.
  unpinned.whisper_base_url.clear();
  struct Case {
    const char* name;
    Catalogue catalogue;
    const char* installed;  // placed in the models folder first, or null
    FirstRunSpeechModel chosen;
  };
  // The expected values are id, installed, downloadable and display name. Small wins in the second
  // case because it is on disk, although the English base model ranks higher as a download. Of
  // Tiny, Base and Medium, Base is picked, so neither catalogue order nor size decides. In the
  // last case an id is still returned, with both flags off.
  const Case cases[] = {
      {"the English base model",
       compiled,
       nullptr,
       {"ggml-base.en.bin", false, true, "Base (English)"}},
      {"one here wins over a download",
       compiled,
       "ggml-small.bin",
       {"ggml-small.bin", true, true, "Small"}},
      {"the next best the catalogue has",
       only({"ggml-tiny.bin", "ggml-medium.bin", "ggml-base.bin"}),
       nullptr,
       {"ggml-base.bin", false, true, "Base"}},
      {"a catalogue of one",
       only({"ggml-large-v3.bin"}),
       nullptr,
       {"ggml-large-v3.bin", false, true, "Large v3"}},
      {"nothing can come", unpinned, nullptr, {"ggml-base.en.bin", false, false, "Base (English)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir models;
    // The marker is needed, since an unmarked file in the models folder would not count as here.
    if (c.installed != nullptr) place(row_of(c.installed), models.path(), true);
    EXPECT_EQ(first_run_speech_model(c.catalogue, models.path(), {}), c.chosen);
  }
}

}  // namespace
}  // namespace tamsu::models
