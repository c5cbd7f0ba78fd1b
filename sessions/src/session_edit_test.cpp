#include "tamsu/sessions/session_edit.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/integrity.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/transcribe/pipeline.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;
using sealfile::testing::SealedProfile;

constexpr std::uint64_t kCutMs = 450'000;
constexpr std::size_t kCutSamples = 2'400'000;

records::SessionManifest manifest_of(const fs::path& folder) {
  auto manifest = read_manifest_in_dir(folder);
  EXPECT_TRUE(manifest) << folder;
  return manifest.value_or(records::SessionManifest{});
}

std::vector<std::string> live_lines(const fs::path& folder) {
  auto lines = sealfile::read_record_lines(folder / "live_transcript.jsonl");
  EXPECT_TRUE(lines);
  return lines ? lines->lines : std::vector<std::string>{};
}

// A track holds exactly `count` samples: those of the chunk's original
// track from `from` on.
void expect_track(const fs::path& path, std::uint32_t chunk, std::size_t track, std::size_t from,
                  std::size_t count) {
  auto read = audio::read_whole_wav_samples(path);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->samples.size(), count) << path;
  for (std::size_t i : {std::size_t{0}, count / 2, count - 1})
    ASSERT_EQ(read->samples[i], track_sample(chunk, track, from + i)) << path << " at " << i;
}

// What a cut at 450 s leaves of the fixture's three 300 s chunks.
void expect_cut_at_450(const fs::path& folder) {
  const records::SessionManifest manifest = manifest_of(folder);
  ASSERT_EQ(manifest.chunks.size(), 2u);
  const records::ChunkManifest& straddled = manifest.chunks[1];
  EXPECT_EQ(straddled.mic_samples, kCutSamples);
  EXPECT_EQ(straddled.system_samples, kCutSamples);
  EXPECT_EQ(straddled.duration_seconds, 150u);
  EXPECT_EQ(straddled.ended_at_unix_seconds, straddled.started_at_unix_seconds + 150);
  for (std::size_t t = 0; t < 4; ++t)
    expect_track(folder / "chunks/0002" / kFourTracks[t], 2, t, 0, kCutSamples);
  EXPECT_FALSE(fs::exists(folder / "chunks/0003"));
  ASSERT_EQ(manifest.recording_segments.size(), 1u);
  EXPECT_EQ(manifest.recording_segments[0].last_chunk_index, 2u);
  EXPECT_EQ(manifest.recording_segments[0].stopped_at_unix_seconds,
            straddled.ended_at_unix_seconds);

  for (const char* name : {"transcript.json", "transcript.dedup.json"}) {
    const records::SessionTranscript transcript = read_transcript_file(folder / name);
    ASSERT_EQ(transcript.chunks.size(), 2u) << name;
    const auto& segments = transcript.chunks[1].tracks.at(0).segments;
    ASSERT_EQ(segments.size(), 2u) << "the segment starting at the cut goes";
    EXPECT_EQ(segments[1].text, "before cut");
    EXPECT_EQ(segments[1].end_ms, 150'000u);
  }
  EXPECT_EQ(live_lines(folder),
            (std::vector<std::string>{R"({"start_ms":100000,"text":"early"})",
                                      R"({"start_ms":449999,"text":"just before"})", "not json",
                                      R"({"start_ms":460000.5})"}));
  auto telemetry = sealfile::read_record_lines(folder / "telemetry.jsonl");
  ASSERT_TRUE(telemetry);
  ASSERT_EQ(telemetry->lines.size(), 2u);
  EXPECT_NE(telemetry->lines[1].find("early"), std::string::npos);
  EXPECT_EQ(telemetry->lines[1].find("late"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
  EXPECT_TRUE(fs::exists(folder / "transcript.md")) << "rendered again";
}

void flip_byte(const fs::path& path, std::size_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  char byte = 0;
  file.read(&byte, 1);
  file.seekp(static_cast<std::streamoff>(at));
  byte = static_cast<char>(byte ^ 0x40);
  file.write(&byte, 1);
}

// Refusals change no byte; then the cut itself, plain and sealed.
TEST(TruncateSession, AtFourHundredFiftySecondsPlainAndSealed) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::optional<SealedProfile> profile;
    std::optional<tamsu::testing::TempDir> plain;
    fs::path folder;
    if (sealed) {
      profile.emplace();
      folder = profile->session("tamsu-1");
    } else {
      plain.emplace();
      // Outside every "sessions" folder: nothing is sealed.
      folder = plain->path() / "tamsu-1";
    }
    write_recorded_session(folder, "tamsu-1");
    const auto before = folder_bytes(folder);
    const SessionEdit edit{folder, "tamsu-1", {}};

    auto at_last_start = truncate_session(edit, 600'000);
    ASSERT_FALSE(at_last_start);
    EXPECT_EQ(at_last_start.error(),
              SessionError::of(SessionError::Kind::Config, "Nothing recorded after that point"));
    if (sealed) {
      const fs::path system = folder / "chunks/0002/system.wav";
      flip_byte(system, fs::file_size(system) / 2);
      auto damaged = truncate_session(edit, kCutMs);
      flip_byte(system, fs::file_size(system) / 2);
      ASSERT_FALSE(damaged);
      EXPECT_EQ(damaged.error().kind, SessionError::Kind::Io);
      EXPECT_TRUE(damaged.error().text.starts_with("read " + system.string() + ": "))
          << damaged.error().text;
    }
    EXPECT_EQ(folder_bytes(folder), before) << "a refused cut changes nothing";

    auto cut = truncate_session(edit, kCutMs);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(*cut, (TruncateResult{1, 2, 450, {}}));
    EXPECT_EQ(truncate_result_json(*cut),
              R"({"chunks_removed":1,"chunks_kept":2,"duration_seconds":450,"untrimmed_logs":[]})");
    expect_cut_at_450(folder);
  }
}

TEST(TruncateSession, AnUnopenableLiveTranscriptIsKeptWholeAndNamed) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  // Sealed under another session's key: no key of this folder opens it.
  const fs::path other = profile.session("tamsu-2");
  append_lines(other / "live_transcript.jsonl", {R"({"start_ms":0})"});
  fs::copy_file(other / "live_transcript.jsonl", folder / "live_transcript.jsonl",
                fs::copy_options::overwrite_existing);
  auto cut = truncate_session({folder, "tamsu-1", {}}, 2500);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(cut->untrimmed_logs, std::vector<std::string>{"live_transcript.jsonl"});
  EXPECT_EQ(manifest_of(folder).chunks.size(), 2u);
}

TEST(TruncateSession, AFinalizedSessionGetsItsMeetingAudioBack) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  write_bytes(folder / "meeting.opus", "old");
  ASSERT_TRUE(truncate_session({folder, "tamsu-1", {}}, 3000));
  EXPECT_FALSE(fs::exists(folder / "meeting.opus"));
  EXPECT_EQ(rebuild_derived_after_edit({}, folder, "tamsu-1"), 1u);
  EXPECT_GT(fs::file_size(folder / "meeting.opus"), 100u);
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
}

