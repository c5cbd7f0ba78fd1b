/*
 * Exercises cutting a recorded session at a point in time, either dropping what follows or moving
 * it to a new session beside the source. Each test builds a folder with the shared fixtures, runs
 * the edit, then reads manifest, tracks, transcripts and logs back and compares them with what the
 * fixture's sample pattern and fixed times predict. Refusals are checked by comparing the folder's
 * bytes before and after. The later tests run an edit against a transcription, a render or a
 * deletion on another thread, using stalled writes and held engines to fix the order in which the
 * two meet.
 */
#include "tamsu/sessions/session_edit.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cut_testing.hpp"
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

// Milliseconds on the session's timeline. With 300 s chunks, chunk 2 covers 300 s to 600 s, so
// this falls 150 s into it.
constexpr std::uint64_t kCutMs = 450'000;
// 150 s at 16000 samples a second. It is also exactly half of a 4,800,000-sample chunk, so the
// same number serves as the length of the kept half, the offset of the moved half and the length
// of that half.
constexpr std::size_t kCutSamples = 2'400'000;

// Goes through the record reader, so plain and sealed folders are read alike. A failed read is
// recorded and gives an empty list, which then fails the caller's comparison too.
std::vector<std::string> live_lines(const fs::path& folder) {
  auto lines = sealfile::read_record_lines(folder / "live_transcript.jsonl");
  EXPECT_TRUE(lines);
  return lines ? lines->lines : std::vector<std::string>{};
}

