// The pass that gives a session's manifest the rate and channels of its
// chunk WAVs, over real sealed session folders.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/migrations/session_passes.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

// One second of a ramp at 16 kHz, the chunk's index in its first sample.
std::vector<std::int16_t> second_of(std::uint32_t index) {
  std::vector<std::int16_t> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>((i + index * 1000) % 20000);
  return samples;
}

class SessionRateTest : public ::testing::Test {
 protected:
  // A finished session of two one-second chunks (indexes 1 and 2) whose
  // files are written at `file_rate`, sealed, under a manifest naming
  // `manifest_rate`; `system` adds each chunk's system track.
  fs::path session(const std::string& id, std::uint32_t manifest_rate, bool system,
                   std::vector<std::uint32_t> file_rates = {16000, 16000}) {
    records::SessionManifest manifest = testing::finished_manifest(id);
    manifest.sample_rate = manifest_rate;
    manifest.chunks.clear();
    const fs::path folder = sealed.root() / "sessions" / id;
    for (std::uint32_t index : {1u, 2u}) {
      records::ChunkManifest chunk;
      chunk.index = index;
      chunk.started_at_unix_seconds = 100 + index;
      chunk.ended_at_unix_seconds = 101 + index;
      chunk.duration_seconds = 1;
      chunk.audio_samples = 16000;
      chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
      if (system) chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", index);
      manifest.chunks.push_back(chunk);
    }
    if (!system) manifest.recording_kind = "phone_room";
    EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
    for (const records::ChunkManifest& chunk : manifest.chunks) {
      const std::uint32_t rate = file_rates.at(chunk.index - 1);
      fs::create_directories((folder / chunk.mic_wav_relative).parent_path());
      EXPECT_TRUE(sealfile::write_session_file_atomic(
          {folder / chunk.mic_wav_relative, second_of(chunk.index), rate}));
      if (system) {
        EXPECT_TRUE(sealfile::write_session_file_atomic(
            {folder / chunk.system_wav_relative, second_of(chunk.index), rate}));
      }
    }
    return folder;
  }
  static records::SessionManifest manifest_of(const fs::path& folder) {
    auto handle = recording::load_session_manifest(folder);
    EXPECT_TRUE(handle);
    return handle ? handle->manifest : records::SessionManifest{};
  }
  static std::vector<std::uint8_t> stored(const fs::path& folder) {
    return sealfile::read_session_file(folder / "manifest.json")
        .value_or(std::vector<std::uint8_t>{});
  }

  sealfile::testing::SealedProfile sealed;
  std::stop_source stop;
};

// An import of an older build: a 48 kHz manifest over 16 kHz mono chunks.
// The manifest takes the files' rate, and a cut 250 ms into its second
// chunk then keeps 4,000 of its samples (at 48 kHz it kept 12,000).
TEST_F(SessionRateTest, AnOldImportTakesItsChunksRateAndThenCutsAtTheRightSample) {
  const fs::path imported = session("tamsu-import-old", 48000, false);
  const fs::path desktop = session("tamsu-7", 16000, true);
  const fs::path mixed = session("tamsu-import-mixed", 48000, false, {16000, 48000});
  ASSERT_NE(testing::read_text(imported / "chunks/0001/mic.wav").substr(0, 4), "RIFF")
      << "the chunks are sealed";
  const auto desktop_before = stored(desktop);
  const auto mixed_before = stored(mixed);

  auto migrated = migrate_session_rate_from_wavs(sealed.root(), stop.get_token());
  ASSERT_TRUE(migrated) << migrated.error().display();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(manifest_of(imported).sample_rate, 16000u);
  EXPECT_EQ(manifest_of(imported).channels, 1u);
  EXPECT_EQ(stored(desktop), desktop_before) << "a desktop session is as it was";
  EXPECT_EQ(stored(mixed), mixed_before) << "chunks that disagree leave the manifest";

  const auto after_first = stored(imported);
  auto again = migrate_session_rate_from_wavs(sealed.root(), stop.get_token());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(stored(imported), after_first) << "a second run changes nothing";

  auto cut = sessions::truncate_session({imported, "tamsu-import-old", {}}, 1250);
  ASSERT_TRUE(cut) << cut.error().text;
  auto kept = audio::read_whole_wav_samples(imported / "chunks/0002/mic.wav");
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->sample_rate, 16000u);
  const std::vector<std::int16_t> whole = second_of(2);
  EXPECT_EQ(kept->samples, std::vector<std::int16_t>(whole.begin(), whole.begin() + 4000));
}

