/*
 * Runs the four session migration passes (transcript regroup, speech level backfill, phone chunks
 * to WAV, move onto the audio timeline) against a temporary sealed profile, and checks the
 * returned count or error text, the log lines and what is left on disk. Sessions are built as real
 * folders with a manifest, transcripts and generated audio, so each pass takes its normal path
 * through reading, sealing and writing. Several tests run a pass twice: a first run that is cut
 * short, blocked or raced by an edit, then a second that has to finish the work without repeating
 * it. Hooks and fault injectors place an edit or a failed write at a chosen moment. Two small
 * tests check the session number parser and the wall clock offsets directly.
 */
#include "tamsu/migrations/session_passes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Shape of a test session; the defaults describe a finished one. Clearing finalized removes the
// manifest's finalize time, and clearing ended removes the end time of its first chunk, which are
// the two ways a session can look unfinished to a pass.
struct PassSession {
  bool finalized = true;
  bool ended = true;
  std::string mic = "Mic A";
};

// GoogleTest builds a new fixture for each test, so each starts with its own profile and no
// sessions. The helpers write below dir(), which is the root handed to the passes.
class SessionPassesTest : public ::testing::Test {
 protected:
  // Writes a manifest and nothing else: audio, transcripts and status files are up to the caller,
  // and a session without them is a case of its own. It relies on finished_manifest supplying at
  // least one chunk, as at(0) throws otherwise. The check is an EXPECT because an ASSERT cannot be
  // used in a function that returns a value.
  fs::path session(const std::string& id, const PassSession& shape) {
    records::SessionManifest manifest = testing::finished_manifest(id);
    manifest.mic_source_description = shape.mic;
    if (!shape.finalized) manifest.finalized_at_unix_seconds.reset();
    if (!shape.ended) manifest.chunks.at(0).ended_at_unix_seconds.reset();
    const fs::path folder = dir() / "sessions" / id;
    EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
    return folder;
  }
  // Writes a transcript of one chunk with one microphone segment holding the text. The session id
  // is taken from the name of the parent folder, so the path has to lie directly in the session's
  // folder.
  static void transcript(const fs::path& path, const std::string& text) {
    records::SessionTranscript transcript;
    transcript.session_id = path.parent_path().filename().string();
    records::ChunkTranscript chunk;
    chunk.chunk_index = 1;
    records::TrackTranscript track;
    track.source_wav_relative = "chunks/0001/mic.wav";
    track.segments.push_back({0, 1000, text, std::nullopt, std::nullopt, {}, std::nullopt});
    chunk.tracks.push_back(track);
    transcript.chunks.push_back(chunk);
    write_text(path, *records::serialize_session_transcript(transcript));
  }
  // Reads through the sealed file reader because the pass writes transcript.md sealed. A missing
  // or unreadable file gives an empty string, so a search for expected words fails; a test that
  // wants the file to be absent has to ask the file system instead.
  static std::string markdown(const fs::path& folder) {
    auto bytes = sealfile::read_session_file(folder / "transcript.md");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  const fs::path& dir() const { return sealed.root(); }

  // Holds the profile folder and the content key the session files are sealed with. Tests that
  // take keys away restore them from here, as a clone, so that this object keeps its own secret.
  sealfile::testing::SealedProfile sealed;
  // No test requests a stop, so the tokens handed to the passes stay quiet and a run ends by its
  // own outcome.
  std::stop_source stop;
};

// Seven sessions cover the outcomes of the regroup: done, dedup and labels are rendered, open and
// broken wait, and bare and given-up are passed over without holding the pass back.
TEST_F(SessionPassesTest, FinishedSessionsAreRenderedAgainAndTheRestWait) {
  tamsu::testing::TempDir empty("tamsu-no-sessions");
  auto none = migrate_transcripts_regroup(empty.path(), stop.get_token());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "no sessions folder: an empty library";

  const fs::path done = session("done", {});
  transcript(done / "transcript.json", "Plain words.");
  // With both files present, the deduplicated transcript has to win over the raw one, so the two
  // carry different words.
  const fs::path dedup = session("dedup", {});
  transcript(dedup / "transcript.json", "Raw words.");
  transcript(dedup / "transcript.dedup.json", "Deduplicated words.");
  // Not finalized, yet rendered: a finalize status of awaiting-labels means that the transcript is
  // there and just the speaker labels are open.
  const fs::path labels = session("labels", {.finalized = false, .ended = true, .mic = "Mic A"});
  transcript(labels / "transcript.json", "Labelled words.");
  write_text(labels / "finalize.status.json",
             *records::encode_finalize_status({"awaiting-labels", 0.9f, std::nullopt, 1}));
  // The reverse of the previous case: a finalize time is set, but a chunk without an end still
  // counts as recording, so the session waits.
  const fs::path open = session("open", {.finalized = true, .ended = false, .mic = "Mic A"});
  transcript(open / "transcript.json", "Open words.");
  const fs::path broken = session("broken", {});
  write_text(broken / "transcript.json", "{");
  // Has no transcript at all. That is neither an error nor a reason to wait, and it adds to
  // neither of the two counts.
  session("bare", {});
  const fs::path given_up =
      session("given-up", {.finalized = false, .ended = true, .mic = "Mic A"});
  transcript(given_up / "transcript.json", "Given up words.");
  // A finalization marked as failed will bring no more changes, so this session is skipped with a
  // log line. Were it counted as waiting, it would keep the pass undone at each later run.
  records::FinalizeRecovery recovery;
  recovery.failed = true;
  ASSERT_TRUE(records::write_finalize_recovery(given_up, recovery));

  log::Capture capture;
  auto failed = migrate_transcripts_regroup(dir(), stop.get_token());
  ASSERT_FALSE(failed);
  // Two wait (open, broken) and three were rendered (done, dedup, labels). The pass reports
  // failure so that it is run again, although the rendered files are already in place.
  EXPECT_EQ(failed.error().text, "2 session(s) wait to regroup (3 rendered)");
  EXPECT_NE(markdown(done).find("Plain words."), std::string::npos) << markdown(done);
  EXPECT_NE(markdown(dedup).find("Deduplicated words."), std::string::npos) << markdown(dedup);
  EXPECT_NE(markdown(labels).find("Labelled words."), std::string::npos);
  EXPECT_EQ(capture.count_containing("waits: still recording or finalizing"), 1);
  EXPECT_EQ(capture.count_containing("waits: parse transcript: "), 1);
  EXPECT_EQ(capture.count_containing("skipped: its finalization was given up"), 1);
  // None of these may get a transcript.md, including the two that do not hold the pass back.
  for (const char* id : {"open", "broken", "bare", "given-up"})
    EXPECT_FALSE(fs::exists(dir() / "sessions" / id / "transcript.md")) << id;

  // Removing both waiting sessions lets the pass finish. The count is still 3, since it counts the
  // sessions rendered in this run and not the files that were new.
  fs::remove_all(open);
  fs::remove_all(broken);
  auto rendered = migrate_transcripts_regroup(dir(), stop.get_token());
  ASSERT_TRUE(rendered);
  EXPECT_EQ(*rendered, 3u);
}

// A session that keeps the pass waiting (a damaged transcript nobody
// mends) runs it again at every unlock: what it rendered before is left as
// it is, not written again each time (a file-sync tool would carry every
// transcript.md of the library to the other machines at every unlock), and
// a transcript changed since is rendered anew.
TEST_F(SessionPassesTest, ARegroupRunAgainWritesOnlyTheTranscriptsThatRenderOtherwise) {
  const fs::path done = session("done", {});
  transcript(done / "transcript.json", "Plain words.");
  const fs::path other = session("other", {});
  transcript(other / "transcript.json", "Other words.");
  // The damaged session is what keeps the pass undone, so that the runs below repeat over the two
  // good sessions.
  write_text(session("broken", {}) / "transcript.json", "{");
  auto first = migrate_transcripts_regroup(dir(), stop.get_token());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "1 session(s) wait to regroup (2 rendered)");
  // Kept to compare with the text after the second run; the ASSERT makes sure that an empty string
  // from a failed read is not what gets compared.
  const std::string rendered = markdown(done);
  ASSERT_NE(rendered.find("Plain words."), std::string::npos) << rendered;
  {
    // Used as a counter here: the step at which it would fail is set far out of reach, and steps()
    // then tells how many writes the run made below the profile.
    syncsafe::testing::WriteFaults counted(dir(), 1000000);
    auto again = migrate_transcripts_regroup(dir(), stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "1 session(s) wait to regroup (2 rendered)");
    EXPECT_EQ(counted.steps(), 0u) << "nothing renders otherwise";
  }
  EXPECT_EQ(markdown(done), rendered);
  // A changed transcript has to be noticed although transcript.md exists. The run still fails
  // because of the damaged session, so the proof is in the rendered words and not in the result.
  transcript(other / "transcript.json", "Words said since.");
  ASSERT_FALSE(migrate_transcripts_regroup(dir(), stop.get_token()));
  EXPECT_NE(markdown(other).find("Words said since."), std::string::npos) << markdown(other);
  // Read raw and not through markdown(), which would unseal it: the bytes on disk have to carry
  // the sealed file's leading mark.
  EXPECT_TRUE(testing::read_text(other / "transcript.md").starts_with("TSS1")) << "sealed";
}

