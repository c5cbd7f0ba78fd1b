#include "tamsu/denoise/denoise.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "tamsu/audio/resample.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"

namespace tamsu::denoise {
namespace {

constexpr float kFromI16 = 1.0f / 32768.0f;

// Every sample of the input as a float, in file order. Only integer PCM of
// up to 16 bits reads as 16-bit samples; session tracks are 16-bit mono.
std::expected<std::pair<std::vector<float>, std::uint32_t>, DenoiseError> read_input(
    const std::filesystem::path& path) {
  auto stream = sealfile::WavStream::open(path);
  if (!stream) return std::unexpected(DenoiseError::wav(stream.error().display()));
  auto header = sealfile::read_wav_stream_header(*stream);
  if (!header) return std::unexpected(DenoiseError::wav(header.error()));
  if (header->is_float || header->bits_per_sample > 16) {
    return std::unexpected(DenoiseError::wav(
        fmt::format("cannot read {}-bit {} samples as 16-bit integers", header->bits_per_sample,
                    header->is_float ? "float" : "integer")));
  }
  const std::size_t width = header->bytes_per_sample;
  std::vector<float> samples;
  // Room for the samples the header declares, never more than the stream
  // holds; read in pieces.
  samples.reserve(
      static_cast<std::size_t>(std::min(header->data_len, stream->remaining()) / width));
  std::vector<std::uint8_t> piece(64 * 1024 * width);
  std::uint64_t left = header->data_len;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    auto got = stream->read_exact(std::span(piece.data(), n));
    if (!got) return std::unexpected(DenoiseError::wav(got.error().display()));
    if (!*got) return std::unexpected(DenoiseError::wav("failed to read enough bytes"));
    for (std::size_t i = 0; i < n; i += width) {
      std::int16_t value = 0;
      if (width == 2) {
        value = static_cast<std::int16_t>(piece[i] | (piece[i + 1] << 8));
      } else {
        // 8-bit WAV is unsigned around 128.
        value = static_cast<std::int16_t>(piece[i] - 128);
      }
      samples.push_back(static_cast<float>(value) * kFromI16);
    }
    left -= n;
  }
  return std::pair{std::move(samples), header->sample_rate};
}

// Written whole to a temporary sibling and renamed into place, so a chunk
// never shows a half-written mic_dn.wav that a later pass would take as
// done.
std::expected<void, DenoiseError> write_output(const std::filesystem::path& path,
                                               std::span<const float> samples, std::uint32_t rate) {
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = enhanced_to_i16(samples[i]);
  if (auto written = sealfile::write_session_file_atomic({path, pcm, rate}); !written) {
    return std::unexpected(DenoiseError::wav(written.error().display()));
  }
  return {};
}

}  // namespace

std::string DenoiseError::to_string() const {
  return (kind == Kind::Wav ? "WAV: " : "denoise: ") + message;
}

std::int16_t enhanced_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::expected<void, DenoiseError> denoise_wav_file(const std::filesystem::path& input,
                                                   const std::filesystem::path& output) {
  return denoise_wav_file(input, output, [] { return make_spectral_enhancer(); });
}

std::expected<void, DenoiseError> denoise_wav_file(const std::filesystem::path& input,
                                                   const std::filesystem::path& output,
                                                   const EnhancerFactory& make_enhancer) {
  auto read = read_input(input);
  if (!read) return std::unexpected(read.error());
  auto& [samples, input_rate] = *read;
  if (samples.empty()) return std::unexpected(DenoiseError::denoise("empty input"));
  const std::size_t input_count = samples.size();

  auto made = make_enhancer();
  if (!made) return std::unexpected(DenoiseError::denoise("model init: " + made.error()));
  SpeechEnhancer& enhancer = **made;
  const std::uint32_t model_rate = enhancer.sample_rate();
  const std::size_t hop = enhancer.hop();
  if (hop == 0) return std::unexpected(DenoiseError::denoise("model init: hop size of 0"));

  // The enhancer holds back `delay` samples; zeros after the signal push
  // its last samples out, so the end of the track is not lost. The room for
  // them is made with the signal, which is never moved to grow.
  const std::size_t delay = enhancer.fft_size() - hop + enhancer.lookahead() * hop;
  std::vector<float> signal;
  if (input_rate != model_rate) {
    auto up = audio::resample_signal(samples, input_rate, model_rate, delay + hop);
    if (!up) return std::unexpected(DenoiseError::denoise("resample up: " + up.error()));
    std::vector<float>().swap(samples);
    signal = std::move(*up);
  } else {
    signal = std::move(samples);
  }
  signal.resize(signal.size() + delay, 0.0f);
  if (signal.size() % hop != 0) signal.resize(signal.size() + hop - signal.size() % hop, 0.0f);

  // Enhanced in place: each hop's output, `delay` samples late, goes back
  // into the signal that many samples before the hop just read, so the
  // signal holds the enhanced samples without the delay, in one copy of
  // the track at the enhancer's rate.
  std::vector<float> out_hop(hop);
  for (std::size_t at = 0; at < signal.size(); at += hop) {
    auto done = enhancer.process_hop(std::span(signal).subspan(at, hop), out_hop);
    if (!done) return std::unexpected(DenoiseError::denoise("process: " + done.error()));
    for (std::size_t i = 0; i < hop; ++i) {
      if (at + i >= delay) signal[at + i - delay] = out_hop[i];
    }
  }
  signal.resize(signal.size() - std::min(delay, signal.size()));
  std::vector<float> enhanced = std::move(signal);

  if (input_rate != model_rate) {
    auto down = audio::resample_signal(enhanced, model_rate, input_rate);
    if (!down) return std::unexpected(DenoiseError::denoise("resample down: " + down.error()));
    enhanced = std::move(*down);
  }
  enhanced.resize(input_count, 0.0f);
  return write_output(output, enhanced, input_rate);
}

}  // namespace tamsu::denoise
