// Session folders for the diarization tests: chunks of microphone and
// system audio with a manifest that places them on the timeline, and a
// transcript of timed words. Plain unless a SealedProfile is alive for
// the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::diarize::testing {

namespace fs = std::filesystem;

// A file that cannot be read comes back as an empty string, the same as an empty file, so a caller
// cannot tell the two apart.
inline std::string read_text(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// ASSERT_TRUE records a fatal failure and returns from this function alone, which is why it
// returns void; the caller runs on. The parent folder is made first, so the path may lie in a
// folder that does not exist yet.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written =
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(written) << written.error().display_with_path();
}

// A segment of words: "w0 w1 …", one every `step` ms, each `step` − 100 ms
// long, from `start` to `end`.
inline records::Segment spoken(std::uint32_t start, std::uint32_t end,
                               std::optional<std::uint32_t> speaker = {},
                               std::uint32_t step = 400) {
  records::Segment segment;
  segment.start_ms = start;
  segment.end_ms = end;
  segment.speaker_id = speaker;
  // The last word must end by `end`: 1000 to 3000 gives words at 1000, 1400, 1800, 2200 and 2600,
  // five in all, while 5000 to 5199 has no room for one and leaves the segment without words or
  // text. `step` must be above 100 for a word to have any length.
  for (std::uint32_t at = start, i = 0; at + step - 100 <= end; at += step, ++i) {
    segment.words.push_back({"w" + std::to_string(i), at, at + step - 100});
    segment.text += (i > 0 ? " " : "") + segment.words.back().text;
  }
  return segment;
}

struct SessionFixture {
  fs::path folder;
  records::SessionManifest manifest;
  records::SessionTranscript transcript;

  // The last part of the path becomes the id in both records, so a folder ending in s1 gives the
  // session s1; a trailing slash would give an empty id.
  explicit SessionFixture(fs::path session_folder) : folder(std::move(session_folder)) {
    fs::create_directories(folder);
    manifest.session_id = folder.filename().string();
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    transcript.session_id = manifest.session_id;
  }

  // One chunk: its files written (the microphone's echo-cancelled copy too
  // when asked), its entry with both tracks' sample counts, and an empty
  // transcript chunk with a mic and a system track.
  void add_chunk(std::uint32_t index, const std::vector<std::int16_t>& mic,
                 const std::vector<std::int16_t>& system, bool mic_aec = false) {
    records::ChunkManifest chunk;
    chunk.index = index;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
    chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", index);
    if (mic_aec) chunk.mic_aec_wav_relative = fmt::format("chunks/{:04}/mic_aec.wav", index);
    chunk.mic_samples = mic.size();
    chunk.system_samples = system.size();
    fs::create_directories(folder / fmt::format("chunks/{:04}", index));
    for (const auto& [relative, samples] :
         {std::pair{chunk.mic_wav_relative, &mic}, std::pair{chunk.system_wav_relative, &system}}) {
      auto written = sealfile::write_session_file_atomic({folder / relative, *samples, 16000});
      EXPECT_TRUE(written) << written.error().display_with_path();
    }
    if (mic_aec) {
      auto written =
          sealfile::write_session_file_atomic({folder / *chunk.mic_aec_wav_relative, mic, 16000});
      EXPECT_TRUE(written) << written.error().display_with_path();
    }
    manifest.chunks.push_back(chunk);
    records::ChunkTranscript transcribed;
    transcribed.chunk_index = index;
    // Position 0 is the microphone and position 1 the system audio; mic_segments and
    // system_segments count on this order, so further tracks belong after them.
    transcribed.tracks.resize(2);
    transcribed.tracks[0].track =
        mic_aec ? records::TranscriptTrack::MicAec : records::TranscriptTrack::Mic;
    transcribed.tracks[1].track = records::TranscriptTrack::System;
    transcript.chunks.push_back(std::move(transcribed));
  }

  // `chunk` is the position in order of add_chunk calls, not the chunk's index: a first chunk
  // added with index 1 is at 0. The position is not checked, and the reference holds only until
  // the next add_chunk, which may move the chunks.
  std::vector<records::Segment>& mic_segments(std::size_t chunk) {
    return transcript.chunks[chunk].tracks[0].segments;
  }
  std::vector<records::Segment>& system_segments(std::size_t chunk) {
    return transcript.chunks[chunk].tracks[1].segments;
  }

  // Stores the manifest as it stands in memory; a test that changes it afterwards must call this
  // again before reading the folder.
  void write_manifest() {
    auto bytes = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(bytes);
    write_text(folder / "manifest.json", *bytes);
  }
  void write_transcript(const std::string& name = "transcript.json") {
    auto bytes = records::serialize_session_transcript(transcript);
    ASSERT_TRUE(bytes);
    write_text(folder / name, *bytes);
  }
  void write() {
    write_manifest();
    write_transcript();
  }

  // A file that cannot be decoded yields a default manifest, so a test sees default fields and not
  // an error.
  records::SessionManifest stored_manifest() const {
    return records::decode_session_manifest(read_text(folder / "manifest.json"))
        .value_or(records::SessionManifest{});
  }
  records::SessionTranscript stored_transcript(const std::string& name = "transcript.json") const {
    return records::deserialize_session_transcript(read_text(folder / name))
        .value_or(records::SessionTranscript{});
  }
};

}  // namespace tamsu::diarize::testing