// The parser wants the prefix "tamsu-", then a whole signed 64-bit number with at most one sign.
// In "tamsu--5" the first dash belongs to the prefix and the second is the sign, hence -5.
TEST(SessionNumbers, OnlyDesktopNumbersQualify) {
  EXPECT_EQ(numbered_session("tamsu-42"), 42);
  EXPECT_EQ(numbered_session("tamsu-+5"), 5);
  EXPECT_EQ(numbered_session("tamsu--5"), -5);
  // Rejected in turn: no digits, a sign alone, trailing letters, an import id, a number one above
  // the 64-bit maximum (refused, not wrapped round), two signs, and a wrong prefix.
  for (std::string_view name : {"tamsu-", "tamsu-+", "tamsu-12a", "tamsu-import-3",
                                "tamsu-9223372036854775808", "tamsu-+-5", "x-42"}) {
    EXPECT_FALSE(numbered_session(name)) << name;
  }
}

// A second of sine at a peak of `dbfs` (below -200: silence), at 8 kHz.
std::string tone_seconds(const std::vector<float>& dbfs_per_second) {
  // Fixes the length: 8000 samples of two bytes make 16000 bytes for each entry of the vector, so
  // 22 entries give 352000 bytes of audio after the header.
  constexpr std::uint32_t kRate = 8000;
  std::string samples;
  for (float dbfs : dbfs_per_second) {
    // Decibels become a peak value: -20 gives 32767 * 0.1, about 3277, and -55 about 58. Values
    // below -200 are replaced by exact zeros, so the track is truly silent and not merely very
    // quiet.
    const double amplitude = dbfs < -200 ? 0.0 : 32767.0 * std::pow(10.0, dbfs / 20.0);
    // The index restarts each second without a click, because 440 whole cycles fit into a second
    // and the sine is back at zero there.
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const auto v = static_cast<std::int16_t>(
          std::lround(amplitude * std::sin(2 * std::numbers::pi * 440.0 * i / kRate)));
      // WAV samples are little-endian, so the low byte goes first whatever the byte order of the
      // machine.
      samples.push_back(static_cast<char>(v & 0xff));
      samples.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  }
  const auto data = static_cast<std::uint32_t>(samples.size());
  // The RIFF size field counts what follows its own eight bytes: 36 further bytes of a 44-byte
  // header plus the samples.
  const auto header = sealfile::wav_header_bytes({kRate, 1, 16}, data + 36, data);
  return std::string(header.begin(), header.end()) + samples;
}

// Covers four rules of the backfill at once: ten sessions at most for each microphone, chosen by
// number; the echo-cancelled track before the plain one; a newer sample already stored stays; and
// the store is merged with changes made during the run.
TEST_F(SessionPassesTest, RecentSessionsOfEachMicrophoneGiveItsLevelsAndNewerSamplesStay) {
  // Speech with the system quiet for 11 s, then a quiet residue under a
  // loud system track for 11 s.
  auto mic_at = [](float speech) {
    // For -20 this is eleven seconds at -20 dBFS and eleven at -55. The loud half falls where the
    // system track is silent, the quiet half where it is loud, so speech and residue can be told
    // apart.
    std::vector<float> levels(11, speech);
    levels.insert(levels.end(), 11, speech - 35.0f);
    return tone_seconds(levels);
  };
  std::vector<float> system_levels(11, -300.0f);
  system_levels.insert(system_levels.end(), 11, -20.0f);
  const std::string system = tone_seconds(system_levels);
  const std::string loud = mic_at(-20.0f);
  // Twelve sessions, two more than are used, so that the choice of the ten newest shows: tamsu-1
  // and tamsu-2 have to drop out.
  for (int n = 1; n <= 12; ++n) {
    const fs::path folder = session(fmt::format("tamsu-{}", n), {});
    write_text(folder / "chunks/0001/mic.wav", loud);
    write_text(folder / "chunks/0001/system.wav", system);
  }
  // The echo-cancelled track is the one measured.
  const fs::path other = session("tamsu-100", {.finalized = true, .ended = true, .mic = "Mic B"});
  write_text(other / "chunks/0001/mic.wav", loud);
  // Ten decibels below mic.wav on purpose. Measuring the wrong file would give Mic B the same
  // level as Mic A, and the comparison at the end of the test would find a difference of 0 instead
  // of 10.
  write_text(other / "chunks/0001/mic_aec.wav", mic_at(-30.0f));
  write_text(other / "chunks/0001/system.wav", system);
  // An import's id holds no desktop number, so this session adds no sample.
  session("tamsu-import-7", {});

  records::LevelSample calibration;
  // Far later than any sample of the backfill, whose times here are the session numbers 1 to 12
  // and 100.
  calibration.at_unix = 5000;
  calibration.session_id = "tamsu-12";
  calibration.source = records::LevelSource::Calibration;
  calibration.speech_dbfs = -44.0f;
  // The second member is a hook that the pass calls in the course of its run. It puts a
  // calibration for tamsu-12 on disk, so a pass that saved a store it had read earlier would wipe
  // it out.
  LevelsBackfill pass{dir(), [&] {
                        // Written while the pass measured: newer than its own.
                        records::SpeechLevels store = records::read_speech_levels(dir());
                        records::record_level_sample(store, "Mic A", calibration);
                        ASSERT_TRUE(records::write_speech_levels(dir(), store));
                      }};
  auto added = migrate_speech_levels_backfill(pass, stop.get_token());
  ASSERT_TRUE(added) << added.error().text;
  // Sessions 3 to 12 qualify for Mic A, and tamsu-12 already has the newer calibration, which
  // leaves nine; Mic B adds one.
  EXPECT_EQ(*added, 10u) << "nine of Mic A (the tenth kept), one of Mic B";
  const records::SpeechLevels store = records::read_speech_levels(dir());
  const auto& a = store.devices.at("Mic A").history;
  ASSERT_EQ(a.size(), 10u);
  std::set<std::string> sessions;
  for (const records::LevelSample& sample : a) sessions.insert(*sample.session_id);
  // Compared as sets, because what matters is which sessions were chosen. The size check before it
  // rules out a session that appears twice.
  std::set<std::string> expected;
  for (int n = 3; n <= 12; ++n) expected.insert(fmt::format("tamsu-{}", n));
  EXPECT_EQ(sessions, expected) << "the ten greatest numbers";
  float a_level = 0;
  for (const records::LevelSample& sample : a) {
    if (sample.session_id == "tamsu-12") {
      EXPECT_EQ(sample.source, records::LevelSource::Calibration);
    } else {
      // The Mic A recordings are identical, so the level of whichever meeting sample comes last
      // stands for them all.
      a_level = sample.speech_dbfs;
      // Six characters are the length of "tamsu-": the sample of tamsu-7 has to carry the time 7.
      EXPECT_EQ(sample.at_unix, std::stoll(sample.session_id->substr(6)));
    }
  }
  const auto& b = store.devices.at("Mic B").history;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(a_level - b[0].speech_dbfs, 10.0f, 0.5f);

  // A profile without sessions counts as done with 0 samples, and no levels file may be created
  // for it.
  tamsu::testing::TempDir empty("tamsu-no-levels");
  auto nothing = migrate_speech_levels_backfill({empty.path(), {}}, stop.get_token());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  EXPECT_FALSE(fs::exists(empty.path() / records::kSpeechLevelsFileName));
}

// Twelve samples compete for the ten places of a microphone's history: ten sessions numbered 101
// to 110 and two samples already held. Age decides, so 101 and 102 stay out rather than push out
// the held ones.
TEST_F(SessionPassesTest, BackfilledSamplesOfOlderSessionsPushOutNoNewerOne) {
  std::vector<float> mic_levels(11, -20.0f);
  mic_levels.insert(mic_levels.end(), 11, -55.0f);
  std::vector<float> system_levels(11, -300.0f);
  system_levels.insert(system_levels.end(), 11, -20.0f);
  const std::string mic = tone_seconds(mic_levels);
  const std::string system = tone_seconds(system_levels);
  for (int n = 1; n <= 10; ++n) {
    const fs::path folder = session(fmt::format("tamsu-{}", 100 + n), {});
    write_text(folder / "chunks/0001/mic.wav", mic);
    write_text(folder / "chunks/0001/system.wav", system);
  }
  // What the store held before the pass: a meeting and a calibration, both
  // later than every session of the library.
  records::SpeechLevels held;
  records::LevelSample meeting{5000,   "tamsu-5000", records::LevelSource::Meeting,
                               -30.0f, {},           false};
  // A calibration belongs to no meeting, so it has no session id. Code that walks this history
  // must not dereference the id unchecked, which is why the test compares times.
  records::LevelSample calibration{6000, {}, records::LevelSource::Calibration, -44.0f, {}, false};
  ASSERT_TRUE(records::record_level_sample(held, "Mic A", meeting));
  ASSERT_TRUE(records::record_level_sample(held, "Mic A", calibration));
  ASSERT_TRUE(records::write_speech_levels(dir(), held));

  auto added = migrate_speech_levels_backfill({dir(), {}}, stop.get_token());
  ASSERT_TRUE(added) << added.error().text;
  // The count has to tell what really entered the history, not the ten sessions that were
  // measured.
  EXPECT_EQ(*added, 8u) << "the eight newest sessions; the two oldest would be the oldest samples";
  const records::SpeechLevels store = records::read_speech_levels(dir());
  const auto& history = store.devices.at("Mic A").history;
  ASSERT_EQ(history.size(), 10u);
  std::vector<std::int64_t> times;
  for (const records::LevelSample& sample : history) times.push_back(sample.at_unix);
  EXPECT_EQ(times, (std::vector<std::int64_t>{103, 104, 105, 106, 107, 108, 109, 110, 5000, 6000}))
      << "oldest first, the calibration last";
  EXPECT_EQ(history.back().source, records::LevelSource::Calibration);
}

