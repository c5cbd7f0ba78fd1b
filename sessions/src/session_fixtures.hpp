// Session folders for the session library's tests: a manifest whose chunks
// lie on the timeline by their sample counts, and transcripts.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/recording/telemetry.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "test_sessions.hpp"

namespace tamsu::sessions::testing {

namespace fs = std::filesystem;

// Length in seconds, from which chunked_manifest derives the sample count; fractions are allowed.
struct ChunkSpec {
  std::uint32_t index = 1;
  double seconds = 300;
};

// Nothing here chooses between plain and sealed: the path alone goes to the session writer. Parent
// folders are made first, so a test can write into a session that does not exist yet.
inline void write_bytes(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written =
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(written) << written.error().display_with_path();
}

// Writes just the manifest, with no audio and no start or end times, for tests that need chunks
// placed by their sample counts alone.
inline records::SessionManifest chunked_manifest(const fs::path& folder, const std::string& id,
                                                 const std::vector<ChunkSpec>& chunks) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  for (const ChunkSpec& spec : chunks) {
    records::ChunkManifest chunk;
    chunk.index = spec.index;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", spec.index);
    chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", spec.index);
    // The cast drops any fraction of a sample: 2.5 s gives 40,000.
    chunk.mic_samples = static_cast<std::uint64_t>(spec.seconds * 16000);
    chunk.system_samples = chunk.mic_samples;
    manifest.chunks.push_back(chunk);
  }
  auto bytes = records::encode_session_manifest_pretty(manifest);
  EXPECT_TRUE(bytes);
  // If the encoding failed, that is already recorded above, and an empty manifest is written so
  // that the test can go on to its own checks.
  write_bytes(folder / "manifest.json", bytes.value_or(""));
  return manifest;
}

inline void write_transcript_file(const fs::path& path,
                                  const records::SessionTranscript& transcript) {
  auto bytes = records::serialize_session_transcript(transcript);
  ASSERT_TRUE(bytes);
  write_bytes(path, *bytes);
}

