/*
 * Turns WAV files into mono samples, either 16-bit integers or floats. The whole-file readers
 * collect the samples of all channels in read_raw_track and mix them down afterwards, while
 * SessionWavReader keeps its place in the data chunk between calls and averages each frame as it
 * goes. In both, the header has to be read from the stream first, because the sample reads carry
 * on from where that leaves it. A file cut short gives what it holds; the whole-file readers log a
 * warning for that and fail only when not one sample was read.
 */
#include "tamsu/audio/wav_reader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::audio {
namespace {

constexpr const char* kTarget = "tamsu::audio::wav_io";
// Upper size of an ordinary read. Its users round it down to whole samples or frames: 24-bit mono
// is read 65535 bytes at a time.
constexpr std::size_t kPieceBytes = 64 * 1024;

std::string shown(const std::filesystem::path& path) { return common::utf8_lossy(path.native()); }

// One sample of `width` little-endian bytes as a float in [-1, 1).
float sample_as_float(const std::uint8_t* bytes, std::size_t width, bool is_float) {
  // Float samples are handed on as stored, neither scaled nor clamped, so values outside [-1, 1)
  // can come out; float_sample_to_i16 clamps them later. The bytes are copied because they need
  // not be aligned for a 32-bit load.
  if (is_float) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes, 4);
    return std::bit_cast<float>(raw);
  }
  // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives
  // 127/128.
  if (width == 1) return static_cast<float>(static_cast<int>(bytes[0]) - 128) / 128.0f;
  // Sign-extend the top byte, then scale by the container's width. Of a
  // container wider than 8 bytes only the top 8 count: the bytes below them
  // lie far under a float's precision, and would overflow the sum.
  const std::size_t used = std::min<std::size_t>(width, 8);
  const std::uint8_t* top = bytes + (width - used);
  // Only the top byte carries the sign; the lower ones are added as unsigned. The 24-bit bytes 80
  // FE FF go -1, then -1 * 256 + 254 = -2, then -2 * 256 + 128 = -384.
  std::int64_t value = static_cast<std::int8_t>(top[used - 1]);
  for (std::size_t b = used - 1; b-- > 0;) value = value * 256 + top[b];
  return static_cast<float>(static_cast<double>(value) /
                            std::ldexp(1.0, static_cast<int>(used * 8 - 1)));
}

// Rounds halves away from zero and clamps: 0.5 gives 16384, while 1.0 scales to 32768 and is held
// at 32767.
std::int16_t float_sample_to_i16(float x) {
  const float scaled = std::round(x * 32768.0f);
  // std::clamp would let a NaN through, and converting one to an integer is undefined.
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Mean of each frame of `channels` samples; a last, short frame is divided by
// what it holds.
template <class T, class Sum>
std::vector<T> mix_down(const std::vector<T>& samples, std::size_t channels, auto finish) {
  // `channels` must not be 0, or the loop would never advance; both callers come here only with
  // two or more. `Sum` has to hold a whole frame: 65535 channels of -32768 add up to -2147450880,
  // which still fits 32 bits.
  std::vector<T> mono;
  mono.reserve(samples.size() / channels + 1);
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    const std::size_t n = std::min(channels, samples.size() - at);
    Sum sum = 0;
    for (std::size_t c = 0; c < n; ++c) sum += samples[at + c];
    mono.push_back(finish(sum, n));
  }
  return mono;
}

// One whole frame of `channels` samples as one 16-bit sample: integers summed
// and divided toward zero, anything else averaged as floats.
std::int16_t mono_frame(const std::uint8_t* bytes, const sealfile::WavHeader& header) {
  const std::size_t width = header.bytes_per_sample;
  const std::size_t channels = header.channels;
  // 16-bit samples stay integers so that the result matches read_wav_samples: -3 and 2 sum to -1
  // and give 0, where the float path would round -0.5 to -1.
  if (!header.is_float && width == 2) {
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      sum += static_cast<std::int16_t>(bytes[2 * c] | (bytes[2 * c + 1] << 8));
    }
    return static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  }
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) {
    sum += sample_as_float(bytes + c * width, width, header.is_float);
  }
  return float_sample_to_i16(channels < 2 ? sum : sum / static_cast<float>(channels));
}

}  // namespace