// Speech under a quiet far end, then a quiet residue under a loud one: a
// chunk that gives the gate a speech level and a threshold.
void write_measurable_chunk(const fs::path& chunk) {
  // Two halves of eleven seconds, laid out against each other: the microphone is loud while the
  // system is silent, then at -55 dBFS while the system plays at -20.
  std::vector<float> mic(11, -20.0f);
  mic.insert(mic.end(), 11, -55.0f);
  std::vector<float> system(11, -300.0f);
  system.insert(system.end(), 11, -20.0f);
  write_text(chunk / "mic.wav", tone_seconds(mic));
  write_text(chunk / "system.wav", tone_seconds(system));
}

// Gives an empty set when the store or the device is missing, so a test can compare against
// "nothing measured" without a special case. It dereferences each session id and therefore suits
// just histories without an unattached calibration.
std::set<std::string> sessions_with_levels(const fs::path& profile, const std::string& device) {
  std::set<std::string> sessions;
  const records::SpeechLevels store = records::read_speech_levels(profile);
  if (const records::DeviceLevels* levels = records::find_device_levels(store, device)) {
    for (const records::LevelSample& sample : levels->history) sessions.insert(*sample.session_id);
  }
  return sessions;
}

// Sessions the pass cannot read yet (the vault locked as it ran, a chunk
// sealed under a key not held) are measured at a later run: the pass is
// not done until they are, and what it did measure is kept meanwhile.
TEST_F(SessionPassesTest, SessionsThatDoNotReadYetKeepTheLevelsPassUndoneUntilTheyDo) {
  for (const std::string id : {"tamsu-1", "tamsu-2"})
    write_measurable_chunk(session(id, {}) / "chunks/0001");

  sealfile::SealingState& sealing = sealfile::sealing_state();
  // Without keys the sealed manifests cannot be opened, though the audio was written in the clear.
  // Both sessions have to count as unread; taking them for sessions without audio would end the
  // pass for good.
  sealing.clear_sealing_keys();
  auto locked = migrate_speech_levels_backfill({dir(), {}}, stop.get_token());
  ASSERT_FALSE(locked) << "recorded done with no session measured";
  EXPECT_EQ(locked.error().text, "2 session(s) could not be read");
  // A run that measured nothing must leave no levels file behind.
  EXPECT_FALSE(fs::exists(dir() / records::kSpeechLevelsFileName));
  // The secret is handed over as a clone, since the fixture needs its own copy again. From here on
  // the manifests can be opened once more.
  ASSERT_TRUE(sealing.hold_content_key(sealed.content_key().secret.clone()));

  // A copy from another session: sealed under a key this one does not hold.
  const fs::path elsewhere = session("elsewhere", {});
  fs::create_directories(elsewhere / "chunks/0001");
  // Past one sealed segment: a shorter one would read as a stream torn in
  // its first segment.
  const std::vector<std::int16_t> samples(16000, 1000);
  // Written with the sealing writer, which binds the file to the session it lies in; write_text
  // would leave plain audio that reads anywhere.
  ASSERT_TRUE(sealfile::write_session_file_atomic({elsewhere / "chunks/0001/mic.wav", samples}));
  const fs::path unread = dir() / "sessions/tamsu-2/chunks/0001/mic.wav";
  // Replaces the good microphone file of tamsu-2. The donor session goes right after, so that the
  // pass does not meet it as a session of its own.
  fs::copy_file(elsewhere / "chunks/0001/mic.wav", unread, fs::copy_options::overwrite_existing);
  fs::remove_all(elsewhere);
  // Checks the setup itself: if the copied file could be opened, the run below would succeed and
  // prove nothing about unreadable chunks.
  ASSERT_FALSE(sealfile::WavStream::open(unread));
  log::Capture capture;
  auto cut = migrate_speech_levels_backfill({dir(), {}}, stop.get_token());
  ASSERT_FALSE(cut) << "recorded done with tamsu-2 unmeasured";
  EXPECT_EQ(cut.error().text, "1 session(s) could not be read");
  EXPECT_EQ(capture.count_containing(unread.string() + " does not read"), 1);
  // tamsu-1 was measured and saved although the run as a whole failed, so a single unreadable
  // session does not cost the others their samples.
  EXPECT_EQ(sessions_with_levels(dir(), "Mic A"), (std::set<std::string>{"tamsu-1"}));

  write_measurable_chunk(unread.parent_path());
  auto done = migrate_speech_levels_backfill({dir(), {}}, stop.get_token());
  ASSERT_TRUE(done) << done.error().text;
  // Just tamsu-2 is new in this run. The sample of tamsu-1 is already stored and is not counted a
  // second time.
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(sessions_with_levels(dir(), "Mic A"), (std::set<std::string>{"tamsu-1", "tamsu-2"}));
}

// A listing that fails part way, of the sessions folder or of a session's
// chunks, is no end of the folder: the pass is not done (nor thrown out
// of), and the next run measures what it did not reach.
TEST_F(SessionPassesTest, AListingThatFailsPartWayKeepsTheLevelsPassUndone) {
  // One listing failure each: failing is the folder relative to the profile, why the exact error
  // text, and measured the sessions with a level once the failed run is over.
  struct Case {
    const char* name;
    std::vector<std::string> sessions;
    std::string failing;
    std::string why;
    std::set<std::string> measured;
  };
  // The cases share one profile and build on each other. When the second starts, tamsu-1 and
  // tamsu-2 are measured already, so they appear in its expected set. A failure on the sessions
  // folder ends the run before anything is saved; one inside a session costs that session alone.
  const Case cases[] = {
      {"the sessions folder",
       {"tamsu-1", "tamsu-2"},
       "sessions",
       "Input/output error (os error 5)",
       {}},
      {"a session's chunks",
       {"tamsu-3", "tamsu-4"},
       "sessions/tamsu-4/chunks",
       "1 session(s) could not be read",
       {"tamsu-1", "tamsu-2", "tamsu-3"}},
  };
  // Collects the sessions of the cases so far, which is what the undisturbed run has to reach each
  // time.
  std::set<std::string> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : c.sessions) {
      const fs::path folder = session(id, {});
      write_measurable_chunk(folder / "chunks/0001");
      // A second chunk gives the chunks folder more than one entry, so its listing can break off
      // with part of it read.
      write_measurable_chunk(folder / "chunks/0002");
      all.insert(id);
    }
    // Declared outside because EXPECT_NO_THROW wraps the assignment in a block. A default
    // std::expected holds a success, so if the pass did throw, the ASSERT below would fail too.
    std::expected<std::uint64_t, MigrationError> cut;
    {
      // The block limits the fault to the first run; the second must see whole listings. Checking
      // fired() makes sure that the pass really came to this folder.
      tamsu::testing::DirReadFault fault(dir() / c.failing, 1);
      EXPECT_NO_THROW(cut = migrate_speech_levels_backfill({dir(), {}}, stop.get_token()));
      EXPECT_TRUE(fault.fired());
    }
    ASSERT_FALSE(cut) << "recorded done over a listing cut short";
    EXPECT_EQ(cut.error().text, c.why);
    EXPECT_EQ(sessions_with_levels(dir(), "Mic A"), c.measured);

    auto done = migrate_speech_levels_backfill({dir(), {}}, stop.get_token());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(sessions_with_levels(dir(), "Mic A"), all);
  }
}

// A canonical 16 kHz mono WAV of samples in [-1, 1).
std::string wav_of(const std::vector<float>& samples) {
  std::string data;
  for (float x : samples) {
    // Without the clamp, a sample above 1 would not fit into 16 bits. Full scale maps to 32767 on
    // both sides, and 0.5 gives 16383.5, which rounds to 16384.
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  const auto size = static_cast<std::uint32_t>(data.size());
  // The same header layout as in tone_seconds, here at 16 kHz, the rate of the synthesized speech
  // used below.
  const auto header = sealfile::wav_header_bytes({16000, 1, 16}, size + 36, size);
  return std::string(header.begin(), header.end()) + data;
}

std::vector<float> tone_16k(float dbfs, double seconds) {
  // Relative to a full scale of 1.0 and not to 32767, since wav_of does that scaling: -20 gives
  // 0.1. Eleven seconds make 176000 samples.
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * 300.0 * static_cast<double>(i) / 16000));
  return out;
}

