// A session track's samples, whatever form the file has: a plain WAV file or
// a sealed stream (read with the session key), any sample format the WAV
// header reader accepts (8/16/24/32-bit integers, 32-bit float), all
// channels mixed down to one. A track cut short by a crash keeps the samples
// before its damaged tail.
//
//   auto track = read_wav_samples(chunk / "mic.wav");
//   if (!track) return fail(track.error().to_string());   // "wav {path}: {cause}"
//   use(track->samples, track->sample_rate);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {
class WavStream;
struct WavHeader;
}  // namespace tamsu::sealfile

namespace tamsu::audio {

struct WavError {
  std::filesystem::path path;
  // The cause, without the path.
  std::string message;
  // "wav {}: {}"
  std::string to_string() const;
};

struct WavSamples {
  std::vector<std::int16_t> samples;
  // As the file states it; checking it is the caller's business.
  std::uint32_t sample_rate = 0;
};

// 16-bit files are read as they are; other formats through floats (integer
// samples × 1/2^(bits−1), 8-bit around 128), converted back as x × 32768
// rounded half away from zero and clamped. Several channels become their
// mean per frame (integers: truncated toward zero; a last incomplete frame
// divided by what it holds). When the data ends, or a read fails, before the
// count the header declares, the samples read so far are kept with the
// warning "wav {}: truncated tail ({}); kept {} samples"; with none read it
// is the error.
[[nodiscard]] std::expected<WavSamples, WavError> read_wav_samples(
    const std::filesystem::path& path);
// The same, failing where read_wav_samples keeps what came before a read
// that failed (a sealed segment that does not open): for a caller that
// rewrites the file from what it read, which would lose the rest. A file
// that simply ends early gives what it holds.
[[nodiscard]] std::expected<WavSamples, WavError> read_whole_wav_samples(
    const std::filesystem::path& path);

struct WavTrack {
  // Mono, in [-1, 1).
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// The same file as floats: every format through its float value (16-bit as
// sample ÷ 32768), channels averaged as floats, with the same truncated-tail
// rule and warning as read_wav_samples.
[[nodiscard]] std::expected<WavTrack, WavError> load_wav_track(const std::filesystem::path& path);

// The file the read failed on, and the failure as a general I/O error whose
// text is the reader's cause (without the path).
std::pair<std::filesystem::path, syncsafe::IoError> wav_error_to_io_error(const WavError& error);

// The rate every session track is recorded at.
inline constexpr std::uint32_t kSessionSampleRate = 16000;

// The frames a session track's header declares (data bytes ÷ block size),
// for a file that is still being written as much as for a finished one;
// nothing when it cannot be opened or read, or is not at 16 kHz.
[[nodiscard]] std::optional<std::uint64_t> session_wav_frames(const std::filesystem::path& path);

// A session track read front to back in blocks, for a pass over a whole
// file that never holds it whole: opened once, each block appended as mono
// floats (channels averaged). Only the data chunk is read: chunks after it
// are not audio, and a chunk that claims more than the file holds ends with
// the file.
//
//   auto reader = SessionWavReader::open(chunk / "system.wav");
//   std::vector<float> block;
//   while (reader->read_mono(160000, block) > 0) { use(block); block.clear(); }
class SessionWavReader {
 public:
  // InvalidData with the header reader's text for a header it refuses, and
  // "{path} is {rate} Hz" for a rate other than 16 kHz.
  [[nodiscard]] static std::expected<SessionWavReader, syncsafe::IoError> open(
      const std::filesystem::path& path);
  SessionWavReader(SessionWavReader&&) noexcept;
  SessionWavReader& operator=(SessionWavReader&&) noexcept;
  ~SessionWavReader();

  // The frames the header declares.
  std::uint64_t frames() const;
  // Moves past `frames` frames.
  void skip(std::uint64_t frames);
  // Appends up to `max_frames` frames; the count appended, which is short at
  // the end of the data and after a read that failed (0 from then on).
  std::uint64_t read_mono(std::uint64_t max_frames, std::vector<float>& out);
  // The failure that ended the last read early, if one did.
  const std::optional<syncsafe::IoError>& read_error() const;

 private:
  struct State;
  explicit SessionWavReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Appends up to `max_frames` frames from `frame_offset` on to `out` as mono
// floats (channels averaged); the count appended. A rate other than 16 kHz
// is InvalidData "{path} is {rate} Hz".
[[nodiscard]] std::expected<std::uint64_t, syncsafe::IoError> read_session_wav_samples(
    const std::filesystem::path& path, std::uint64_t frame_offset, std::uint64_t max_frames,
    std::vector<float>& out);

// Up to `frames` sample frames from a stream that stands inside the data of
// the WAV `header` describes (after read_wav_stream_header and any skip),
// each converted and mixed down as read_wav_samples does. Reading stops
// quietly at the end of the data or at a read failure: what was read is the
// answer.
std::vector<std::int16_t> read_wav_frames(sealfile::WavStream& stream,
                                          const sealfile::WavHeader& header, std::uint64_t frames);

}  // namespace tamsu::audio