// An import of a build older still kept the phone's counts beside its rate:
// 48,000 samples a second under 48 kHz, over 16 kHz chunk WAVs. Taking the
// files' rate takes their counts too; at 16 kHz the phone's counts made
// each chunk three seconds long, and a cut 1.25 s in fell inside the first.
TEST_F(SessionRateTest, AnOldImportsSampleCountsFollowTheRateItTakes) {
  const fs::path imported = session("tamsu-import-counted", 48000, false);
  {
    auto handle = recording::load_session_manifest(imported);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      for (records::ChunkManifest& chunk : m.chunks) {
        chunk.audio_samples = 48000;
        chunk.mic_samples = 48000;
        // The phone's count of a track the session does not hold.
        chunk.system_samples = 48000;
      }
      // One chunk the phone did not count keeps no count.
      m.chunks.back().mic_samples.reset();
    }));
  }
  auto migrated = migrate_session_rate_from_wavs(sealed.root(), stop.get_token());
  ASSERT_TRUE(migrated) << migrated.error().display();
  const records::SessionManifest manifest = manifest_of(imported);
  EXPECT_EQ(manifest.sample_rate, 16000u);
  ASSERT_EQ(manifest.chunks.size(), 2u);
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    EXPECT_EQ(chunk.audio_samples, std::optional<std::uint64_t>(16000)) << chunk.index;
    EXPECT_EQ(chunk.system_samples, std::nullopt) << chunk.index;
  }
  EXPECT_EQ(manifest.chunks.front().mic_samples, std::optional<std::uint64_t>(16000));
  EXPECT_EQ(manifest.chunks.back().mic_samples, std::nullopt);
  const auto timeline = recording::chunk_timeline(manifest);
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].duration_ms, 1000u);
  EXPECT_EQ(timeline[1].start_ms, 1000u);
  EXPECT_EQ(timeline[1].duration_ms, 1000u);

  auto cut = sessions::truncate_session({imported, "tamsu-import-counted", {}}, 1250);
  ASSERT_TRUE(cut) << cut.error().text;
  auto first = audio::read_whole_wav_samples(imported / "chunks/0001/mic.wav");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->samples, second_of(1)) << "the first chunk is whole";
  auto kept = audio::read_whole_wav_samples(imported / "chunks/0002/mic.wav");
  ASSERT_TRUE(kept) << kept.error().to_string();
  const std::vector<std::int16_t> whole = second_of(2);
  EXPECT_EQ(kept->samples, std::vector<std::int16_t>(whole.begin(), whole.begin() + 4000));
}

// A session still recording waits (the pass runs again), and a session
// with a chunk file missing is left as it is.
TEST_F(SessionRateTest, AnOpenSessionWaitsAndAMissingChunkLeavesTheManifest) {
  const fs::path open = session("tamsu-import-open", 48000, false);
  {
    auto handle = recording::load_session_manifest(open);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      m.chunks.back().ended_at_unix_seconds.reset();
    }));
  }
  const fs::path missing = session("tamsu-import-missing", 48000, false);
  fs::remove(missing / "chunks/0002/mic.wav");
  const auto missing_before = stored(missing);

  auto waits = migrate_session_rate_from_wavs(sealed.root(), stop.get_token());
  ASSERT_FALSE(waits);
  EXPECT_EQ(waits.error().text, "1 session(s) wait for their audio or their finalize");
  EXPECT_EQ(manifest_of(open).sample_rate, 48000u);
  EXPECT_EQ(stored(missing), missing_before);
}

// A chunk file sealed under a key the session does not hold (a copy from
// elsewhere, or the vault locked while the pass runs) cannot tell the
// session's rate yet: the session waits, and takes the rate once it reads.
TEST_F(SessionRateTest, AChunkThatDoesNotOpenKeepsThePassUndoneUntilItDoes) {
  const fs::path elsewhere = session("tamsu-import-elsewhere", 48000, false);
  const fs::path foreign = session("tamsu-import-foreign", 48000, false);
  fs::copy_file(elsewhere / "chunks/0002/mic.wav", foreign / "chunks/0002/mic.wav",
                fs::copy_options::overwrite_existing);
  fs::remove_all(elsewhere);

  auto cut = migrate_session_rate_from_wavs(sealed.root(), stop.get_token());
  ASSERT_FALSE(cut) << "recorded done with the phone's rate over 16 kHz chunks";
  EXPECT_EQ(cut.error().text, "1 session(s) could not be read");
  EXPECT_EQ(manifest_of(foreign).sample_rate, 48000u);

  ASSERT_TRUE(
      sealfile::write_session_file_atomic({foreign / "chunks/0002/mic.wav", second_of(2), 16000}));
  auto done = migrate_session_rate_from_wavs(sealed.root(), stop.get_token());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(manifest_of(foreign).sample_rate, 16000u);
}

}  // namespace
}  // namespace tamsu::migrations