// Repeats the ten decibel check with synthesized speech in place of a sine, since speech has
// pauses and a changing level that a steady tone lacks. It needs the speech synthesizer and sox on
// the machine that runs it.
TEST_F(SessionPassesTest, TheSameSpeechTenDecibelsQuieterMeasuresTenDecibelsLower) {
  tamsu::testing::TempDir made("tamsu-levels-speech");
  auto speech = tamsu::testing::synthesize_speech(
      made.path(),
      "The quarterly budget review starts now. We look at travel, hardware and the new office. "
      "Every team sends its numbers by Friday, and the finance group checks them on Monday. "
      "Questions go to the shared channel before the end of the week.",
      0.0);
  ASSERT_TRUE(speech) << speech.error();
  // The temporary stream closes at the end of the statement in the braces, so the whole file is on
  // disk before sox opens it.
  const fs::path said = made.path() / "said.wav";
  { std::ofstream(said, std::ios::binary) << wav_of(*speech); }
  // The speech at two levels (sox's gain), then a quiet residue under a far
  // end that speaks, with the far end silent while the user speaks.
  std::map<float, std::string> mics;
  // The sox option -n normalizes the peak first, so the gain that follows is the peak of the
  // result: one file ends at -20 dBFS, the other at -30, from the very same speech.
  for (float peak : {-20.0f, -30.0f}) {
    const fs::path out = made.path() / fmt::format("mic{}.wav", -peak);
    ASSERT_TRUE(tamsu::testing::run_program(
        {"sox", said.string(), out.string(), "gain", "-n", fmt::format("{}", peak)}));
    auto samples = tamsu::testing::read_pcm16_wav(out);
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_GE(samples->size(), 12u * 16000) << "speech long enough for the gate";
    // The residue lies 35 decibels below the speech in both files, so they differ by ten decibels
    // throughout and not in their speech alone.
    const auto residue = tone_16k(peak - 35.0f, 11);
    samples->insert(samples->end(), residue.begin(), residue.end());
    mics[peak] = wav_of(*samples);
  }
  // Silent for as many samples as the speech has. A gain does not alter the length, so the far end
  // begins exactly where the residue does.
  std::vector<float> system(speech->size(), 0.0f);
  const auto far_end = tone_16k(-20.0f, 11);
  system.insert(system.end(), far_end.begin(), far_end.end());
  // The peaks are used as map keys in float, which works because these are the same literals the
  // map was filled with, not values that were computed.
  for (const auto& [id, mic, peak] :
       {std::tuple{"tamsu-200", "Mic C", -20.0f}, std::tuple{"tamsu-201", "Mic D", -30.0f}}) {
    const fs::path folder = session(id, {.finalized = true, .ended = true, .mic = mic});
    write_text(folder / "chunks/0001/mic.wav", mics.at(peak));
    write_text(folder / "chunks/0001/system.wav", wav_of(system));
  }

  auto added = migrate_speech_levels_backfill({dir(), {}}, stop.get_token());
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(*added, 2u);
  const records::SpeechLevels store = records::read_speech_levels(dir());
  const float loud = store.devices.at("Mic C").history.at(0).speech_dbfs;
  const float quiet = store.devices.at("Mic D").history.at(0).speech_dbfs;
  EXPECT_NEAR(loud - quiet, 10.0f, 0.5f) << loud << " " << quiet;
}

// Zero crossings a second of a 16 kHz track: about twice its tone.
std::size_t crossings_per_second(const fs::path& wav) {
  // A file that does not open gives 0, far from the tones the tests expect, so the caller needs no
  // error path.
  auto reader = sealfile::open_media_reader(wav);
  if (!reader) return 0;
  auto bytes = sealfile::read_to_end(*reader);
  if (!bytes || bytes->size() < 32000) return 0;
  std::size_t crossings = 0;
  auto at = [&](std::size_t i) {
    return static_cast<std::int16_t>(bytes->data()[2 * i] | (bytes->data()[2 * i + 1] << 8));
  };
  // Counts over 16000 samples, one second at 16 kHz. It starts at sample 8000, far past the 22
  // sample places that a 44-byte header fills. A sine changes sign twice a cycle, so 440 Hz gives
  // about 880.
  for (std::size_t i = 8000; i < 24000; ++i) crossings += (at(i) < 0) != (at(i + 1) < 0);
  return crossings;
}

// Sets up one session for each outcome of the conversion, checks a run that meets them all, then
// repairs what failed and checks that a second run finishes and a third does nothing.
TEST_F(SessionPassesTest, PhoneChunksBecomeWavFilesTheManifestNamesBeforeTheyGo) {
  tamsu::testing::TempDir made("tamsu-m4a");
  // Lets ffmpeg make a sine of the given pitch, length and channel count as AAC at 44.1 kHz, and
  // returns the file's bytes. Different pitches let the test tell later which source a WAV came
  // from.
  auto aac = [&](const std::string& name, int hz, int seconds, int channels) {
    const fs::path out = made.path() / name;
    EXPECT_TRUE(tamsu::testing::run_program(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         fmt::format("sine=frequency={}:sample_rate=44100:duration={}", hz, seconds), "-ac",
         std::to_string(channels), "-c:a", "aac", out.string()}));
    return testing::read_text(out);
  };
  // Writes a manifest whose chunks name the given paths, with indexes counted from 1. No audio is
  // written. Without a kind, the recording kind stays unset, which is the case the import sessions
  // need.
  auto manifest_of = [&](const std::string& id, std::optional<std::string> kind,
                         std::vector<std::string> chunks) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.meeting_id = id;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    manifest.recording_kind = std::move(kind);
    std::uint32_t index = 0;
    for (std::string& relative : chunks) {
      records::ChunkManifest chunk;
      chunk.index = ++index;
      chunk.ended_at_unix_seconds = 10;
      chunk.mic_wav_relative = std::move(relative);
      manifest.chunks.push_back(std::move(chunk));
    }
    const fs::path folder = dir() / "sessions" / id;
    EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
    return folder;
  };
  const std::string stereo = aac("stereo.m4a", 440, 3, 2);
  // The first three are to be converted. "mic.M4A" differs in case and is left as it is, and
  // "../x.m4a" points out of the session's folder, so the pass must not touch it.
  const fs::path phone = manifest_of(
      "phone", "phone_room",
      {"chunks/3/mic.m4a", "phone/0001.m4a", "phone/0002.m4a", "chunks/4/mic.M4A", "../x.m4a"});
  write_text(phone / "chunks/3/mic.m4a", stereo);
  // Sealed as the session's other files are.
  const std::string high = aac("high.m4a", 880, 2, 1);
  fs::create_directories(phone / "phone");
  // One chunk is sealed while the others lie in the clear; the pass has to read both forms.
  ASSERT_TRUE(sealfile::write_session_bytes(
      phone / "phone/0001.m4a", std::vector<std::uint8_t>(stereo.begin(), stereo.end())));
  write_text(phone / "phone/0002.m4a", high);
  write_text(phone / "chunks/4/mic.M4A", high);
  const fs::path taken = manifest_of("taken", "phone_room", {"chunks/1/mic.m4a"});
  write_text(taken / "chunks/1/mic.m4a", high);
  // One second of audio stands where the decode of two seconds would go. The lengths differ, so
  // the WAV cannot come from an earlier run, and the pass may neither overwrite it nor drop the
  // .m4a.
  write_text(taken / "chunks/1/mic.wav", tone_seconds({-20.0f}));
  const fs::path noise = manifest_of("noise", "phone_room", {"chunks/1/mic.m4a"});
  // Not an audio file at all, so the decoder has to fail on it.
  write_text(noise / "chunks/1/mic.m4a", std::string(4000, '\x5a'));
  // The pass also fills in a missing recording kind from the id: both import ids become
  // imported_file, even the one with nothing after the dash, while a kind that is already set
  // stays.
  const fs::path imported = manifest_of("tamsu-import-7", std::nullopt, {});
  const fs::path bare_import = manifest_of("tamsu-import-", std::nullopt, {});
  const fs::path kinded = manifest_of("tamsu-import-8", "x", {});
  // What a later build adds to a manifest stays in it.
  {
    auto handle = recording::load_session_manifest(phone);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      // Members unknown to the manifest's types, one on the session and one on a chunk. Rewriting
      // the manifest for the new WAV names must carry both along.
      m.extra["later_member"] = json::JsonValue(std::string("kept"));
      m.chunks.at(0).extra["later_chunk_member"] = json::JsonValue(std::string("kept"));
    }));
  }
  // A manifest sealed under a key this machine does not hold.
  sealfile::SealingState& state = sealfile::sealing_state();
  // The key that is active while the manifest is written decides how it is sealed, so a second key
  // pair is made active for this one session and then dropped. The order matters: the fixture's
  // key has to be back before the pass runs, or the other sessions would not read either.
  const sealfile::ContentKeyPair other = sealfile::new_content_key_pair();
  state.hold_content_key(other.secret.clone());
  state.set_active_content_key(other.public_key);
  const fs::path foreign = manifest_of("foreign", "phone_room", {"chunks/1/mic.m4a"});
  write_text(foreign / "chunks/1/mic.m4a", high);
  state.clear_sealing_keys();
  state.hold_content_key(sealed.content_key().secret.clone());
  state.set_active_content_key(sealed.content_key().public_key);

  log::Capture capture;
  auto failed = migrate_phone_chunks_to_wav(dir(), stop.get_token());
  ASSERT_FALSE(failed);
  // The two chunks are those of noise and taken, where the occupied WAV name counts as a failure
  // as well. The session that could not be read is foreign.
  EXPECT_EQ(failed.error().text, "2 phone chunk(s) did not decode; 1 session(s) could not be read");
  EXPECT_EQ(capture.count_containing("migration: noise chunks/1/mic.m4a does not decode: "), 1);
  EXPECT_EQ(capture.count_containing("migration: taken chunks/1/mic.m4a: chunks/1/mic.wav already "
                                     "holds other audio"),
            1);

  // Loaded from disk again, so what is checked is the saved manifest and not something held in
  // memory.
  const auto converted = recording::load_session_manifest(phone)->manifest;
  EXPECT_FALSE(converted.single_local_speaker);
  EXPECT_EQ(json::write_json_compact(converted.extra.at("later_member")), R"("kept")");
  EXPECT_EQ(json::write_json_compact(converted.chunks.at(0).extra.at("later_chunk_member")),
            R"("kept")");
  // A session whose manifest cannot be read keeps its audio untouched.
  EXPECT_TRUE(fs::exists(foreign / "chunks/1/mic.m4a"));
  std::vector<std::string> named;
  for (const auto& chunk : converted.chunks) named.push_back(chunk.mic_wav_relative);
  EXPECT_EQ(named, (std::vector<std::string>{"chunks/3/mic.wav", "phone/0001.wav", "phone/0002.wav",
                                             "chunks/4/mic.M4A", "../x.m4a"}));
  const auto samples = sealfile::read_wav_header(phone / "chunks/3/mic.wav");
  ASSERT_TRUE(samples);
  // Three seconds at 16 kHz are 48000 samples. The margin leaves room for the padding that AAC
  // coding adds at the ends.
  EXPECT_NEAR(static_cast<double>(*samples), 48000.0, 1024.0);
  for (const char* gone : {"chunks/3/mic.m4a", "phone/0001.m4a", "phone/0002.m4a"})
    EXPECT_FALSE(fs::exists(phone / gone)) << gone;
  EXPECT_TRUE(fs::exists(phone / "chunks/4/mic.M4A"));
  EXPECT_TRUE(testing::read_text(phone / "meeting.opus").starts_with("TSS1"))
      << "made from the WAVs, to play";
  for (const char* sealed_wav : {"chunks/3/mic.wav", "phone/0001.wav"})
    EXPECT_TRUE(testing::read_text(phone / sealed_wav).starts_with("TSS1")) << sealed_wav;
  // The pitches show that each WAV holds the audio of its own chunk: 440 Hz in the first gives 880
  // crossings, 880 Hz in the second gives 1760.
  EXPECT_NEAR(static_cast<double>(crossings_per_second(phone / "phone/0001.wav")), 880.0, 20.0);
  EXPECT_NEAR(static_cast<double>(crossings_per_second(phone / "phone/0002.wav")), 1760.0, 20.0);
  EXPECT_TRUE(fs::exists(taken / "chunks/1/mic.m4a"));
  // As the conversion failed, the manifest must still name the file that holds the audio.
  EXPECT_EQ(recording::load_session_manifest(taken)->manifest.chunks.at(0).mic_wav_relative,
            "chunks/1/mic.m4a");
  for (const fs::path& folder : {imported, bare_import})
    EXPECT_EQ(recording::load_session_manifest(folder)->manifest.recording_kind, "imported_file");
  EXPECT_EQ(recording::load_session_manifest(kinded)->manifest.recording_kind, "x");

  // A WAV of the decode's length found in place is taken as it is (an
  // earlier run wrote it); a second run writes nothing.
  fs::remove_all(noise);
  fs::remove_all(foreign);
  // Frees the name that blocked the conversion of taken, so its chunk can go through this time.
  fs::remove(taken / "chunks/1/mic.wav");
  const fs::path again_m4a = phone / "phone/0002.m4a";
  // Brings back the state before the third chunk was converted, the .m4a and its name in the
  // manifest, but leaves the finished WAV in place. The pass has to recognize that WAV as its own
  // result.
  write_text(again_m4a, high);
  {
    auto handle = recording::load_session_manifest(phone);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      m.chunks.at(2).mic_wav_relative = "phone/0002.m4a";
    }));
  }
  // The raw bytes on disk, taken before the run, so that a file sealed or encoded anew would show
  // as a difference.
  const std::string adopted = testing::read_text(phone / "phone/0002.wav");
  auto done = migrate_phone_chunks_to_wav(dir(), stop.get_token());
  ASSERT_TRUE(done) << done.error().text;
  // One chunk of taken and the third of phone. The other two phone chunks already name WAVs.
  EXPECT_EQ(*done, 2u);
  EXPECT_FALSE(fs::exists(taken / "chunks/1/mic.m4a"));
  EXPECT_FALSE(fs::exists(again_m4a));
  EXPECT_EQ(testing::read_text(phone / "phone/0002.wav"), adopted) << "taken, not written again";
  EXPECT_EQ(recording::load_session_manifest(phone)->manifest.chunks.at(2).mic_wav_relative,
            "phone/0002.wav");
  // The first write below the sessions folder would fail. That the run succeeds with 0 steps shows
  // that a finished library is left entirely alone.
  syncsafe::testing::WriteFaults faults(dir() / "sessions", 1);
  auto again = migrate_phone_chunks_to_wav(dir(), stop.get_token());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(faults.steps(), 0u);
}