// A folder of sessions, in a sealed profile or outside any (plain).
struct SessionsFolder {
  explicit SessionsFolder(bool sealed) {
    if (sealed) {
      profile.emplace();
      path = profile->root() / "sessions";
    } else {
      plain.emplace();
      path = plain->path();
    }
  }
  std::optional<SealedProfile> profile;
  std::optional<tamsu::testing::TempDir> plain;
  fs::path path;
};

// A meeting audio whose loudness tells the time: a tone that steps up every
// 10 s, so a piece of it shows where it was cut from.
constexpr std::int64_t kStepSeconds = 10;
double step_level(std::int64_t step) { return 1000.0 * static_cast<double>(step + 1); }

void write_stepped_meeting_audio(const fs::path& folder, std::int64_t seconds) {
  std::vector<std::int16_t> samples;
  for (std::int64_t i = 0; i < seconds * 16000; ++i) {
    const double level = step_level(i / (16000 * kStepSeconds));
    const auto value = static_cast<std::int16_t>(
        level * std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
    samples.push_back(value);
    samples.push_back(value);
  }
  const fs::path temp = folder / "meeting.opus.fixture.tmp";
  ASSERT_TRUE(recording::encode_ogg_opus(samples, 2, 16000, 32, temp, folder / "meeting.opus"));
  fs::rename(temp, folder / "meeting.opus");
}

// The meeting audio lasts `seconds` and is, second by second, the stepped
// tone from `from_seconds` on.
void expect_meeting_audio(const fs::path& folder, std::int64_t from_seconds, std::int64_t seconds) {
  auto decoded = recording::decode_meeting_opus(folder / "meeting.opus");
  ASSERT_TRUE(decoded) << folder << ": " << decoded.error().to_string();
  const double played = static_cast<double>(decoded->samples.size()) / 2 / 16000;
  EXPECT_NEAR(played, static_cast<double>(seconds), 0.05) << folder;
  for (std::int64_t second = 0; second + 1 < seconds; ++second) {
    const std::int64_t was = from_seconds + second;
    // Away from the steps, where a tenth of a second of either side blurs.
    if (was % kStepSeconds == 0 || was % kStepSeconds == kStepSeconds - 1) continue;
    double energy = 0;
    for (std::int64_t i = second * 16000; i < (second + 1) * 16000; ++i) {
      const double v = decoded->samples[static_cast<std::size_t>(2 * i)];
      energy += v * v;
    }
    const double level = std::sqrt(energy / 16000) * std::sqrt(2.0);
    EXPECT_NEAR(level, step_level(was / kStepSeconds), 250.0) << folder << " at " << second << " s";
  }
}

// "Delete raw audio" leaves only the meeting audio: every cut of such a
// session cuts that audio, each side keeping its part; one that cannot be
// read refuses before anything changes.
TEST(SessionEdits, ACutAfterTheRawAudioWasDeletedCutsTheMeetingAudio) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const SessionsFolder sessions(sealed);
    const fs::path& root = sessions.path;
    const fs::path folder = root / "tamsu-1";
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 20});
    write_stepped_meeting_audio(folder, 60);
    fs::remove_all(folder / "chunks");
    fs::create_directories(folder / "chunks");

    const fs::path opus = folder / "meeting.opus";
    const std::string good = folder_bytes(folder).at("meeting.opus");
    std::ofstream(opus, std::ios::binary | std::ios::trunc) << good.substr(0, 200);
    const auto damaged = folder_bytes(folder);
    for (const bool split : {false, true}) {
      auto refused = split ? split_session({folder, "tamsu-1", {}}, 20'000).error()
                           : truncate_session({folder, "tamsu-1", {}}, 30'000).error();
      EXPECT_EQ(refused.kind, SessionError::Kind::Config);
      EXPECT_TRUE(refused.text.starts_with(kMeetingAudioUnreadable)) << refused.text;
      EXPECT_EQ(folder_bytes(folder), damaged);
      EXPECT_EQ(*list_session_dirs(root), std::vector<fs::path>{folder});
    }
    std::ofstream(opus, std::ios::binary | std::ios::trunc) << good;

    auto cut = truncate_session({folder, "tamsu-1", {}}, 30'000);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->duration_seconds, 30u);
    expect_meeting_audio(folder, 0, 30);
    EXPECT_EQ(rebuild_derived_after_edit({}, folder, "tamsu-1"), 0u) << "nothing to rebuild from";

    auto split = split_session({folder, "tamsu-1", {}}, 15'000);
    ASSERT_TRUE(split) << split.error().text;
    expect_meeting_audio(folder, 0, 15);
    const fs::path added = root / split->new_session_id;
    expect_meeting_audio(added, 15, 15);
    EXPECT_EQ(manifest_of(added).chunks.size(), 2u);

    // Inside the new session's second chunk, whose folder went with the
    // raw audio.
    auto again = split_session({added, split->new_session_id, {}}, 8'000);
    ASSERT_TRUE(again) << again.error().text;
    expect_meeting_audio(added, 15, 8);
    expect_meeting_audio(root / again->new_session_id, 23, 7);
  }
}

// The new session and the source both as they should be.
TEST(SplitSession, AtFourHundredFiftySecondsSealed) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  const auto source = write_recorded_session(folder, "tamsu-1");
  auto split = split_session({folder, "tamsu-1", {}}, kCutMs);
  ASSERT_TRUE(split) << split.error().text;
  const std::string new_id = fmt::format("tamsu-{}", 1'700'000'000 + 300 + 150);
  EXPECT_EQ(*split, (SplitResult{new_id, 2, 2, {}}));
  expect_cut_at_450(folder);

  const fs::path added = profile.root() / "sessions" / new_id;
  const records::SessionManifest manifest = manifest_of(added);
  EXPECT_EQ(manifest.session_id, new_id);
  EXPECT_EQ(manifest.title, "Split recording");
  EXPECT_TRUE(manifest.tag_ids.empty());
  EXPECT_NE(manifest.meeting_id, source.meeting_id);
  EXPECT_EQ(manifest.meeting_id.size(), 36u);
  ASSERT_EQ(manifest.recording_segments.size(), 1u);
  EXPECT_EQ(manifest.recording_segments[0].first_chunk_index, 2u);
  EXPECT_EQ(manifest.recording_segments[0].last_chunk_index, 3u);
  ASSERT_EQ(manifest.chunks.size(), 2u);
  EXPECT_EQ(manifest.chunks[0].mic_samples, kCutSamples);
  EXPECT_EQ(manifest.chunks[0].duration_seconds, 150u);
  EXPECT_EQ(manifest.created_at_unix_seconds, 1'700'000'450);
  for (std::size_t t = 0; t < 4; ++t) {
    expect_track(added / "chunks/0002" / kFourTracks[t], 2, t, kCutSamples, kCutSamples);
    expect_track(added / "chunks/0003" / kFourTracks[t], 3, t, 0, 2 * kCutSamples);
  }
  // Re-sealed: the moved chunk opens under the new session's key only.
  EXPECT_NE(folder_bytes(added)["key.json"], folder_bytes(folder)["key.json"]);
  fs::create_directories(folder / "chunks/0003");
  fs::copy_file(added / "chunks/0003/system.wav", folder / "chunks/0003/system.wav");
  EXPECT_FALSE(audio::read_wav_samples(folder / "chunks/0003/system.wav"));
  fs::remove_all(folder / "chunks/0003");

  const records::SessionTranscript transcript = read_transcript_file(added / "transcript.json");
  EXPECT_EQ(transcript.session_id, new_id);
  ASSERT_EQ(transcript.chunks.size(), 2u);
  const auto& tail = transcript.chunks[0].tracks.at(0).segments;
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].text, "after") << "the straddling segment's later words";
  EXPECT_EQ(tail[0].start_ms, 2000u);
  EXPECT_EQ(tail[0].end_ms, 8000u);
  EXPECT_EQ(tail[0].speaker_id, 7u);
  EXPECT_EQ(tail[1].text, "at the cut");
  EXPECT_EQ(tail[1].start_ms, 0u);
  EXPECT_TRUE(fs::exists(added / "transcript.md"));
  EXPECT_FALSE(fs::exists(added / "live_transcript.jsonl"));
}

TEST(SplitSession, TwoSplitsInOneSecondTakeTheNextNumber) {
  tamsu::testing::TempDir dir;
  std::vector<std::string> ids;
  for (const char* id : {"tamsu-1", "tamsu-2"}) {
    const fs::path folder = dir.path() / id;
    write_recorded_session(folder, id, {.chunks = 2, .seconds = 2});
    auto split = split_session({folder, id, {}}, 3000);
    ASSERT_TRUE(split) << split.error().text;
    ids.push_back(split->new_session_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"tamsu-1700000003", "tamsu-1700000004"}));
}

// Every write or rename before the source is committed fails in turn:
// the source stays byte for byte and no new folder is left.
TEST(SplitSession, AFailureBeforeTheCommitTakesEverythingBack) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  const auto before = folder_bytes(folder);
  const fs::path root = profile.root() / "sessions";
  bool reseal_failed = false;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
    auto split = split_session({folder, "tamsu-1", {}}, 3000);
    const auto failed = faults->failed_path();
    const bool fired = faults->fired();
    faults.reset();
    ASSERT_TRUE(fired) << "the commit comes before the last step";
    if (manifest_of(folder).chunks.size() == 2) break;  // committed
    ASSERT_FALSE(split);
    reseal_failed =
        reseal_failed ||
        (failed && failed->string().find("tamsu-1700000003/chunks/0003") != std::string::npos);
    EXPECT_EQ(folder_bytes(folder), before);
    EXPECT_EQ(*list_session_dirs(root), std::vector<fs::path>{folder});
    EXPECT_FALSE(fs::exists(root / "tamsu-1700000003"));
  }
  EXPECT_TRUE(reseal_failed) << "chunk 3's re-seal was among the failed steps";
}