// Reads on from the stream's current position, so the caller must have read the header from it
// already. `frames` alone limits the read; header.data_len is not consulted. A failed or short
// read ends the loop without a report, and the caller sees it only as fewer samples than asked
// for.
std::vector<std::int16_t> read_wav_frames(sealfile::WavStream& stream,
                                          const sealfile::WavHeader& header, std::uint64_t frames) {
  std::vector<std::int16_t> out;
  const std::size_t frame_bytes = std::size_t{header.bytes_per_sample} * header.channels;
  if (frame_bytes == 0 || frames == 0) return out;
  // Room made once, for no more frames than the stream still holds.
  out.reserve(static_cast<std::size_t>(std::min(frames, stream.remaining() / frame_bytes)));
  // A frame wider than kPieceBytes would give 0 here and the loop would make no progress, hence at
  // least one frame.
  const std::size_t per_piece = std::max<std::size_t>(1, kPieceBytes / frame_bytes);
  std::vector<std::uint8_t> piece(per_piece * frame_bytes);
  std::uint64_t left = frames;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, per_piece));
    auto got = stream.read_up_to(std::span(piece.data(), want * frame_bytes));
    if (!got) break;
    // The division drops a frame cut off by the end of the stream.
    const std::size_t whole = *got / frame_bytes;
    for (std::size_t f = 0; f < whole; ++f)
      out.push_back(mono_frame(piece.data() + f * frame_bytes, header));
    if (whole < want) break;
    left -= whole;
  }
  return out;
}

std::string WavError::to_string() const { return fmt::format("wav {}: {}", shown(path), message); }

namespace {

// What a file's data holds before conversion: 16-bit samples as they are
// (unless floats were asked for), anything else as floats, all channels.
struct RawTrack {
  std::uint32_t sample_rate = 0;
  std::size_t channels = 1;
  // Tells which vector was filled: `ints` when true, `floats` when false. The other one stays
  // empty.
  bool direct = false;
  std::vector<std::int16_t> ints;
  std::vector<float> floats;
};

// With `must_read_all` a failed read is an error even after good samples; without it those samples
// are kept. A stream that merely ends before data_len is treated alike in both modes: a warning if
// anything was read, an error if not.
std::expected<RawTrack, WavError> read_raw_track(const std::filesystem::path& path, bool as_floats,
                                                 bool must_read_all = false) {
  auto fail = [&path](std::string message) {
    return std::unexpected(WavError{path, std::move(message)});
  };
  auto stream = sealfile::WavStream::open(path);
  if (!stream) return fail(stream.error().display());
  auto header = sealfile::read_wav_stream_header(*stream);
  if (!header) return fail(header.error());

  const std::size_t width = header->bytes_per_sample;
  const std::size_t channels = header->channels;
  const bool direct = !as_floats && !header->is_float && width == 2;
  std::vector<std::int16_t> ints;
  std::vector<float> floats;

  // Room for every sample at once, so that a long track is never moved
  // while it grows: those the header declares, but no more than the stream
  // still holds (a header can claim 4 GB of a short file). Read in pieces,
  // and grown past that only by a file that grows while it is read.
  const std::uint64_t expected = std::min(header->data_len, stream->remaining()) / width;
  if (direct) {
    ints.reserve(static_cast<std::size_t>(expected));
  } else {
    floats.reserve(static_cast<std::size_t>(expected));
  }
  // A whole number of samples, so that a full piece leaves nothing to carry over. A read may
  // return less than asked, though, and split a sample.
  std::vector<std::uint8_t> piece(kPieceBytes - kPieceBytes % width);
  std::size_t carried = 0;  // bytes of an incomplete sample at the piece's start
  std::uint64_t left = header->data_len;
  std::string broken;
  while (left > 0) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size() - carried));
    auto got = stream->read(std::span(piece.data() + carried, want));
    if (!got) {
      if (must_read_all) return fail(got.error().display());
      broken = got.error().display();
      break;
    }
    // The header promised `left` more bytes, but the stream has ended.
    if (*got == 0) {
      broken = "Failed to read enough bytes.";
      break;
    }
    left -= *got;
    const std::size_t have = carried + *got;
    // With 16-bit samples, 5 bytes at hand give 4 to convert and 1 to carry.
    const std::size_t whole = have - have % width;
    if (direct && whole > 0) {
      // Grown a piece at a time and filled in one pass: a 5-minute track is
      // millions of samples.
      const std::size_t start = ints.size();
      ints.resize(start + whole / 2);
      std::int16_t* out = ints.data() + start;
      // On a little-endian machine the file's bytes already have the layout of int16_t.
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, piece.data(), whole);
      } else {
        for (std::size_t i = 0; i < whole; i += 2)
          out[i / 2] = static_cast<std::int16_t>(piece[i] | (piece[i + 1] << 8));
      }
    } else if (!direct) {
      for (std::size_t i = 0; i < whole; i += width)
        floats.push_back(sample_as_float(piece.data() + i, width, header->is_float));
    }
    // The incomplete sample moves to the front and the next read continues right behind it. When
    // not even one sample was complete, source and target are the same bytes, which memmove
    // permits.
    carried = have - whole;
    std::memmove(piece.data(), piece.data() + whole, carried);
  }
  // An empty data chunk never enters the loop, so `broken` stays empty and the result is a track
  // of no samples, not an error.
  const std::size_t kept = direct ? ints.size() : floats.size();
  if (!broken.empty()) {
    if (kept == 0) return fail(broken);
    TAMSU_WARN(kTarget, "wav {}: truncated tail ({}); kept {} samples", shown(path), broken, kept);
  }

  return RawTrack{header->sample_rate, channels, direct, std::move(ints), std::move(floats)};
}