// A WAV header declaring `frames` samples: all a sample count reads.
std::string wav_declaring(std::uint64_t frames) {
  // Two bytes a frame for 16-bit mono: 960000 frames declare 1920000 bytes. No samples follow the
  // header, which keeps a file that claims a minute of audio at a few bytes.
  const auto data = static_cast<std::uint32_t>(frames * 2);
  const auto header = sealfile::wav_header_bytes({16000, 1, 16}, data + 36, data);
  return std::string(header.begin(), header.end());
}

// A second of a 440 Hz tone as a phone records it (AAC in an .m4a).
std::string phone_tone_m4a() {
  tamsu::testing::TempDir made("tamsu-m4a");
  const fs::path m4a = made.path() / "tone.m4a";
  // A failed run of ffmpeg is reported here without ending the test; callers also assert that the
  // bytes are not empty.
  EXPECT_TRUE(tamsu::testing::run_program(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "aac", m4a.string()}));
  // The bytes are read before the temporary folder goes out of scope.
  return testing::read_text(m4a);
}

// Fails the first write of a conversion, then the second in a new session, and so on. The loop
// ends at the first n that is larger than the number of writes, so each write has been the failing
// one once.
TEST_F(SessionPassesTest, APhoneChunkConversionStoppedAtAnyWriteConverges) {
  const std::string bytes = phone_tone_m4a();
  ASSERT_FALSE(bytes.empty());
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A new session for each n, since a converted one would have nothing left to write. The
    // earlier ones stay in the profile and must not disturb the later runs.
    const std::string id = fmt::format("phone-{}", n);
    records::SessionManifest manifest = testing::finished_manifest(id);
    manifest.recording_kind = "phone_room";
    manifest.chunks.at(0).mic_wav_relative = "chunks/1/mic.m4a";
    const fs::path folder = dir() / "sessions" / id;
    ASSERT_TRUE(recording::write_initial_manifest(folder, manifest));
    write_text(folder / "chunks/1/mic.m4a", bytes);
    bool fired = false;
    {
      // Limited to this session's folder and to the block, so the repeat run below writes without
      // faults. The first run's result is ignored, because just the state it leaves matters here.
      syncsafe::testing::WriteFaults faults(folder, n);
      (void)migrate_phone_chunks_to_wav(dir(), stop.get_token());
      fired = faults.fired();
    }
    // Loads the manifest at each call, so it gives the name on disk at that moment, before and
    // after the repeat run.
    const auto named = [&] {
      return recording::load_session_manifest(folder)->manifest.chunks.at(0).mic_wav_relative;
    };
    // The rule that must hold at each interruption: as long as the manifest names the .m4a, that
    // file exists. Removing it first would leave a chunk without audio if the run ended there.
    if (!fs::exists(folder / "chunks/1/mic.m4a")) {
      EXPECT_EQ(named(), "chunks/1/mic.wav") << "the .m4a went before the manifest named its WAV";
    }
    ASSERT_TRUE(migrate_phone_chunks_to_wav(dir(), stop.get_token()));
    EXPECT_EQ(named(), "chunks/1/mic.wav");
    EXPECT_FALSE(fs::exists(folder / "chunks/1/mic.m4a"));
    EXPECT_TRUE(sealfile::read_wav_header(folder / "chunks/1/mic.wav"));
    if (!fired) break;
  }
}

// A phone session the disk refuses waits for the next run, which then
// converts it; the sessions listed after it are converted meanwhile.
TEST_F(SessionPassesTest, APhoneSessionThatCannotBeWrittenHoldsUpNoOther) {
  const std::string bytes = phone_tone_m4a();
  ASSERT_FALSE(bytes.empty());
  std::vector<fs::path> folders;
  for (const char* id : {"stuck-0", "well-0", "well-1", "well-2"}) {
    records::SessionManifest manifest = testing::finished_manifest(id);
    manifest.recording_kind = "phone_room";
    manifest.chunks.at(0).mic_wav_relative = "chunks/1/mic.m4a";
    folders.push_back(dir() / "sessions" / id);
    ASSERT_TRUE(recording::write_initial_manifest(folders.back(), manifest));
    write_text(folders.back() / "chunks/1/mic.m4a", bytes);
  }
  const auto named = [](const fs::path& folder) {
    return recording::load_session_manifest(folder)->manifest.chunks.at(0).mic_wav_relative;
  };
  std::expected<std::uint64_t, MigrationError> failed;
  {
    // No session has this exact name. It is the beginning of stuck-0, and the fault takes it as a
    // path prefix, so the three well sessions can be written normally.
    syncsafe::testing::WriteFaults faults(dir() / "sessions" / "stuck", 1);
    failed = migrate_phone_chunks_to_wav(dir(), stop.get_token());
  }
  ASSERT_FALSE(failed);
  // A refused write is counted under its own wording, apart from sessions that could not be read
  // and chunks that did not decode.
  EXPECT_EQ(failed.error().text, "1 session(s) could not be written");
  // Checks the other half of the rule as well: the stuck session still names its .m4a, so nothing
  // was lost by the refused write.
  for (const fs::path& folder : folders) {
    const bool stuck = folder.filename() == "stuck-0";
    EXPECT_EQ(named(folder), stuck ? "chunks/1/mic.m4a" : "chunks/1/mic.wav") << folder;
  }
  auto done = migrate_phone_chunks_to_wav(dir(), stop.get_token());
  ASSERT_TRUE(done) << done.error().text;
  // Just the stuck session is left to convert in this run.
  EXPECT_EQ(*done, 1u);
  for (const fs::path& folder : folders) EXPECT_EQ(named(folder), "chunks/1/mic.wav") << folder;
}