// Plain chunk folders move by a rename, so stopping the split after one
// moved must rename it back; when that fails too (every step from the
// fault on fails, as after a crash) the new folder still holds the chunk's
// only audio and stays, and the error says so. No track is ever lost.
TEST(SplitSession, AStoppedSplitNeverRemovesMovedAudio) {
  tamsu::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = root / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  const auto before = folder_bytes(folder);
  const fs::path added = root / "tamsu-1700000003";
  bool kept_apart = false;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
    auto split = split_session({folder, "tamsu-1", {}}, 3000);
    const bool fired = faults->fired();
    faults.reset();
    ASSERT_TRUE(fired);
    if (manifest_of(folder).chunks.size() == 2) break;  // committed
    ASSERT_FALSE(split);
    if (fs::exists(folder / "chunks/0003")) {
      EXPECT_EQ(folder_bytes(folder), before);
      EXPECT_FALSE(fs::exists(added));
      continue;
    }
    kept_apart = true;
    EXPECT_NE(split.error().text.find("could not be moved back and is kept in the new session "
                                      "tamsu-1700000003"),
              std::string::npos)
        << split.error().text;
    const auto moved = folder_bytes(added);
    for (const char* track : kFourTracks)
      EXPECT_EQ(moved.at(std::string("chunks/0003/") + track),
                before.at(std::string("chunks/0003/") + track));
    EXPECT_EQ(manifest_of(added).chunks.back().index, 3u) << "a session naming what it holds";
    fs::rename(added / "chunks/0003", folder / "chunks/0003");
    fs::remove_all(added);
    EXPECT_EQ(folder_bytes(folder), before);
  }
  EXPECT_TRUE(kept_apart) << "some step failed after chunk 3 had moved";
}