// Expects a track read as floats, not a `direct` one. A mono track's vector is moved out, so
// `raw.floats` must not be used afterwards.
std::vector<float> mono_floats(RawTrack& raw) {
  if (raw.channels < 2) return std::move(raw.floats);
  return mix_down<float, float>(raw.floats, raw.channels, [](float sum, std::size_t n) {
    return sum / static_cast<float>(n);
  });
}

}  // namespace

namespace {

std::expected<WavSamples, WavError> read_track_samples(const std::filesystem::path& path,
                                                       bool must_read_all) {
  auto raw = read_raw_track(path, false, must_read_all);
  if (!raw) return std::unexpected(std::move(raw.error()));
  WavSamples out;
  out.sample_rate = raw->sample_rate;
  if (raw->direct) {
    // Moving the mono vector keeps the single allocation made by read_raw_track. Means of several
    // channels are cut toward zero, as in mono_frame.
    out.samples = raw->channels < 2
                      ? std::move(raw->ints)
                      : mix_down<std::int16_t, std::int32_t>(
                            raw->ints, raw->channels, [](std::int32_t sum, std::size_t n) {
                              return static_cast<std::int16_t>(sum / static_cast<std::int32_t>(n));
                            });
    return out;
  }
  // The channels are averaged as floats first and rounded once at the end, so rounding errors of
  // single channels do not add up.
  const std::vector<float> floats = mono_floats(*raw);
  out.samples.reserve(floats.size());
  for (float x : floats) out.samples.push_back(float_sample_to_i16(x));
  return out;
}

}  // namespace

std::expected<WavSamples, WavError> read_wav_samples(const std::filesystem::path& path) {
  return read_track_samples(path, false);
}

std::expected<WavSamples, WavError> read_whole_wav_samples(const std::filesystem::path& path) {
  return read_track_samples(path, true);
}

std::expected<WavTrack, WavError> load_wav_track(const std::filesystem::path& path) {
  // Asking for floats keeps the half steps that integer means of 16-bit channels would lose.
  auto raw = read_raw_track(path, true);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return WavTrack{mono_floats(*raw), raw->sample_rate};
}

// The path travels beside the error, so the message goes in without the "wav path:" prefix of
// to_string.
std::pair<std::filesystem::path, syncsafe::IoError> wav_error_to_io_error(const WavError& error) {
  return {error.path, syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other, error.message)};
}

namespace {

// On success `stream` stands behind the header, ready for the samples. It may also be filled when
// the header is refused, so callers go by the returned value.
std::expected<sealfile::WavHeader, syncsafe::IoError> open_session_wav(
    const std::filesystem::path& path, std::optional<sealfile::WavStream>& stream) {
  auto opened = sealfile::WavStream::open(path);
  if (!opened) return std::unexpected(opened.error());
  stream.emplace(std::move(*opened));
  auto header = sealfile::read_wav_stream_header(*stream);
  if (!header) {
    return std::unexpected(
        syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData, header.error(), path));
  }
  return *header;
}

}  // namespace

// Counts from the header alone without reading samples: 12 data bytes of 16-bit stereo are 12 / 4
// = 3 frames. An absent file, a bad header and another sample rate all give nullopt.
std::optional<std::uint64_t> session_wav_frames(const std::filesystem::path& path) {
  std::optional<sealfile::WavStream> stream;
  auto header = open_session_wav(path, stream);
  if (!header || header->sample_rate != kSessionSampleRate) return std::nullopt;
  const std::uint64_t block = std::uint64_t{header->bytes_per_sample} * header->channels;
  if (block == 0) return std::nullopt;
  return header->data_len / block;
}

struct SessionWavReader::State {
  sealfile::WavStream stream;
  sealfile::WavHeader header;
  // Bytes of the data chunk not yet read or skipped: what follows the chunk
  // (a tag list, a tool's own chunk) is not audio.
  std::uint64_t data_left = 0;
  std::vector<std::uint8_t> piece;
  std::optional<syncsafe::IoError> error;
  // Set at the end of the data or on a failed read, and never reset: later read_mono calls return
  // 0.
  bool ended = false;
};