// A run killed after a manifest named its chunk's WAV and before the
// ".m4a" went: the next run takes the copy the WAV replaced away.
TEST_F(SessionPassesTest, APhoneChunkLeftBesideItsWavByAKillGoesAtTheNextRun) {
  const std::string bytes = phone_tone_m4a();
  ASSERT_FALSE(bytes.empty());
  records::SessionManifest manifest = testing::finished_manifest("phone");
  manifest.recording_kind = "phone_room";
  manifest.chunks.at(0).mic_wav_relative = "chunks/1/mic.m4a";
  const fs::path folder = dir() / "sessions" / "phone";
  ASSERT_TRUE(recording::write_initial_manifest(folder, manifest));
  write_text(folder / "chunks/1/mic.m4a", bytes);
  // A normal run first, so that the WAV and the manifest are what a real conversion leaves.
  ASSERT_TRUE(migrate_phone_chunks_to_wav(dir(), stop.get_token()));
  ASSERT_FALSE(fs::exists(folder / "chunks/1/mic.m4a"));
  // Putting the .m4a back gives the folder the state after such a kill: the manifest names the WAV
  // and the old file lies beside it.
  write_text(folder / "chunks/1/mic.m4a", bytes);
  // A chunk whose WAV does not read keeps what it has.
  write_text(folder / "chunks/2/mic.m4a", bytes);
  {
    auto handle = recording::load_session_manifest(folder);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      records::ChunkManifest second = m.chunks.at(0);
      second.index = 2;
      // Names a WAV that was never written, so for this chunk the .m4a holds the audio there is
      // and has to survive the cleanup.
      second.mic_wav_relative = "chunks/2/mic.wav";
      m.chunks.push_back(second);
    }));
  }
  // Both leftovers are compatible with success: the first is cleared away, the second is kept
  // without failing the pass.
  ASSERT_TRUE(migrate_phone_chunks_to_wav(dir(), stop.get_token()));
  EXPECT_FALSE(fs::exists(folder / "chunks/1/mic.m4a"));
  EXPECT_TRUE(sealfile::read_wav_header(folder / "chunks/1/mic.wav"));
  EXPECT_TRUE(fs::exists(folder / "chunks/2/mic.m4a"));
}