// The tails are renamed into the new session's chunk folder; that folder is
// flushed before the source is committed, so a power loss cannot take them
// back from under a source that no longer has them.
TEST(SplitSession, TheTailsAreOnTheDiskBeforeTheSourceIsCut) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const SessionsFolder sessions(sealed);
    const fs::path& root = sessions.path;
    const fs::path folder = root / "tamsu-1";
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
    syncsafe::testing::WriteFaults watch(root, std::numeric_limits<std::size_t>::max());
    auto split = split_session({folder, "tamsu-1", {}}, 3000);
    ASSERT_TRUE(split) << split.error().text;
    const fs::path added = root / split->new_session_id;
    ASSERT_TRUE(fs::exists(added / "chunks/0002/mic.wav"));
    for (const fs::path& renamed : watch.unflushed_renames())
      EXPECT_FALSE(renamed.native().starts_with(added.native())) << renamed;
  }
}

// Every file's plaintext below the folder; the manifest without its
// random meeting id, and no key.json (each split makes a key of its own).
std::map<std::string, std::string> plaintexts(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == "key.json") continue;
    const std::string name = fs::relative(entry.path(), folder).string();
    if (name == "manifest.json") {
      records::SessionManifest manifest = manifest_of(folder);
      manifest.meeting_id.clear();
      out[name] = records::encode_session_manifest_pretty(manifest).value_or("");
      continue;
    }
    auto bytes = sealfile::read_session_file(entry.path());
    EXPECT_TRUE(bytes) << name;
    out[name] = bytes ? std::string(syncsafe::as_text(*bytes)) : std::string();
  }
  return out;
}