// What a cut at 450 s leaves of the fixture's three 300 s chunks.
void expect_cut_at_450(const fs::path& folder) {
  // The ASSERTs here leave this helper alone; the test that called it carries on after a failure.
  const records::SessionManifest manifest = manifest_of(folder);
  ASSERT_EQ(manifest.chunks.size(), 2u);
  const records::ChunkManifest& straddled = manifest.chunks[1];
  EXPECT_EQ(straddled.mic_samples, kCutSamples);
  EXPECT_EQ(straddled.system_samples, kCutSamples);
  // The recorded end has to move with the samples: started at 1,700,000,300, the chunk now ends at
  // 1,700,000,450.
  EXPECT_EQ(straddled.duration_seconds, 150u);
  EXPECT_EQ(straddled.ended_at_unix_seconds, straddled.started_at_unix_seconds + 150);
  // The index t picks both the file name and the pattern that track was filled with, so swapped
  // tracks would fail even when their lengths are right.
  for (std::size_t t = 0; t < 4; ++t)
    expect_track(folder / "chunks/0002" / kFourTracks[t], 2, t, 0, kCutSamples);
  EXPECT_FALSE(fs::exists(folder / "chunks/0003"));
  // The fixture sets only the start and first chunk of its recording segment. The last chunk and
  // the stop time checked here must come from the cut.
  ASSERT_EQ(manifest.recording_segments.size(), 1u);
  EXPECT_EQ(manifest.recording_segments[0].last_chunk_index, 2u);
  EXPECT_EQ(manifest.recording_segments[0].stopped_at_unix_seconds,
            straddled.ended_at_unix_seconds);

  // The fixture writes the same transcript to both files, so both must come out of the cut the
  // same way.
  for (const char* name : {"transcript.json", "transcript.dedup.json"}) {
    const records::SessionTranscript transcript = read_transcript_file(folder / name);
    ASSERT_EQ(transcript.chunks.size(), 2u) << name;
    // Segment times count from the start of their chunk, so the cut lies at 150,000 ms here, not
    // 450,000.
    const auto& segments = transcript.chunks[1].tracks.at(0).segments;
    ASSERT_EQ(segments.size(), 2u) << "the segment starting at the cut goes";
    // A segment across the cut is divided by where its words start: "cut" runs from 149,000 to
    // 151,000 ms and stays, "after" starts at 152,000 and goes. The end is then held to the cut,
    // 150,000, although the last kept word runs on to 151,000.
    EXPECT_EQ(segments[1].text, "before cut");
    EXPECT_EQ(segments[1].end_ms, 150'000u);
  }
  // Live lines carry session time: 449,999 stays and 450,000 goes. A line that yields no
  // whole-number start_ms cannot be placed, so it is kept, even the one at 460000.5, which reads
  // as later than the cut.
  EXPECT_EQ(live_lines(folder),
            (std::vector<std::string>{R"({"start_ms":100000,"text":"early"})",
                                      R"({"start_ms":449999,"text":"just before"})", "not json",
                                      R"({"start_ms":460000.5})"}));
  auto telemetry = sealfile::read_record_lines(folder / "telemetry.jsonl");
  ASSERT_TRUE(telemetry);
  // Both events survive: the one holding words is written again without its late word instead of
  // being dropped with it.
  ASSERT_EQ(telemetry->lines.size(), 2u);
  EXPECT_NE(telemetry->lines[1].find("early"), std::string::npos);
  EXPECT_EQ(telemetry->lines[1].find("late"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
  EXPECT_TRUE(fs::exists(folder / "transcript.md")) << "rendered again";
}

// Refusals change no byte; then the cut itself, plain and sealed.
TEST(TruncateSession, AtFourHundredFiftySecondsPlainAndSealed) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    // One of the two is filled in each round. They are declared outside the branches so that the
    // folder they own lasts until the round ends.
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
    // Taken once, before the first refusal, so the comparison further down covers every refused
    // call of the round.
    const auto before = folder_bytes(folder);
    const SessionEdit edit{folder, "tamsu-1", {}};

    // Three chunks of 300 s end at exactly 900,000 ms, so this is the first point with no
    // recording after it.
    auto at_the_end = truncate_session(edit, 900'000);
    ASSERT_FALSE(at_the_end);
    EXPECT_EQ(at_the_end.error(),
              SessionError::of(SessionError::Kind::Config, "Nothing recorded after that point"));
    if (sealed) {
      // The damaged track belongs to the chunk the cut goes through, whose samples have to be read
      // to be trimmed. The second flip hits the same byte and restores it, so the folder can be
      // compared with its first state and then cut for real.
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
    // One chunk removed, two kept, 450 s left and no log that had to be left untrimmed; the JSON
    // below shows the same fields by name.
    EXPECT_EQ(*cut, (TruncateResult{1, 2, 450, {}}));
    EXPECT_EQ(truncate_result_json(*cut),
              R"({"chunks_removed":1,"chunks_kept":2,"duration_seconds":450,"untrimmed_logs":[]})");
    expect_cut_at_450(folder);
  }
}

// The interface cuts where the next turn starts, which is a chunk's very
// start when that turn opens the chunk: the chunk lies wholly after the
// cut and goes, the one before stays whole. Kept, it left minutes after
// the cut in the session (or, on the last chunk, refused the cut as
// having nothing after it); at 0 nothing would be left.
TEST(TruncateSession, AtAChunksStartThatChunkGoes) {
  for (const std::uint64_t cut : {std::uint64_t{300'000}, std::uint64_t{600'000}}) {
    SCOPED_TRACE(cut);
    tamsu::testing::TempDir dir;
    const fs::path folder = dir.path() / "tamsu-1";
    write_recorded_session(folder, "tamsu-1");
    const auto before = folder_bytes(folder);
    const SessionEdit edit{folder, "tamsu-1", {}};
    // Runs before the real cut on the same folder, which works because the refusal has to leave
    // each byte as it was.
    auto at_zero = truncate_session(edit, 0);
    ASSERT_FALSE(at_zero);
    EXPECT_EQ(at_zero.error().text, kNothingBeforeCut);
    EXPECT_EQ(folder_bytes(folder), before);

    auto truncated = truncate_session(edit, cut);
    ASSERT_TRUE(truncated) << truncated.error().text;
    // The cut is a whole number of chunks, so the division gives the chunks before it: 300,000
    // gives 1 kept and 2 removed, 600,000 gives 2 kept and 1 removed.
    const std::uint64_t kept = cut / 300'000;
    EXPECT_EQ(*truncated, (TruncateResult{3 - kept, kept, cut / 1000, {}}));
    const records::SessionManifest manifest = manifest_of(folder);
    ASSERT_EQ(manifest.chunks.size(), kept);
    // 4,800,000 samples, the full 300 s: a cut on the boundary must not trim the chunk before it.
    EXPECT_EQ(manifest.chunks.back().mic_samples, 300u * 16000u) << "kept whole";
    for (std::size_t t = 0; t < 4; ++t)
      expect_track(folder / fmt::format("chunks/{:04}", kept) / kFourTracks[t],
                   static_cast<std::uint32_t>(kept), t, 0, 300 * 16000);
    EXPECT_FALSE(fs::exists(folder / fmt::format("chunks/{:04}", kept + 1)));
    EXPECT_EQ(read_transcript_file(folder / "transcript.json").chunks.size(), kept);
  }

  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1");
  // The same boundary for a split: chunks 2 and 3 move whole and chunk 1 stays. The new id carries
  // the second at which the moved part began, 1,700,000,000 + 300.
  auto split = split_session({folder, "tamsu-1", {}}, 300'000);
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_EQ(split->new_session_id, "tamsu-1700000300");
  EXPECT_EQ(*split, (SplitResult{"tamsu-1700000300", 2, 1, {}}));
  EXPECT_EQ(manifest_of(folder).chunks.size(), 1u);
  const records::SessionManifest added = manifest_of(dir.path() / split->new_session_id);
  ASSERT_EQ(added.chunks.size(), 2u);
  // Moved chunks keep their numbers; the new session starts at chunk 2 and is not renumbered from
  // 1.
  EXPECT_EQ(added.chunks[0].index, 2u);
  EXPECT_EQ(added.chunks[0].mic_samples, 300u * 16000u);
}

// One log that cannot be read does not stop a cut: it is left in place and reported by name, so
// the caller can tell that it may still hold lines from after the cut.
TEST(TruncateSession, AnUnopenableLiveTranscriptIsKeptWholeAndNamed) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  // Sealed under another session's key: no key of this folder opens it.
  const fs::path other = profile.session("tamsu-2");
  append_lines(other / "live_transcript.jsonl", {R"({"start_ms":0})"});
  // The fixture has already written a live transcript here, and copy_file fails on an existing
  // target unless told to overwrite.
  fs::copy_file(other / "live_transcript.jsonl", folder / "live_transcript.jsonl",
                fs::copy_options::overwrite_existing);
  auto cut = truncate_session({folder, "tamsu-1", {}}, 2500);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(cut->untrimmed_logs, std::vector<std::string>{"live_transcript.jsonl"});
  // With 2 s chunks the cut at 2,500 ms falls half a second into chunk 2, so both chunks remain.
  EXPECT_EQ(manifest_of(folder).chunks.size(), 2u);
}

// The cut and the rebuild are two steps: the cut removes the files made from the whole recording,
// and rebuild_derived_after_edit makes the meeting audio anew from the chunks that are left.
TEST(TruncateSession, AFinalizedSessionGetsItsMeetingAudioBack) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  // Three bytes that are not audio stand for the outdated file, so any real encoding is easy to
  // tell from it by size.
  write_bytes(folder / "meeting.opus", "old");
  ASSERT_TRUE(truncate_session({folder, "tamsu-1", {}}, 3000));
  // With raw chunks still there, the cut deletes this file and does not try to decode it; a cut
  // that did would fail on "old".
  EXPECT_FALSE(fs::exists(folder / "meeting.opus"));
  EXPECT_EQ(rebuild_derived_after_edit({}, folder, "tamsu-1"), 1u);
  EXPECT_GT(fs::file_size(folder / "meeting.opus"), 100u);
  // The summary stays away: the rebuild does not bring it back.
  EXPECT_FALSE(fs::exists(folder / "summary.json"));
}

// A meeting audio whose loudness tells the time: a tone that steps up every
// 10 s, so a piece of it shows where it was cut from.
constexpr std::int64_t kStepSeconds = 10;
// Amplitudes run 1000, 2000, 3000 and so on. The + 1 keeps the first ten seconds from being
// silent.
double step_level(std::int64_t step) { return 1000.0 * static_cast<double>(step + 1); }

// Writes a 440 Hz tone whose amplitude depends only on the time since the start, so 60 s hold six
// levels, 1000 to 6000.
void write_stepped_meeting_audio(const fs::path& folder, std::int64_t seconds) {
  std::vector<std::int16_t> samples;
  for (std::int64_t i = 0; i < seconds * 16000; ++i) {
    const double level = step_level(i / (16000 * kStepSeconds));
    const auto value = static_cast<std::int16_t>(
        level * std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
    // Pushed twice because the encoder is given two interleaved channels; both carry the same
    // tone.
    samples.push_back(value);
    samples.push_back(value);
  }
  // The encoder writes the temporary file and the rename puts it under its final name.
  const fs::path temp = folder / "meeting.opus.fixture.tmp";
  ASSERT_TRUE(recording::encode_ogg_opus(samples, 2, 16000, 32, temp, folder / "meeting.opus"));
  fs::rename(temp, folder / "meeting.opus");
}

// The meeting audio lasts `seconds` and is, second by second, the stepped
// tone from `from_seconds` on.
void expect_meeting_audio(const fs::path& folder, std::int64_t from_seconds, std::int64_t seconds) {
  auto decoded = recording::decode_meeting_opus(folder / "meeting.opus");
  ASSERT_TRUE(decoded) << folder << ": " << decoded.error().to_string();
  // The count covers both channels, hence the division by 2 before the one by the rate: 1,920,000
  // values make 60 s.
  const double played = static_cast<double>(decoded->samples.size()) / 2 / 16000;
  EXPECT_NEAR(played, static_cast<double>(seconds), 0.05) << folder;
  // The last second is left out, because the length check above accepts audio up to 0.05 s short
  // and reading that second to its end could pass the last sample.
  for (std::int64_t second = 0; second + 1 < seconds; ++second) {
    // Place in the uncut recording: second 5 of a piece taken from 15 s on is second 20 there, the
    // start of a step, and is skipped.
    const std::int64_t was = from_seconds + second;
    // Away from the steps, where a tenth of a second of either side blurs.
    if (was % kStepSeconds == 0 || was % kStepSeconds == kStepSeconds - 1) continue;
    double energy = 0;
    for (std::int64_t i = second * 16000; i < (second + 1) * 16000; ++i) {
      // The even positions are the first channel; the second was written with the same values.
      const double v = decoded->samples[static_cast<std::size_t>(2 * i)];
      energy += v * v;
    }
    // The root mean square times the square root of 2 is the amplitude of a sine. Levels lie 1000
    // apart and the tolerance is 250, so a piece cut from a neighbouring step cannot pass.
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
    // Three chunks of 20 s, matching the 60 s of meeting audio written next; cut points then mean
    // the same in both.
    write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 20});
    write_stepped_meeting_audio(folder, 60);
    // The folder is emptied but the manifest still lists its three chunks, so the timeline remains
    // known without any track to read.
    fs::remove_all(folder / "chunks");
    fs::create_directories(folder / "chunks");

    const fs::path opus = folder / "meeting.opus";
    // The bytes as they lie on disk, sealed or not, so that writing them back restores exactly the
    // file that was there.
    const std::string good = folder_bytes(folder).at("meeting.opus");
    // The stream is a temporary and closes at the end of the statement, so the shortened file is
    // complete before the next line reads the folder.
    std::ofstream(opus, std::ios::binary | std::ios::trunc) << good.substr(0, 200);
    const auto damaged = folder_bytes(folder);
    for (const bool split : {false, true}) {
      auto refused = split ? split_session({folder, "tamsu-1", {}}, 20'000).error()
                           : truncate_session({folder, "tamsu-1", {}}, 30'000).error();
      EXPECT_EQ(refused.kind, SessionError::Kind::Config);
      EXPECT_TRUE(refused.text.starts_with(kMeetingAudioUnreadable)) << refused.text;
      EXPECT_EQ(folder_bytes(folder), damaged);
      // A refused split must not leave a folder for the new session either.
      EXPECT_EQ(*list_session_dirs(root), std::vector<fs::path>{folder});
    }
    std::ofstream(opus, std::ios::binary | std::ios::trunc) << good;

    auto cut = truncate_session({folder, "tamsu-1", {}}, 30'000);
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->duration_seconds, 30u);
    expect_meeting_audio(folder, 0, 30);
    // The meeting audio was already cut in place, and with no raw tracks there is nothing to
    // encode it from, so the count is 0 where the session with raw audio gave 1.
    EXPECT_EQ(rebuild_derived_after_edit({}, folder, "tamsu-1"), 0u) << "nothing to rebuild from";

    // The session is 30 s long by now. The split at 15 s leaves 0 to 15 s in the source and gives
    // 15 to 30 s to the new one.
    auto split = split_session({folder, "tamsu-1", {}}, 15'000);
    ASSERT_TRUE(split) << split.error().text;
    expect_meeting_audio(folder, 0, 15);
    const fs::path added = root / split->new_session_id;
    expect_meeting_audio(added, 15, 15);
    // The last 5 s of chunk 1 and the 10 s that the earlier cut left of chunk 2.
    EXPECT_EQ(manifest_of(added).chunks.size(), 2u);

    // Inside the new session's second chunk, whose folder went with the
    // raw audio.
    auto again = split_session({added, split->new_session_id, {}}, 8'000);
    ASSERT_TRUE(again) << again.error().text;
    // The new session began at 15 s of the original and is split 8 s in, so it keeps 15 to 23 s
    // and the third session gets the remaining 7 s from 23 s on.
    expect_meeting_audio(added, 15, 8);
    expect_meeting_audio(root / again->new_session_id, 23, 7);
  }
}

// The new session and the source both as they should be.
TEST(SplitSession, AtFourHundredFiftySecondsSealed) {
  SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  // The manifest as it was before the split, kept to compare its meeting id with the new one.
  const auto source = write_recorded_session(folder, "tamsu-1");
  auto split = split_session({folder, "tamsu-1", {}}, kCutMs);
  ASSERT_TRUE(split) << split.error().text;
  // The id is built from the moment of the cut: 1,700,000,000 + 300 for chunk 1 + 150 into chunk 2
  // gives tamsu-1700000450.
  const std::string new_id = fmt::format("tamsu-{}", 1'700'000'000 + 300 + 150);
  EXPECT_EQ(*split, (SplitResult{new_id, 2, 2, {}}));
  // The source must end up just as a plain cut at the same point leaves it.
  expect_cut_at_450(folder);

  const fs::path added = profile.root() / "sessions" / new_id;
  const records::SessionManifest manifest = manifest_of(added);
  EXPECT_EQ(manifest.session_id, new_id);
  // The new session is a meeting of its own: the fixture's title "Weekly", its tag and its meeting
  // id are not carried over.
  EXPECT_EQ(manifest.title, "Split recording");
  EXPECT_TRUE(manifest.tag_ids.empty());
  EXPECT_NE(manifest.meeting_id, source.meeting_id);
  // The length of a UUID written with its four hyphens.
  EXPECT_EQ(manifest.meeting_id.size(), 36u);
  ASSERT_EQ(manifest.recording_segments.size(), 1u);
  EXPECT_EQ(manifest.recording_segments[0].first_chunk_index, 2u);
  EXPECT_EQ(manifest.recording_segments[0].last_chunk_index, 3u);
  ASSERT_EQ(manifest.chunks.size(), 2u);
  EXPECT_EQ(manifest.chunks[0].mic_samples, kCutSamples);
  EXPECT_EQ(manifest.chunks[0].duration_seconds, 150u);
  EXPECT_EQ(manifest.created_at_unix_seconds, 1'700'000'450);
  for (std::size_t t = 0; t < 4; ++t) {
    // The second half of chunk 2 begins at sample 2,400,000 of the source's track, while chunk 3
    // moves whole with its 4,800,000 samples.
    expect_track(added / "chunks/0002" / kFourTracks[t], 2, t, kCutSamples, kCutSamples);
    expect_track(added / "chunks/0003" / kFourTracks[t], 3, t, 0, 2 * kCutSamples);
  }
  // Re-sealed: the moved chunk opens under the new session's key only.
  EXPECT_NE(folder_bytes(added)["key.json"], folder_bytes(folder)["key.json"]);
  // Puts the moved file back under its old path beside the source's key.json. The read must fail
  // there, which shows that the track was sealed anew and not just moved.
  fs::create_directories(folder / "chunks/0003");
  fs::copy_file(added / "chunks/0003/system.wav", folder / "chunks/0003/system.wav");
  EXPECT_FALSE(audio::read_wav_samples(folder / "chunks/0003/system.wav"));
  fs::remove_all(folder / "chunks/0003");

  const records::SessionTranscript transcript = read_transcript_file(added / "transcript.json");
  EXPECT_EQ(transcript.session_id, new_id);
  ASSERT_EQ(transcript.chunks.size(), 2u);
  // Times are moved back by the cut's 150,000 ms: "after" ran from 152,000 to 158,000 and becomes
  // 2,000 to 8,000. Its segment still comes first although "at the cut" now starts at 0, as the
  // source's order is kept.
  const auto& tail = transcript.chunks[0].tracks.at(0).segments;
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].text, "after") << "the straddling segment's later words";
  EXPECT_EQ(tail[0].start_ms, 2000u);
  EXPECT_EQ(tail[0].end_ms, 8000u);
  EXPECT_EQ(tail[0].speaker_id, 7u);
  EXPECT_EQ(tail[1].text, "at the cut");
  EXPECT_EQ(tail[1].start_ms, 0u);
  EXPECT_TRUE(fs::exists(added / "transcript.md"));
  // The live transcript stays with the source; the new session gets none.
  EXPECT_FALSE(fs::exists(added / "live_transcript.jsonl"));
}

// Both sources start in the same second and are split 3 s in, so both ask for tamsu-1700000003.
// They share a parent folder, where that name is taken the second time, and the number goes up by
// one.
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

// A transcription pass over `folder` whose engine, once entered, holds it
// until `release`.
struct HeldTranscription {
  // The callbacks hold this object's address and the pass uses them from another thread, so the
  // object must stay in place until that thread is joined.
  explicit HeldTranscription(const fs::path& folder)
      : engine(1,
               [this](std::span<const float> samples) {
                 // Set before the wait, so a test that sees it true knows the engine has been
                 // entered and stays there until release is set.
                 inside = true;
                 while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 return std::expected<std::vector<records::Segment>, providers_local::EngineError>(
                     tamsu::testing::FakeBatchEngine::heard(samples.size()));
               }),
        context{folder} {
    context.select_engine = [this](const auto&, const auto&) {
      // The shared pointer is empty and the engine is passed by plain address: the handle does not
      // keep the engine alive, this object does.
      return std::expected<transcribe::EngineHandle, transcribe::TranscribeError>(
          transcribe::EngineHandle(std::shared_ptr<const providers_local::BatchEngine>(), &engine));
    };
  }
  // Both flags are declared before the engine, whose callback uses them, so they are constructed
  // first and destroyed last. They are atomic because the pass and the test touch them from
  // different threads.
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
  // The callback answers whether the session with that id is in use. Here it says yes for tamsu-1,
  // and 3000 ms would otherwise be a valid cut.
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
  // Taken once the engine has been entered, because the pass may have written files by then; the
  // comparison is only about what the two refused edits do.
  const auto held = folder_bytes(folder);
  // No callback this time, so the refusal must come from the running pass itself.
  const SessionEdit idle{folder, "tamsu-1", {}};
  EXPECT_EQ(truncate_session(idle, 3000).error(), busy);
  EXPECT_EQ(split_session(idle, 3000).error(), busy);
  EXPECT_EQ(folder_bytes(folder), held);
  // Must come before the join, or the engine's loop would never end and the join would wait for
  // ever.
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
  // Targets the record a cut writes about itself, so the cut stops there, with its work begun and
  // its chunks not yet removed.
  syncsafe::testing::AppendFaults disk(folder, {std::string(kPendingCutFile)});
  disk.hold_whole_files(true);
  disk.stall_for(std::chrono::seconds(30));
  // Written by the cutting thread and read by the test only after the join, so it needs no lock.
  std::optional<Result<TruncateResult>> cut;
  std::thread cutting([&] { cut = truncate_session({folder, "tamsu-1", {}}, 3000); });
  // From here on the cut is known to be stalled; starting the pass earlier could let it get in
  // first and make the cut fail as busy.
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
  // Set only after the check above: until then an engine that was entered by mistake would be held
  // inside and seen.
  release = true;
  pass.join();
  ASSERT_TRUE(cut && *cut) << (cut ? cut->error().text : "");
  ASSERT_TRUE(ran && *ran) << (ran && !*ran ? ran->error().text : "");
  const records::SessionTranscript transcript = read_transcript_file(folder / "transcript.json");
  // The cut at 3 s leaves chunk 1 and half of chunk 2; a pass that had listed the chunks before
  // the cut would show three.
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
  // Only writes of transcript.md are held, so the render has read the transcript by the time it
  // stalls.
  syncsafe::testing::AppendFaults disk(folder, {"transcript.md"});
  disk.hold_whole_files(true);
  disk.stall_for(std::chrono::seconds(30));
  std::optional<Result<void>> rendered;
  std::thread rendering([&] { rendered = rerender_transcript_md(folder, "tamsu-1"); });
  ASSERT_TRUE(disk.wait_for_stalled_write(std::chrono::seconds(10)));
  // Only that render is held: the cut's own goes through.
  disk.hold_whole_files(false);
  // Lets the wait below end early if the cut gets through while the render is still held.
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
  // Read directly from disk, which works because this folder is outside a sealed profile.
  std::ifstream file(folder / "transcript.md", std::ios::binary);
  const std::string markdown((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(markdown.find("Chunk 1 opens"), std::string::npos) << markdown;
  // Chunk 3 covered 4 s to 6 s, all after the cut at 3 s. The fixture's text is "chunk 3 opens";
  // the rendering starts it with a capital.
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
  // The busy callback serves as a hook: the split calls it on its way in, and it starts the
  // deletion at that moment and answers "not busy". It must run exactly once, since assigning a
  // new thread over one not yet joined ends the program, and joining one never started throws.
  const SessionEdit edit{
      folder, "tamsu-1", [&](std::string_view) {
        deletion = std::thread([&] {
          // Waits here while the split holds the same lock, so the lines below see the source
          // either finished or, if the lock failed to keep them apart, half done.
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
  // Checked after the join, because the deletion thread still uses this test's variables.
  ASSERT_TRUE(split) << split.error().text;
  EXPECT_FALSE(deleted_before_split_ended);
  EXPECT_FALSE(fs::exists(folder));
  const fs::path added = root / split->new_session_id;
  EXPECT_EQ(manifest_of(added).chunks.size(), 2u);
  // Chunk 3 moved whole: 2 s are 32,000 samples. Of chunk 2 the new session holds the second half,
  // from sample 16,000 on.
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
    // The third call blocks and the test waits for the count to reach 3, so the deletion starts
    // with the engine entered and two results already handed back.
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
    // The block drops the lock before the engine is let go, so the pass can finish without waiting
    // on this thread.
    auto lifecycle = lock_session_lifecycle();
    ASSERT_TRUE(remove_session_dir(root, folder));
  }
  release = true;
  pass.join();
  // The pass must have returned, and with an error: work still in hand for a deleted session is
  // not a success.
  ASSERT_TRUE(ran && !*ran);
  EXPECT_EQ(ran->error().kind, transcribe::TranscribeError::Kind::SessionNotFound);
  EXPECT_FALSE(fs::exists(folder)) << "no chunks/ or key.json came back";
}

}  // namespace
}  // namespace tamsu::sessions