// A cut (or a new import of the phone's session) that changes the chunks of
// a converted session while the pass encodes its meeting audio: the audio of
// the chunks it had is not put in place over what the session now holds.
TEST_F(SessionPassesTest, MeetingAudioOfChunksChangedWhileItWasEncodedIsDropped) {
  const std::string bytes = phone_tone_m4a();
  ASSERT_FALSE(bytes.empty());
  records::SessionManifest manifest = testing::finished_manifest("phone");
  manifest.recording_kind = "phone_room";
  manifest.chunks.at(0).mic_wav_relative = "chunks/1/mic.m4a";
  // Two chunks are needed so that one can be taken away and still leave a valid session.
  records::ChunkManifest second = manifest.chunks.at(0);
  second.index = 2;
  second.mic_wav_relative = "chunks/2/mic.m4a";
  manifest.chunks.push_back(second);
  const fs::path folder = dir() / "sessions" / "phone";
  ASSERT_TRUE(recording::write_initial_manifest(folder, manifest));
  for (const char* chunk : {"chunks/1/mic.m4a", "chunks/2/mic.m4a"})
    write_text(folder / chunk, bytes);

  // Once the encoder's file is there, the second chunk goes from the
  // manifest, as a cut takes it away; the slowed flushes leave the time.
  std::atomic<bool> over{false};
  bool cut = false;
  std::thread cutter([&] {
    while (!over && !cut) {
      std::error_code ec;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The encoder writes to a temporary name first. Seeing that name means the list of chunks
        // has been read already and meeting.opus is not yet in place, which is the gap the test is
        // about.
        if (!name.starts_with("meeting.opus.") || !name.ends_with(".tmp")) continue;
        auto now = recording::load_session_manifest(folder);
        // A fatal failure here leaves the thread's function and not the test; the check of the cut
        // flag after the join then ends the test.
        ASSERT_TRUE(now);
        records::SessionManifest kept = now->manifest;
        kept.chunks.pop_back();
        write_text(folder / "manifest.json", *records::encode_session_manifest_pretty(kept));
        cut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::expected<std::uint64_t, MigrationError> converted;
  {
    // Each flush takes 150 milliseconds while the cutter looks about every millisecond, so the
    // temporary file lasts long enough to be seen.
    syncsafe::testing::SlowSyncs disk(folder, std::chrono::milliseconds(150));
    converted = migrate_phone_chunks_to_wav(dir(), stop.get_token());
  }
  // Set before the join: if the temporary file never appears, this is what ends the cutter's loop.
  over = true;
  cutter.join();
  ASSERT_TRUE(cut) << "the encoder's file was not seen";
  // Dropping the outdated audio is not a failure, since the chunks themselves were converted.
  ASSERT_TRUE(converted) << converted.error().text;
  EXPECT_FALSE(fs::exists(folder / "meeting.opus"))
      << "built from a chunk the session no longer has";
}

// Times are in seconds and offsets in milliseconds, counted from the creation time of 1000. A
// first chunk at 1010 keeps that origin and gets 10000. One at 1400 comes too late for it, so the
// origin moves to that chunk: it gets 0, and a second at 1700 gets 300000.
TEST(WallToAudioTest, TheSessionStartsAtItsCreationWhenTheFirstChunkFollowsSoon) {
  auto offsets = [](std::int64_t first, std::int64_t second) {
    records::SessionManifest manifest;
    manifest.created_at_unix_seconds = 1000;
    for (auto [index, start] : {std::pair{1u, first}, std::pair{2u, second}}) {
      records::ChunkManifest chunk;
      chunk.index = index;
      chunk.started_at_unix_seconds = start;
      manifest.chunks.push_back(chunk);
    }
    std::vector<std::uint64_t> out;
    const WallToAudio timeline(manifest);
    for (const auto& [index, offset] : timeline.wall()) out.push_back(offset);
    return out;
  };
  EXPECT_EQ(offsets(1010, 1400), (std::vector<std::uint64_t>{10000, 400000}));
  EXPECT_EQ(offsets(1400, 1700), (std::vector<std::uint64_t>{0, 300000}));
}

// Covers the move from wall clock times to positions in the recorded audio for speaker windows,
// chapters, summaries and chunk durations, together with a session that is not ready and a repeat
// run.
TEST_F(SessionPassesTest, SessionsMoveOntoTheAudioTimelineOnce) {
  // Each pair is a chunk's start time and its number of frames. Recorded durations are optional,
  // and a list shorter than the chunks leaves the rest without one.
  auto chunked = [&](const std::string& id,
                     std::vector<std::pair<std::int64_t, std::uint64_t>> chunks,
                     std::vector<std::optional<std::uint64_t>> durations = {}) {
    records::SessionManifest manifest = testing::finished_manifest(id);
    manifest.created_at_unix_seconds = 1000;
    manifest.chunks.clear();
    std::uint32_t index = 0;
    for (const auto& [start, frames] : chunks) {
      records::ChunkManifest chunk;
      chunk.index = ++index;
      chunk.started_at_unix_seconds = start;
      chunk.ended_at_unix_seconds = start + 1;
      chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
      if (index <= durations.size()) chunk.duration_seconds = durations[index - 1];
      manifest.chunks.push_back(chunk);
    }
    records::ClusterSampleSpans spans;
    spans.windows = {{100000, 102000}};
    // Just this session gets a speaker window, from 100 to 102 seconds on the wall clock.
    if (id == "paused") manifest.cluster_sample_spans = {spans};
    const fs::path folder = dir() / "sessions" / id;
    EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
    index = 0;
    for (const auto& [start, frames] : chunks)
      write_text(folder / fmt::format("chunks/{:04}/mic.wav", ++index), wav_declaring(frames));
    return folder;
  };
  // Two minutes of audio with a pause of 40 s between them.
  const fs::path paused = chunked("paused", {{1000, 960000}, {1100, 960000}});
  records::SessionChapters chapters;
  // Version 1 means times on the wall clock; the pass raises it to 2 once it has mapped them.
  chapters.schema_version = 1;
  chapters.session_id = "paused";
  chapters.chapters = {{"Budget", "00:01:40", std::nullopt}};
  write_text(paused / "chapters.json", records::serialize_session_chapters(chapters));
  const fs::path rounded =
      chunked("rounded", {{1000, 16008}, {1001, 24000}, {1003, 32000}, {1005, 32000}},
              {std::nullopt, std::nullopt, 3, 4});
  const fs::path running = session("running", {.finalized = false, .ended = false, .mic = "Mic A"});
  // Summaries: the same chapters at the old times follow; other chapters stay.
  auto summary_with = [](const fs::path& folder, const std::string& title, std::uint64_t at) {
    records::SessionSummary summary;
    summary.session_id = folder.filename().string();
    summary.chapters = {{title, at, std::nullopt}};
    write_text(folder / "summary.json", records::summary_to_json(summary));
  };
  // 100000 milliseconds is the same moment as the chapter's 00:01:40, which is how the pass can
  // tell that the summary repeats these chapters.
  summary_with(paused, "Budget", 100000);
  records::SessionChapters current = chapters;
  current.schema_version = 2;
  current.session_id = "rounded";
  write_text(rounded / "chapters.json", records::serialize_session_chapters(current));
  // Its title and time match no chapter of the session, so the pass has no ground for moving it
  // and must leave the file byte for byte.
  summary_with(rounded, "Other", 5000);
  const std::string other_summary = testing::read_text(rounded / "summary.json");

  auto waited = migrate_sample_true_timeline(dir(), stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text, "1 session(s) wait for their audio or their finalize (2 moved)");
  const auto moved = recording::load_session_manifest(paused)->manifest;
  EXPECT_TRUE(moved.sample_spans_on_audio_timeline);
  // 100000 and 102000 each lose the 40000 milliseconds of the pause.
  EXPECT_EQ(moved.cluster_sample_spans.at(0).windows.at(0), (records::SampleWindow{60000, 62000}));
  EXPECT_EQ(moved.chunks.at(1).audio_samples, 960000u);
  auto chapters_now = records::deserialize_session_chapters([&] {
    auto bytes = sealfile::read_session_file(paused / "chapters.json");
    return std::string(bytes->begin(), bytes->end());
  }());
  ASSERT_TRUE(chapters_now);
  EXPECT_EQ(chapters_now->schema_version, 2u);
  EXPECT_EQ(chapters_now->chapters.at(0).start_hms, "00:01:00");
  auto summary_of = [](const fs::path& folder) {
    auto bytes = sealfile::read_session_file(folder / "summary.json");
    return *records::parse_session_summary(std::string(bytes->begin(), bytes->end()));
  };
  EXPECT_EQ(summary_of(paused).chapters.at(0).start_ms, 60000u);
  EXPECT_EQ(testing::read_text(rounded / "summary.json"), other_summary);
  std::vector<std::optional<std::uint64_t>> durations;
  const auto rounded_now = recording::load_session_manifest(rounded)->manifest;
  for (const auto& chunk : rounded_now.chunks) durations.push_back(chunk.duration_seconds);
  // Missing durations are rounded from the samples: 16008 frames are 1.0005 seconds and give 1,
  // 24000 are 1.5 and give 2. Of the two chunks of exactly 2 seconds, a recorded 3 is one off and
  // stays, while a recorded 4 is two off and becomes 2.
  EXPECT_EQ(durations, (std::vector<std::optional<std::uint64_t>>{1, 2, 3, 2}));

  fs::remove_all(running);
  // As in the phone test, a fault on the first write together with a count of 0 shows that moved
  // sessions are not written again.
  syncsafe::testing::WriteFaults faults(dir() / "sessions", 1);
  auto again = migrate_sample_true_timeline(dir(), stop.get_token());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(faults.steps(), 0u);
}

// A session paused 40 s between two minutes of audio, with a speaker sample
// window and a chapter on the wall clock.
fs::path paused_session(const fs::path& profile, const std::string& id) {
  records::SessionManifest manifest = testing::finished_manifest(id);
  manifest.created_at_unix_seconds = 1000;
  manifest.chunks.clear();
  for (std::uint32_t index : {1u, 2u}) {
    records::ChunkManifest chunk;
    chunk.index = index;
    // Wall clock offsets of 0 and 100 seconds; with 60 seconds of audio in each chunk, the second
    // lies at 60 seconds on the audio timeline.
    chunk.started_at_unix_seconds = index == 1 ? 1000 : 1100;
    chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + 60;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
    manifest.chunks.push_back(chunk);
  }
  records::ClusterSampleSpans spans;
  spans.windows = {{100000, 102000}};
  manifest.cluster_sample_spans = {spans};
  const fs::path folder = profile / "sessions" / id;
  EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
  for (const char* wav : {"chunks/0001/mic.wav", "chunks/0002/mic.wav"})
    write_text(folder / wav, wav_declaring(960000));
  records::SessionChapters chapters;
  chapters.schema_version = 1;
  chapters.session_id = id;
  chapters.chapters = {{"Budget", "00:01:40", std::nullopt}};
  const std::string text = records::serialize_session_chapters(chapters);
  // Sealed, unlike the other hand-written files, because one test copies this file into another
  // session and needs it to be unreadable there.
  EXPECT_TRUE(sealfile::write_session_bytes(folder / "chapters.json",
                                            std::vector<std::uint8_t>(text.begin(), text.end())));
  return folder;
}

// Gives nothing both for a file that cannot be read and for one that does not parse. Callers that
// dereference the result at once count on the file being good.
std::optional<records::SessionChapters> chapters_of(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "chapters.json");
  if (!bytes) return std::nullopt;
  auto chapters = records::deserialize_session_chapters(std::string(bytes->begin(), bytes->end()));
  if (!chapters) return std::nullopt;
  return std::move(*chapters);
}

// A transcript edit (a speaker removed, a cut) replaces transcript.json and
// renders transcript.md again under the session mutation lock. One that
// lands while a pass renders the session is not undone by the pass's older
// Markdown.
TEST_F(SessionPassesTest, ATranscriptEditWhileAPassRendersKeepsItsMarkdown) {
  // One entry for each pass that renders transcript.md: make builds a session the pass will work
  // on, and run reports whether the pass called itself done.
  struct Case {
    std::string id;
    std::function<fs::path(const std::string&)> make;
    std::function<bool()> run;
    // Which read of the manifest is the pass's look at the speaker names,
    // made after it read the transcript and before transcript.md is written.
    std::size_t names_read;
  };
  // The number 3 is tied to how often each pass reads the manifest before it renders. A change
  // that adds or removes a read there has to adjust it, or the edit arrives at another moment.
  const Case cases[] = {
      {"regroup", [&](const std::string& id) { return session(id, {}); },
       [&] { return migrate_transcripts_regroup(dir(), stop.get_token()).has_value(); }, 3},
      {"timeline", [&](const std::string& id) { return paused_session(dir(), id); },
       [&] { return migrate_sample_true_timeline(dir(), stop.get_token()).has_value(); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path folder = c.make(c.id);
    transcript(folder / "transcript.json", "Words before the edit.");
    std::thread edit;
    std::promise<void> edited;
    std::future<void> edit_done = edited.get_future();
    bool edit_waited = false;
    {
      // At the chosen read, the callback starts the edit on its own thread and waits for it at
      // most 300 milliseconds. The limit is needed: the edit wants the mutation lock the pass is
      // holding, so an unlimited wait would block both.
      syncsafe::testing::LateEntry late(
          folder / "manifest.json",
          [&] {
            edit = std::thread([&] {
              {
                std::lock_guard mutation(recording::session_mutation_lock());
                transcript(folder / "transcript.json", "Words after the edit.");
              }
              EXPECT_TRUE(sessions::rerender_transcript_md(folder, c.id));
              edited.set_value();
            });
            // True if the edit was still blocked after the wait, which is evidence that the pass
            // held the lock while it rendered.
            edit_waited =
                edit_done.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready;
          },
          syncsafe::testing::LateEntry::At::FileRead, c.names_read);
      const bool passed = c.run();
      // Has to come before the join, because joining a thread that was never started throws.
      ASSERT_TRUE(late.fired());
      edit.join();
      EXPECT_TRUE(passed);
    }
    EXPECT_NE(markdown(folder).find("Words after the edit."), std::string::npos)
        << markdown(folder);
    EXPECT_TRUE(edit_waited) << "the edit came while the pass rendered";
    // The session goes before the next case, so that the next pass finds just its own.
    fs::remove_all(folder);
  }
}

// A cut that lands after the pass counted a session's chunk samples and
// before it locked the session: the pass does not put the counts of the
// uncut chunks back into the cut session's manifest.
TEST_F(SessionPassesTest, ACutBetweenTheTimelinesCountsAndItsLockIsNotUndone) {
  records::SessionManifest manifest = testing::finished_manifest("cut");
  // Matches the 8 kHz audio that tone_seconds writes; another rate would make ten seconds of
  // samples count as a different length.
  manifest.sample_rate = 8000;
  manifest.created_at_unix_seconds = 1000;
  manifest.chunks.clear();
  for (std::uint32_t index : {1u, 2u}) {
    records::ChunkManifest chunk;
    chunk.index = index;
    chunk.started_at_unix_seconds = index == 1 ? 1000 : 1010;
    chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + 10;
    chunk.duration_seconds = 10;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
    manifest.chunks.push_back(chunk);
  }
  const fs::path folder = dir() / "sessions" / "cut";
  ASSERT_TRUE(recording::write_initial_manifest(folder, manifest));
  // Real samples and not just a header, because the cut has to shorten the audio. Each file holds
  // 80000 frames.
  for (const char* wav : {"chunks/0001/mic.wav", "chunks/0002/mic.wav"})
    write_text(folder / wav, tone_seconds(std::vector<float>(10, -20.0f)));

  TimelineHooks hooks;
  bool cut = false;
  // Runs after the pass has counted the samples and before it takes the session's lock. The flag
  // makes the cut happen once, even if the pass comes back to the session.
  hooks.after_counts_read = [&](const fs::path& at) {
    if (cut || at != folder) return;
    cut = true;
    // Fifteen seconds kept: the second chunk ends five seconds in.
    auto done = sessions::truncate_session({folder, "cut", {}, 1}, 15'000);
    ASSERT_TRUE(done) << done.error().text;
  };
  (void)migrate_sample_true_timeline(dir(), stop.get_token(), hooks);
  ASSERT_TRUE(cut);
  // The first run's result is left open, since it may finish or put the session off; the second
  // has to finish in either case.
  ASSERT_TRUE(migrate_sample_true_timeline(dir(), stop.get_token()));
  const auto now = recording::load_session_manifest(folder)->manifest;
  ASSERT_EQ(now.chunks.size(), 2u);
  for (const records::ChunkManifest& chunk : now.chunks) {
    // The counts have to match the files as they are now: 80000 frames in the first chunk and
    // 40000 in the second, cut at five seconds. The stale count for the second would be 80000.
    EXPECT_EQ(chunk.audio_samples, sealfile::read_wav_header(folder / chunk.mic_wav_relative))
        << chunk.index;
  }
}

// Uses the same scheme as the phone conversion: one more write is let through in each round, until
// a round meets no fault. Chapters and manifest are separate files, so a run can end with one
// moved and the other not.
TEST_F(SessionPassesTest, ATimelinePassStoppedAtAnyWriteConverges) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    const fs::path folder = paused_session(dir(), fmt::format("paused-{}", n));
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(folder, n);
      auto cut = migrate_sample_true_timeline(dir(), stop.get_token());
      fired = faults.fired();
      // A pass that could not write a session is not done: it runs again.
      if (fired) {
        EXPECT_FALSE(cut) << "a pass whose write failed is recorded done";
      }
    }
    ASSERT_TRUE(migrate_sample_true_timeline(dir(), stop.get_token()));
    const auto manifest = recording::load_session_manifest(folder)->manifest;
    // The flag in the manifest and the version in the chapters record the progress of each file,
    // which is how the repeat run avoids mapping a time twice.
    EXPECT_TRUE(manifest.sample_spans_on_audio_timeline);
    EXPECT_EQ(manifest.cluster_sample_spans.at(0).windows.at(0),
              (records::SampleWindow{60000, 62000}));
    const auto chapters = chapters_of(folder);
    ASSERT_TRUE(chapters);
    EXPECT_EQ(chapters->schema_version, 2u);
    EXPECT_EQ(chapters->chapters.at(0).start_hms, "00:01:00") << "mapped once";
    if (!fired) break;
  }
}

// Runs once with unreadable chapters and once with an unreadable summary. In both cases the
// session has to stay unmoved as a whole, so that its files do not end up on different timelines.
TEST_F(SessionPassesTest, ASessionWhoseChaptersOrSummaryDoNotReadKeepsTheTimelinePassUndone) {
  // Seals the text for the session in whose folder it lies; a plain file would stay readable after
  // the copy.
  auto write_session_text = [](const fs::path& path, const std::string& text) {
    ASSERT_TRUE(
        sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
  };
  auto summary_text = [](const std::string& id) {
    records::SessionSummary summary;
    summary.session_id = id;
    summary.chapters = {{"Budget", 100000, std::nullopt}};
    return records::summary_to_json(summary);
  };
  for (const std::string name : {"chapters.json", "summary.json"}) {
    SCOPED_TRACE(name);
    // Gives copied-chapters and copied-summary, so that each round has a session of its own and
    // the one already moved does not count again.
    const std::string id = "copied-" + name.substr(0, name.find('.'));
    const fs::path elsewhere = paused_session(dir(), "elsewhere");
    const fs::path folder = paused_session(dir(), id);
    write_session_text(elsewhere / "summary.json", summary_text("elsewhere"));
    write_session_text(folder / "summary.json", summary_text(id));
    // A copy from another session: sealed under a key this one does not hold.
    fs::copy_file(elsewhere / name, folder / name, fs::copy_options::overwrite_existing);
    fs::remove_all(elsewhere);
    // Confirms that the setup works: the copied file must really be unreadable in its new place.
    ASSERT_FALSE(sealfile::read_session_file(folder / name));

    log::Capture capture;
    auto cut = migrate_sample_true_timeline(dir(), stop.get_token());
    ASSERT_FALSE(cut) << "done while its times are on the wall clock";
    EXPECT_EQ(cut.error().text, "1 session(s) could not be read");
    EXPECT_EQ(capture.count_containing((folder / name).string() + " does not read"), 1);
    // The flag is what marks a session as moved. Set too early, it would make the next run skip
    // the session and leave the unread file on the wall clock.
    EXPECT_FALSE(recording::load_session_manifest(folder)->manifest.sample_spans_on_audio_timeline);

    // Readable again: the session moves whole, its times mapped once.
    if (name == "chapters.json") {
      records::SessionChapters chapters;
      chapters.schema_version = 1;
      chapters.session_id = id;
      chapters.chapters = {{"Budget", "00:01:40", std::nullopt}};
      write_session_text(folder / name, records::serialize_session_chapters(chapters));
    } else {
      write_session_text(folder / name, summary_text(id));
    }
    auto done = migrate_sample_true_timeline(dir(), stop.get_token());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_TRUE(recording::load_session_manifest(folder)->manifest.sample_spans_on_audio_timeline);
    EXPECT_EQ(chapters_of(folder)->chapters.at(0).start_hms, "00:01:00");
    auto summary = sealfile::read_session_file(folder / "summary.json");
    ASSERT_TRUE(summary);
    // 60000 milliseconds and 00:01:00 are the same moment, so summary and chapters still agree
    // after the move.
    EXPECT_EQ(records::parse_session_summary(std::string(summary->begin(), summary->end()))
                  ->chapters.at(0)
                  .start_ms,
              60000u);
  }
}

// Three sessions: raced has its chapters replaced while they are being moved, broken has a
// manifest that does not parse, and no-rate declares a sample rate of 0. The first two wait and
// the third is moved.
TEST_F(SessionPassesTest, TheTimelinePassWaitsForChaptersChangedMeanwhileAndForAManifest) {
  const fs::path folder = paused_session(dir(), "raced");
  records::SessionChapters remade;
  remade.schema_version = 2;
  remade.session_id = "raced";
  remade.chapters = {{"Budget", "00:00:30", std::nullopt}};
  const std::string remade_text = records::serialize_session_chapters(remade);
  const fs::path broken = dir() / "sessions" / "broken";
  write_text(broken / "manifest.json", "{");
  // No sample rate: a sample a second.
  records::SessionManifest slow = testing::finished_manifest("no-rate");
  // A rate of 0 would divide by zero if it were used as it is. Treated as 1, the five declared
  // samples become five seconds.
  slow.sample_rate = 0;
  const fs::path no_rate = dir() / "sessions" / "no-rate";
  ASSERT_TRUE(recording::write_initial_manifest(no_rate, slow));
  write_text(no_rate / "chunks/0001/mic.wav", wav_declaring(5));

  log::Capture capture;
  TimelineHooks hooks;
  // Called after the pass has read the chapters and before it writes them back. Of these sessions,
  // raced is the one with a chapters file.
  hooks.after_chapters_read = [&](const fs::path& chapters) {
    // Chapters made again meanwhile, on the audio timeline already.
    ASSERT_TRUE(sealfile::write_session_bytes(
        chapters, std::vector<std::uint8_t>(remade_text.begin(), remade_text.end())));
  };
  auto waited = migrate_sample_true_timeline(dir(), stop.get_token(), hooks);
  ASSERT_FALSE(waited);
  // Waiting are raced and broken; moved is no-rate.
  EXPECT_EQ(waited.error().text, "2 session(s) wait for their audio or their finalize (1 moved)");
  EXPECT_EQ(capture.count_containing(broken.string() + " waits: its manifest does not read"), 1);
  EXPECT_EQ(capture.count_containing("raced waits: its chapters changed while they were moved"), 1);
  // The new chapters must survive: writing the mapped old ones would have put 00:01:00 here.
  EXPECT_EQ(chapters_of(folder)->chapters.at(0).start_hms, "00:00:30");
  const auto rated = recording::load_session_manifest(no_rate)->manifest.chunks.at(0);
  EXPECT_EQ(rated.audio_samples, 5u);
  EXPECT_EQ(rated.duration_seconds, 5u);

  fs::remove_all(broken);
  // Runs without the hook, so nothing changes underneath. Version 2 of the chapters tells the pass
  // that they are mapped already, and the rest of the session can be moved.
  ASSERT_TRUE(migrate_sample_true_timeline(dir(), stop.get_token()));
  EXPECT_EQ(chapters_of(folder)->chapters.at(0).start_hms, "00:00:30") << "not mapped again";
  EXPECT_TRUE(recording::load_session_manifest(folder)->manifest.sample_spans_on_audio_timeline);
}

}  // namespace
}  // namespace tamsu::migrations