// The moved chunks re-sealed on one thread or on several: the same
// sessions, file for file.
TEST(SplitSession, ReSealingOnSeveralThreadsGivesWhatOneGives) {
  SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  std::vector<std::map<std::string, std::string>> results;
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    const fs::path folder = profile.session("tamsu-1");
    write_recorded_session(folder, "tamsu-1", {.chunks = 5, .seconds = 2});
    auto split = split_session({folder, "tamsu-1", {}, workers}, 3000);
    ASSERT_TRUE(split) << split.error().text;
    EXPECT_EQ(split->chunks_moved, 4u);
    auto both = plaintexts(root / split->new_session_id);
    for (auto& [name, text] : plaintexts(folder)) both["source/" + name] = std::move(text);
    results.push_back(std::move(both));
    fs::remove_all(folder);
    fs::remove_all(root / split->new_session_id);
    sealfile::sealing_state().forget_session_key(folder);
    sealfile::sealing_state().forget_session_key(root / split->new_session_id);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_TRUE(results[1].contains("chunks/0005/mic_dn.wav"));
}

// The files, by session and name, that one state holds and the other does
// not, or holds otherwise.
std::vector<std::string> differing(
    const std::map<std::string, std::map<std::string, std::string>>& a,
    const std::map<std::string, std::map<std::string, std::string>>& b) {
  std::set<std::string> names;
  std::map<std::string, std::string> flat_a;
  std::map<std::string, std::string> flat_b;
  for (const auto& [session, files] : a)
    for (const auto& [name, text] : files) flat_a[session + "/" + name] = text;
  for (const auto& [session, files] : b)
    for (const auto& [name, text] : files) flat_b[session + "/" + name] = text;
  for (const auto& [name, text] : flat_a) names.insert(name);
  for (const auto& [name, text] : flat_b) names.insert(name);
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (!flat_a.contains(name) || !flat_b.contains(name) || flat_a[name] != flat_b[name])
      out.push_back(name);
  return out;
}

