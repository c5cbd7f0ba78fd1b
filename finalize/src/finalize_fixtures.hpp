// Session folders for the finalization tests: a manifest, chunk WAV files,
// a heartbeat, and the readers of what a run left behind. Every folder
// under a "sessions" folder is sealed, so the tests run in a
// `SealedProfile`; the chunk audio is written plain, which readers take.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/recording/heartbeat.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::finalize::fixtures {

namespace fs = std::filesystem;

// The fake clock's start, 2026-03-14T09:12:03Z.
inline constexpr std::int64_t kNow = 1773479523;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A 16 kHz mono 16-bit WAV file of `samples` samples of a low tone.
inline void write_wav(const fs::path& path, std::uint32_t samples) {
  auto u32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [](std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  };
  std::string bytes = "RIFF";
  u32(bytes, 36 + samples * 2);
  bytes += "WAVEfmt ";
  u32(bytes, 16);
  u16(bytes, 1);
  u16(bytes, 1);
  u32(bytes, 16000);
  u32(bytes, 32000);
  u16(bytes, 2);
  u16(bytes, 16);
  bytes += "data";
  u32(bytes, samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i)
    u16(bytes, static_cast<std::uint16_t>((i % 40) * 200));
  write_text(path, bytes);
}

struct SessionSpec {
  std::string id{};
  std::int64_t created_at = 0;
  std::uint32_t chunks = 1;
  // A recording segment left open, as a recorder that died leaves it.
  bool open_segment = false;
  std::optional<std::int64_t> finalized_at{};
};

// sessions/{id} with its manifest and `chunks` chunks of one second each.
inline fs::path make_session(const fs::path& sessions, const SessionSpec& spec) {
  fs::create_directories(sessions);
  const fs::path folder = sessions / spec.id;
  records::SessionManifest manifest;
  manifest.session_id = spec.id;
  manifest.created_at_unix_seconds = spec.created_at;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  manifest.finalized_at_unix_seconds = spec.finalized_at;
  for (std::uint32_t i = 1; i <= spec.chunks; ++i) {
    records::ChunkManifest chunk;
    chunk.index = i;
    chunk.started_at_unix_seconds = spec.created_at + i - 1;
    if (!spec.open_segment) chunk.ended_at_unix_seconds = spec.created_at + i;
    chunk.mic_wav_relative =
        "chunks/" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i) + "/mic.wav";
    chunk.system_wav_relative = chunk.mic_wav_relative.substr(0, 12) + "/system.wav";
    manifest.chunks.push_back(chunk);
  }
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = spec.created_at;
  if (!spec.open_segment) segment.stopped_at_unix_seconds = spec.created_at + spec.chunks;
  manifest.recording_segments.push_back(segment);
  auto written = recording::write_initial_manifest(folder, manifest);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().to_string());
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    fs::create_directories(folder / fs::path(chunk.mic_wav_relative).parent_path());
    write_wav(folder / chunk.mic_wav_relative, 16000);
    write_wav(folder / chunk.system_wav_relative, 16000);
  }
  return folder;
}

inline records::SessionManifest manifest_of(const fs::path& folder) {
  auto handle = recording::load_session_manifest(folder);
  EXPECT_TRUE(handle.has_value());
  return handle ? handle->manifest : records::SessionManifest{};
}

// The id of a process that has ended and been reaped.
inline std::uint32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

inline void write_heartbeat(const fs::path& folder, std::uint32_t pid, std::uint64_t ts,
                            std::string_view machine_id) {
  write_text(folder / "heartbeat", recording::format_heartbeat(pid, ts, "host", machine_id));
}

// A session file's plaintext (sealed or plain); empty when unreadable.
inline std::string read_session_text(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// The "stage" records of the session's telemetry, in order.
inline std::vector<std::string> telemetry_stages(const fs::path& folder) {
  std::vector<std::string> stages;
  std::string text = read_session_text(folder / "telemetry.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto value = json::parse_json(std::string_view(text).substr(start, end - start))) {
      const json::JsonValue* kind = value->find("kind");
      const json::JsonValue* stage = value->find("stage");
      if (kind && kind->as_string() && *kind->as_string() == "stage" && stage && stage->as_string())
        stages.push_back(std::string(*stage->as_string()));
    }
    start = end + 1;
  }
  return stages;
}

}  // namespace tamsu::finalize::fixtures
