// For tests: the staged-session half of the phone simulator: a phone's
// manifest, a second or so of its speech as 48 kHz WAV (espeak-ng through
// sox) and AAC (ffmpeg), and its transcript, as a phone uploads them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync::testing {

// A phone's manifest of the given chunk paths (index 1 up).
inline std::string phone_manifest(std::string_view session, const std::vector<std::string>& chunks,
                                  std::uint32_t schema = 2, std::string_view title = "Standup") {
  json::JsonValue::List list;
  std::uint32_t index = 0;
  for (const std::string& path : chunks) {
    json::JsonValue::Object chunk;
    chunk["index"] = ++index;
    chunk["started_at_unix_seconds"] = 1'700'000'000 + index;
    chunk["mic_wav_relative"] = path;
    chunk["system_wav_relative"] = "";
    list.emplace_back(std::move(chunk));
  }
  json::JsonValue::Object manifest;
  manifest["schema_version"] = schema;
  manifest["session_id"] = session;
  manifest["created_at_unix_seconds"] = 1'700'000'000;
  manifest["sample_rate"] = 48000;
  manifest["channels"] = 1;
  manifest["title"] = title;
  manifest["chunks"] = std::move(list);
  manifest["phone_extra"] = "kept";
  return json::write_json_pretty(json::JsonValue(std::move(manifest)));
}

// A tool that cannot make the fixture ends the program: nothing after it
// could mean anything.
inline void run_or_abort(std::vector<std::string> args) {
  if (tamsu::testing::run_program(args)) return;
  std::fprintf(stderr, "phone sessions: %s failed\n", args.front().c_str());
  std::abort();
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A second or so of speech as a phone records it: 48 kHz WAV (espeak-ng
// through sox) and AAC in an .m4a (ffmpeg), for two different sentences.
struct PhoneAudio {
  std::string wav;
  std::string m4a;
  std::string other_wav;
};
inline const PhoneAudio& phone_audio() {
  static const PhoneAudio audio = [] {
    tamsu::testing::TempDir dir("tamsu-phone-audio");
    auto make = [&](const char* text, const char* name) {
      const std::filesystem::path raw = dir.path() / (std::string(name) + ".raw.wav");
      const std::filesystem::path wav = dir.path() / (std::string(name) + ".wav");
      run_or_abort({"espeak-ng", "-w", raw.string(), text});
      run_or_abort({"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", wav.string()});
      return wav;
    };
    const std::filesystem::path one = make("Good morning, team.", "one");
    const std::filesystem::path two = make("Ship it on Friday.", "two");
    const std::filesystem::path m4a = dir.path() / "one.m4a";
    run_or_abort({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", one.string(), "-c:a",
                  "aac", "-b:a", "64k", m4a.string()});
    return PhoneAudio{slurp(one), slurp(m4a), slurp(two)};
  }();
  return audio;
}

inline std::string transcript_json(std::int64_t transcribed, std::optional<std::int64_t> edited,
                                   bool provisional, std::string_view text = "good morning team") {
  records::SessionTranscript transcript;
  transcript.session_id = "tamsu-5";
  transcript.provider = "phone";
  transcript.transcribed_at_unix_seconds = transcribed;
  transcript.edited_at_unix_seconds = edited;
  transcript.provisional = provisional;
  records::Segment segment;
  segment.start_ms = 0;
  segment.end_ms = 900;
  segment.text = std::string(text);
  records::TrackTranscript track;
  track.source_wav_relative = "chunks/0001/mic.wav";
  track.segments.push_back(segment);
  transcript.chunks.push_back({1, {track}});
  return *records::serialize_session_transcript(transcript);
}

}  // namespace tamsu::phone_sync::testing