// Every write and rename of a cut fails in turn from some step on, as a
// crash there would stop them; then the session is opened again (the
// interrupted cut finished or dropped). Each time the sessions folder is as
// before the cut or as after it, file for file, and never between; from the
// commit on the cut itself reports what it could not finish.
TEST(SessionEdits, ACutStoppedAtAnyStepIsBeforeOrAfterOnceOpenedAgain) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  const fs::path root = folder.parent_path();
  auto fresh = [&] {
    for (const fs::path& session : list_session_dirs(root).value_or(std::vector<fs::path>{})) {
      fs::remove_all(session);
      sealfile::sealing_state().forget_session_key(session);
    }
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  };
  // Each session of the folder by id, its files' plaintexts.
  auto state = [&] {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const fs::path& session : list_session_dirs(root).value_or(std::vector<fs::path>{}))
      out[session.filename().string()] = plaintexts(session);
    return out;
  };
  struct Cut {
    const char* name;
    std::function<bool()> run;
  };
  const std::vector<Cut> cuts = {
      {"truncate inside a chunk",
       [&] {
         return truncate_session({folder, "tamsu-1", {}}, 3000).has_value();
       }},
      {"truncate on a chunk's start",
       [&] {
         return truncate_session({folder, "tamsu-1", {}}, 2000).has_value();
       }},
      {"split inside a chunk",
       [&] {
         return split_session({folder, "tamsu-1", {}}, 3000).has_value();
       }},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    fresh();
    const auto before = state();
    ASSERT_TRUE(cut.run());
    const auto after = state();
    ASSERT_NE(before, after);
    std::size_t stopped_after_commit = 0;
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      fresh();
      std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
      const bool done = cut.run();
      const bool fired = faults->fired();
      faults.reset();
      if (!fired) {
        ASSERT_TRUE(done);
        break;
      }
      const bool committed = fs::exists(folder / kPendingCutFile);
      if (committed) ++stopped_after_commit;
      auto opened = finish_interrupted_cut(folder);
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_EQ(*opened, committed) << "only a cut that stopped after its commit left a record";
      EXPECT_FALSE(fs::exists(folder / kPendingCutFile));
      const auto now = state();
      if (committed || now != before) {
        EXPECT_EQ(differing(now, after), std::vector<std::string>{})
            << "neither as before the cut nor as after it (done: " << done << ")";
      }
    }
    EXPECT_GT(stopped_after_commit, 2u) << "steps after the commit were stopped too";
  }

  // The program's own next open: the sweep after the vault opens finishes
  // such a cut before it looks for what is missing.
  fresh();
  for (std::size_t n = 1; !fs::exists(folder / kPendingCutFile); ++n) {
    ASSERT_LT(n, 100u);
    fresh();
    syncsafe::testing::WriteFaults faults(root, n);
    auto cut = truncate_session({folder, "tamsu-1", {}}, 3000);
    if (!faults.fired()) FAIL() << "no step after the commit";
    if (fs::exists(folder / kPendingCutFile)) {
      ASSERT_FALSE(cut);
      EXPECT_TRUE(cut.error().text.starts_with(kCutLeftUnfinished)) << cut.error().text;
    }
  }
  const std::atomic<bool> stop{false};
  (void)repair_session_integrity({}, root, {}, stop);
  EXPECT_FALSE(fs::exists(folder / kPendingCutFile));
  EXPECT_EQ(read_transcript_file(folder / "transcript.json").chunks.size(), 2u);
  expect_track(folder / "chunks/0002/mic.wav", 2, 0, 0, 16000);
}

// What the library's search and its questions read of a session (its
// Markdown transcript, else its notes; its summary; the question index)
// never holds what a cut removed: not once the cut is done, nor while a cut
// stopped after its commit waits to be finished at the next open. What was
// kept is read again once it is finished.
TEST(SessionEdits, NoTextACutRemovedIsLeftWhereTheSearchReads) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  const fs::path root = folder.parent_path();
  constexpr std::string_view kRemoved = "Chunk 3 opens";
  // Derived from the whole session, each naming what the cut removes.
  const std::vector<std::string_view> derived = {"summary.json", "summary.md", "chapters.json",
                                                 "chunks.json", "embeddings.bin"};
  const auto fresh = [&] {
    for (const fs::path& session : list_session_dirs(root).value_or(std::vector<fs::path>{})) {
      fs::remove_all(session);
      sealfile::sealing_state().forget_session_key(session);
    }
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
    ASSERT_TRUE(rerender_transcript_md(folder, "tamsu-1"));
    for (std::string_view name : derived)
      write_bytes(folder / name, fmt::format(R"({{"tldr":"{}"}})", kRemoved));
  };
  const auto transcript_text = [&] {
    auto text = read_transcript_or_notes(folder);
    EXPECT_TRUE(text) << text.error().display();
    return text && *text ? **text : std::string();
  };
  const auto expect_nothing_removed = [&](std::string_view when) {
    EXPECT_EQ(transcript_text().find(kRemoved), std::string::npos) << when;
    for (std::string_view name : derived)
      EXPECT_FALSE(fs::exists(folder / name)) << name << " " << when;
  };
  struct Cut {
    const char* name;
    std::function<bool()> run;
  };
  const Cut cuts[] = {
      {"truncate",
       [&] {
         return truncate_session({folder, "tamsu-1", {}}, 3000).has_value();
       }},
      {"split",
       [&] {
         return split_session({folder, "tamsu-1", {}}, 3000).has_value();
       }},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    std::size_t stopped_after_commit = 0;
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      fresh();
      ASSERT_NE(transcript_text().find(kRemoved), std::string::npos);
      std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, root, n);
      const bool done = cut.run();
      const bool fired = faults->fired();
      faults.reset();
      if (!fired) {
        ASSERT_TRUE(done);
        expect_nothing_removed("once done");
        EXPECT_NE(transcript_text().find("Chunk 1 opens"), std::string::npos);
        break;
      }
      if (!fs::exists(folder / kPendingCutFile)) continue;  // not committed: as before
      ++stopped_after_commit;
      expect_nothing_removed("before it is finished");
      ASSERT_TRUE(finish_interrupted_cut(folder));
      expect_nothing_removed("once finished");
      EXPECT_NE(transcript_text().find("Chunk 1 opens"), std::string::npos);
    }
    EXPECT_GT(stopped_after_commit, 0u);
  }
}