SessionWavReader::SessionWavReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defined here because unique_ptr can delete a State
// only where the type is complete.
SessionWavReader::SessionWavReader(SessionWavReader&&) noexcept = default;
SessionWavReader& SessionWavReader::operator=(SessionWavReader&&) noexcept = default;
SessionWavReader::~SessionWavReader() = default;

std::expected<SessionWavReader, syncsafe::IoError> SessionWavReader::open(
    const std::filesystem::path& path) {
  std::optional<sealfile::WavStream> stream;
  auto header = open_session_wav(path, stream);
  if (!header) return std::unexpected(header.error());
  if (header->sample_rate != kSessionSampleRate) {
    return std::unexpected(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::InvalidData,
        fmt::format("{} is {} Hz", shown(path), header->sample_rate), path));
  }
  return SessionWavReader(std::make_unique<State>(
      State{std::move(*stream), *header, header->data_len, {}, std::nullopt, false}));
}

// The header's total; neither skip nor read_mono lowers it.
std::uint64_t SessionWavReader::frames() const { return state_->header.frames; }

// Comparing by division avoids the overflow that a huge `frames` times frame_bytes could cause.
// With 12 bytes of 16-bit stereo left, skipping 1 frame passes 4 bytes, and skipping 4 passes all
// 12.
void SessionWavReader::skip(std::uint64_t frames) {
  State& s = *state_;
  const std::uint64_t frame_bytes = std::uint64_t{s.header.bytes_per_sample} * s.header.channels;
  const std::uint64_t bytes =
      frame_bytes == 0 || frames > s.data_left / frame_bytes ? s.data_left : frames * frame_bytes;
  // data_left and the stream must move together, or read_mono would take bytes behind the chunk
  // for audio.
  s.data_left -= bytes;
  s.stream.skip(bytes);
}

// read_mono returns 0 both at the end and after a failure; this tells the two apart.
const std::optional<syncsafe::IoError>& SessionWavReader::read_error() const {
  return state_->error;
}

// Appends to `out` without clearing it and returns the number of frames added. Frames decoded
// before a failure in the same call stay in `out` and are counted.
std::uint64_t SessionWavReader::read_mono(std::uint64_t max_frames, std::vector<float>& out) {
  State& s = *state_;
  const std::size_t width = s.header.bytes_per_sample;
  const std::size_t channels = s.header.channels;
  const std::size_t frame_bytes = width * channels;
  // Integer samples of 1 to 4 bytes and 32-bit floats are read; any other
  // layout reads nothing.
  const bool readable = s.header.is_float ? width == 4 : width >= 1 && width <= 4;
  if (frame_bytes == 0 || !readable || s.ended || max_frames == 0) return 0;
  const std::size_t per_piece = std::max<std::size_t>(1, kPieceBytes / frame_bytes);
  s.piece.resize(per_piece * frame_bytes);
  std::uint64_t appended = 0;
  while (appended < max_frames) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({max_frames - appended, per_piece, s.data_left / frame_bytes}));
    // The other two limits are at least 1 here, so 0 means that less than one frame of the chunk
    // is left.
    if (want == 0) {
      s.ended = true;
      break;
    }
    auto got = s.stream.read_up_to(std::span(s.piece.data(), want * frame_bytes));
    if (!got) {
      s.error = got.error();
      s.ended = true;
      break;
    }
    const std::size_t whole = *got / frame_bytes;
    for (std::size_t f = 0; f < whole; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c)
        sum +=
            sample_as_float(s.piece.data() + f * frame_bytes + c * width, width, s.header.is_float);
      out.push_back(channels < 2 ? sum : sum / static_cast<float>(channels));
    }
    appended += whole;
    s.data_left -= whole * frame_bytes;
    if (whole < want) {
      s.ended = true;
      break;
    }
  }
  return appended;
}

// An offset past the end is no error: skip uses up the chunk and 0 is returned. After a read error
// `out` may already have grown.
std::expected<std::uint64_t, syncsafe::IoError> read_session_wav_samples(
    const std::filesystem::path& path, std::uint64_t frame_offset, std::uint64_t max_frames,
    std::vector<float>& out) {
  auto reader = SessionWavReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  reader->skip(frame_offset);
  const std::uint64_t appended = reader->read_mono(max_frames, out);
  if (reader->read_error()) return std::unexpected(*reader->read_error());
  return appended;
}

}  // namespace tamsu::audio