// Uses EXPECT and an empty transcript on failure, because GoogleTest's ASSERT macros cannot be
// used in a function that returns a value.
inline records::SessionTranscript read_transcript_file(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  auto decoded = records::deserialize_session_transcript(std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(decoded);
  return decoded.value_or(records::SessionTranscript{});
}

// Times are milliseconds from the start of the chunk; the four remaining fields, words and speaker
// among them, stay empty.
inline records::Segment seg(std::uint32_t start, std::uint32_t end, std::string text) {
  return records::Segment{start, end, std::move(text), {}, {}, {}, {}};
}

// A recorded session as the recorder and finalization leave it: chunks of
// four tracks whose samples tell their place (`track_sample`), a transcript
// with words, the live transcript and telemetry.
struct RecordedSession {
  std::uint32_t chunks = 3;
  // Keep this a whole number: the chunk times below are cut to whole seconds while the sample
  // count is not, so 2.5 would set chunks 2 s apart with 2.5 s of audio in each.
  double seconds = 300;
  bool finalized = true;
  // Tests spell out ids that follow from this value, such as tamsu-1700000300 for a split 300 s
  // in, so a change here has to be made there as well.
  std::int64_t start = 1'700'000'000;
};

// The position in this list is the track number given to track_sample; another order would change
// the samples expected of each file.
inline constexpr const char* kFourTracks[] = {"mic.wav", "system.wav", "mic_aec.wav", "mic_dn.wav"};

// The sample at `i` of a chunk's track: distinct per chunk and track.
inline std::int16_t track_sample(std::uint32_t chunk, std::size_t track, std::size_t i) {
  // The remainder lies between 0 and 30,010, so it fits 16 bits and the result runs from -15,000
  // to 15,010. Chunk 1, track 0 starts at 7919 - 15,000 = -7081, chunk 2 at 838. Neighbouring
  // samples differ, so a cut that is one sample off is noticed.
  return static_cast<std::int16_t>((chunk * 7919 + track * 104729 + i) % 30011) - 15000;
}

inline records::Word word(std::string text, std::uint32_t start, std::uint32_t end) {
  return records::Word{std::move(text), start, end};
}

// Creates the file if it is missing and adds to the end otherwise, so a second call on the same
// path leaves the earlier lines in place.
inline void append_lines(const fs::path& path, const std::vector<std::string>& lines) {
  auto appender = sealfile::open_record_file_append(path);
  ASSERT_TRUE(appender) << appender.error().display();
  for (const std::string& line : lines) ASSERT_TRUE(sealfile::append_record_line(*appender, line));
}

// Chunk 2 holds a segment from 140 s to 158 s whose words "before" and
// "cut" start before 150 s and "after" at 152 s.
inline records::SessionManifest write_recorded_session(const fs::path& folder,
                                                       const std::string& id,
                                                       const RecordedSession& spec = {}) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.created_at_unix_seconds = spec.start;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  manifest.meeting_id = "11111111-2222-4333-8444-555555555555";
  manifest.title = "Weekly";
  manifest.tag_ids = {"t1"};
  // 1000 s after the start, which lies past the 900 s that three default chunks last.
  if (spec.finalized) manifest.finalized_at_unix_seconds = spec.start + 1000;
  const auto per_track = static_cast<std::size_t>(spec.seconds * 16000);
  records::SessionTranscript transcript;
  transcript.session_id = id;
  // One buffer for all tracks: the loop below overwrites every sample, so nothing of the previous
  // track is left in it.
  std::vector<std::int16_t> samples(per_track);
  for (std::uint32_t index = 1; index <= spec.chunks; ++index) {
    const std::string dir = fmt::format("chunks/{:04}/", index);
    for (std::size_t t = 0; t < 4; ++t) {
      for (std::size_t i = 0; i < per_track; ++i) samples[i] = track_sample(index, t, i);
      tamsu::testing::write_wav(folder / (dir + kFourTracks[t]), samples);
    }
    records::ChunkManifest chunk;
    chunk.index = index;
    // Chunks follow each other without a gap: with 300 s each, chunk 2 starts at 1,700,000,300.
    chunk.started_at_unix_seconds =
        spec.start + (index - 1) * static_cast<std::int64_t>(spec.seconds);
    chunk.duration_seconds = static_cast<std::uint64_t>(spec.seconds);
    chunk.ended_at_unix_seconds =
        chunk.started_at_unix_seconds + static_cast<std::int64_t>(spec.seconds);
    chunk.mic_wav_relative = dir + "mic.wav";
    chunk.system_wav_relative = dir + "system.wav";
    chunk.mic_aec_wav_relative = dir + "mic_aec.wav";
    chunk.mic_dn_wav_relative = dir + "mic_dn.wav";
    chunk.mic_samples = per_track;
    chunk.system_samples = per_track;
    manifest.chunks.push_back(chunk);

    records::ChunkTranscript chunk_text;
    chunk_text.chunk_index = index;
    records::TrackTranscript track;
    track.track = records::TranscriptTrack::Mic;
    // Each chunk has this segment with its own number in the text, so a test can tell from the
    // words which chunks are left.
    track.segments.push_back(seg(1000, 3000, fmt::format("chunk {} opens", index)));
    track.segments.back().speaker_id = index;
    // These times are fixed and do not shrink with the chunk length. In a session with 2 s chunks
    // they lie far beyond the audio, and the tests that look at them use the default 300 s.
    if (index == 2) {
      records::Segment straddling = seg(140'000, 158'000, "before cut after");
      // The word "cut" spans the 150 s mark, from 149,000 to 151,000 ms, which separates a rule
      // that goes by a word's start from one that goes by its end.
      straddling.words = {word("before", 140'000, 144'000), word("cut", 149'000, 151'000),
                          word("after", 152'000, 158'000)};
      straddling.speaker_id = 7;
      track.segments.push_back(straddling);
      // Starts exactly on the cut, to fix which side the boundary itself belongs to.
      track.segments.push_back(seg(150'000, 151'000, "at the cut"));
    }
    chunk_text.tracks.push_back(track);
    transcript.chunks.push_back(chunk_text);
  }
  // The last chunk and the stop time are not set, so a test that finds them filled in knows the
  // edit did it.
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = spec.start;
  segment.first_chunk_index = 1;
  manifest.recording_segments.push_back(segment);
  auto bytes = records::encode_session_manifest_pretty(manifest);
  EXPECT_TRUE(bytes);
  write_bytes(folder / "manifest.json", bytes.value_or(""));
  write_transcript_file(folder / "transcript.json", transcript);
  write_transcript_file(folder / "transcript.dedup.json", transcript);
  // These times count from the start of the session: 449,999 and 450,000 lie one millisecond apart
  // on either side of a cut at 450 s. The last two lines have no whole-number start and test what
  // happens to a line that cannot be placed.
  append_lines(folder / "live_transcript.jsonl",
               {R"({"start_ms":100000,"text":"early"})",
                R"({"start_ms":449999,"text":"just before"})", R"({"start_ms":450000,"text":"at"})",
                R"({"start_ms":500000,"text":"late"})", "not json", R"({"start_ms":460000.5})"});
  // One event with words on both sides of 450 s, so trimming has to reach inside the event and
  // cannot just keep or drop its line.
  recording::TelemetryWords words;
  words.engine = "fake";
  words.words = {{"early", 449'000, 449'500, std::nullopt},
                 {"at", 450'000, 450'500, std::nullopt},
                 {"late", 460'000, 460'500, std::nullopt}};
  append_lines(folder / "telemetry.jsonl",
               {recording::write_telemetry_event(1, recording::TelemetryStage{"finalizing"}),
                recording::write_telemetry_event(2, words)});
  // Placeholders for the files that exist once a session is finalized; their contents matter only
  // in that an edit must delete or replace them.
  if (spec.finalized) {
    write_bytes(folder / "summary.json", "{}");
    write_bytes(folder / "transcript.md", "# Transcript\n");
  }
  // The manifest as written, for tests that compare it with what an edit leaves.
  return manifest;
}

// Every file below the folder with its bytes.
inline std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  // Keyed by the path below the folder, so snapshots of two different sessions can be compared
  // name by name. The bytes are those on disk: sealed files show up in their sealed form.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders themselves are not recorded, so an empty one that was added or removed makes no
    // difference to a comparison.
    if (!entry.is_regular_file()) continue;
    // Copied whole by the stream library: a character at a time, the
    // fixture's 115 MB of tracks cost minutes under the sanitizers.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(entry.path(), folder).string()] = std::move(bytes).str();
  }
  return out;
}

}  // namespace tamsu::sessions::testing