// One sealed track of the last chunk cannot be read while the other
// workers copy theirs: the split fails naming that chunk, and the source
// and the sessions folder are as they were.
TEST(SplitSession, OneFailingCopyAmongManyTakesEverythingBack) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 5, .seconds = 2});
  const fs::path damaged = folder / "chunks/0005/mic_dn.wav";
  flip_byte(damaged, fs::file_size(damaged) / 2);
  const auto before = folder_bytes(folder);
  auto split = split_session({folder, "tamsu-1", {}, 4}, 3000);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind, SessionError::Kind::Io);
  EXPECT_TRUE(split.error().text.starts_with("move " + (folder / "chunks/0005").string()))
      << split.error().text;
  EXPECT_EQ(folder_bytes(folder), before);
  EXPECT_EQ(*list_session_dirs(profile.root() / "sessions"), std::vector<fs::path>{folder});
}

// A transcription pass over `folder` whose engine, once entered, holds it
// until `release`.
struct HeldTranscription {
  explicit HeldTranscription(const fs::path& folder)
      : engine(1,
               [this](std::span<const float> samples) {
                 inside = true;
                 while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 return std::expected<std::vector<records::Segment>, providers_local::EngineError>(
                     tamsu::testing::FakeBatchEngine::heard(samples.size()));
               }),
        context{folder} {
    context.select_engine = [this](const auto&, const auto&) {
      return std::expected<transcribe::EngineHandle, transcribe::TranscribeError>(
          transcribe::EngineHandle(std::shared_ptr<const providers_local::BatchEngine>(), &engine));
    };
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  tamsu::testing::FakeBatchEngine engine;
  transcribe::PipelineContext context;
};

// Each of the three: nothing is read or changed.
TEST(SessionEdits, ABusySessionIsRefused) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  const auto before = folder_bytes(folder);
  const SessionError busy = SessionError::of(SessionError::Kind::Busy, "tamsu-1");
  const SessionEdit recording{folder, "tamsu-1",
                              [](std::string_view id) { return id == "tamsu-1"; }};
  EXPECT_EQ(truncate_session(recording, 3000).error(), busy);
  EXPECT_EQ(split_session(recording, 3000).error(), busy);

  // A transcription held inside its engine.
  HeldTranscription held_pass(folder);
  std::atomic<bool>& inside = held_pass.inside;
  std::atomic<bool>& release = held_pass.release;
  transcribe::PipelineContext& context = held_pass.context;
  std::thread pass([&] { (void)transcribe::run_transcribe_pipeline({"tamsu-1"}, context, {}); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto held = folder_bytes(folder);
  const SessionEdit idle{folder, "tamsu-1", {}};
  EXPECT_EQ(truncate_session(idle, 3000).error(), busy);
  EXPECT_EQ(split_session(idle, 3000).error(), busy);
  EXPECT_EQ(folder_bytes(folder), held);
  release = true;
  pass.join();
  EXPECT_TRUE(truncate_session(idle, 3000)) << "free again once the pass ends";
  (void)before;
}

// A transcription asked for while a cut is under way (past its busy test,
// held at its record's write) waits for the cut, then transcribes what the
// cut left: never the chunks it removed.
TEST(SessionEdits, ATranscriptionStartedDuringACutWaitsForIt) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  syncsafe::testing::AppendFaults disk(folder, {std::string(kPendingCutFile)});
  disk.hold_whole_files(true);
  disk.stall_for(std::chrono::seconds(30));
  std::optional<Result<TruncateResult>> cut;
  std::thread cutting([&] { cut = truncate_session({folder, "tamsu-1", {}}, 3000); });
  ASSERT_TRUE(disk.wait_for_stalled_write(std::chrono::seconds(10)));

  HeldTranscription held_pass(folder);
  std::atomic<bool>& inside = held_pass.inside;
  std::atomic<bool>& release = held_pass.release;
  transcribe::PipelineContext& context = held_pass.context;
  std::optional<std::expected<std::uint64_t, transcribe::TranscribeError>> ran;
  std::thread pass([&] { ran = transcribe::run_transcribe_pipeline({"tamsu-1"}, context, {}); });
  // Long enough for a pass that did not wait to reach its engine.
  for (int i = 0; i < 500 && !inside; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(inside) << "the pass read the session while it was being cut";
  disk.release();
  cutting.join();
  release = true;
  pass.join();
  ASSERT_TRUE(cut && *cut) << (cut ? cut->error().text : "");
  ASSERT_TRUE(ran && *ran) << (ran && !*ran ? ran->error().text : "");
  const records::SessionTranscript transcript = read_transcript_file(folder / "transcript.json");
  ASSERT_EQ(transcript.chunks.size(), 2u);
  EXPECT_EQ(transcript.chunks[1].chunk_index, 2u);
}

// transcript.md rendered again (after a speaker's rename, say) while a cut
// is under way: a render that read the transcript before the cut and is
// held at its write must not put back, after the cut, what the cut removed.
TEST(SessionEdits, ATranscriptRenderedDuringACutKeepsOutWhatItRemoved) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  syncsafe::testing::AppendFaults disk(folder, {"transcript.md"});
  disk.hold_whole_files(true);
  disk.stall_for(std::chrono::seconds(30));
  std::optional<Result<void>> rendered;
  std::thread rendering([&] { rendered = rerender_transcript_md(folder, "tamsu-1"); });
  ASSERT_TRUE(disk.wait_for_stalled_write(std::chrono::seconds(10)));
  // Only that render is held: the cut's own goes through.
  disk.hold_whole_files(false);
  std::atomic<bool> cut_ended{false};
  std::optional<Result<TruncateResult>> cut;
  std::thread cutting([&] {
    cut = truncate_session({folder, "tamsu-1", {}}, 3000);
    cut_ended = true;
  });
  // Long enough for a cut that did not wait to end.
  for (int i = 0; i < 500 && !cut_ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  disk.release();
  rendering.join();
  cutting.join();
  ASSERT_TRUE(rendered && *rendered) << (rendered ? rendered->error().text : "");
  ASSERT_TRUE(cut && *cut) << (cut ? cut->error().text : "");
  std::ifstream file(folder / "transcript.md", std::ios::binary);
  const std::string markdown((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(markdown.find("Chunk 1 opens"), std::string::npos) << markdown;
  EXPECT_EQ(markdown.find("Chunk 3 opens"), std::string::npos) << markdown;
}

// The deletion waits for the split's lock, then takes the source; the new
// session stays whole.
TEST(SessionEdits, ADeletionDuringASplitWaitsForIt) {
  tamsu::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = root / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  std::thread deletion;
  std::atomic<bool> deleted_before_split_ended{false};
  const SessionEdit edit{
      folder, "tamsu-1", [&](std::string_view) {
        deletion = std::thread([&] {
          auto lifecycle = lock_session_lifecycle();
          // Once the split lets the lock go, the source
          // keeps only what came before the cut.
          deleted_before_split_ended =
              read_manifest_in_dir(folder).value_or(records::SessionManifest{}).chunks.size() != 2;
          EXPECT_TRUE(remove_session_dir(root, folder));
        });
        return false;
      }};
  auto split = split_session(edit, 3000);
  deletion.join();
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_FALSE(deleted_before_split_ended);
  EXPECT_FALSE(fs::exists(folder));
  const fs::path added = root / split->new_session_id;
  EXPECT_EQ(manifest_of(added).chunks.size(), 2u);
  expect_track(added / "chunks/0003/mic.wav", 3, 0, 0, 32000);
  expect_track(added / "chunks/0002/mic.wav", 2, 0, 16000, 16000);
}

// A scripted engine held after the first of three chunks while the session
// is deleted as delete_session does it: the pass ends SessionNotFound and
// writes nothing back.
TEST(SessionEdits, ADeletionDuringATranscriptionStaysDeleted) {
  SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  tamsu::testing::FakeBatchEngine engine(1, [&](std::span<const float> samples) {
    if (++calls == 3)
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::expected<std::vector<records::Segment>, providers_local::EngineError>(
        tamsu::testing::FakeBatchEngine::heard(samples.size()));
  });
  transcribe::PipelineContext context{folder};
  context.select_engine = [&](const auto&, const auto&) {
    return std::expected<transcribe::EngineHandle, transcribe::TranscribeError>(
        transcribe::EngineHandle(std::shared_ptr<const providers_local::BatchEngine>(), &engine));
  };
  std::optional<std::expected<std::uint64_t, transcribe::TranscribeError>> ran;
  std::thread pass([&] { ran = transcribe::run_transcribe_pipeline({"tamsu-1"}, context, {}); });
  while (calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    auto lifecycle = lock_session_lifecycle();
    ASSERT_TRUE(remove_session_dir(root, folder));
  }
  release = true;
  pass.join();
  ASSERT_TRUE(ran && !*ran);
  EXPECT_EQ(ran->error().kind, transcribe::TranscribeError::Kind::SessionNotFound);
  EXPECT_FALSE(fs::exists(folder)) << "no chunks/ or key.json came back";
}

}  // namespace
}  // namespace tamsu::sessions
