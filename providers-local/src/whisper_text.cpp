#include "whisper_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <tamsu/transcript/transcript.hpp>

namespace tamsu::providers_local {
namespace {

// Characters in order, an ill-formed part as one U+FFFD with its bytes.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    f(step.code_point, text.substr(at, step.length));
    at += step.length;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::min(std::max(v, lo), hi);
}

std::uint32_t to_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(clamp64(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<float> env_float(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || common::check_utf8(value).has_value()) return std::nullopt;
  return parse_override_float(value);
}

double window_rms(std::span<const float> samples, std::size_t first) {
  const std::size_t last = std::min(first + 320, samples.size());
  double sum = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  return std::sqrt(sum / static_cast<double>(last - first));
}

}  // namespace

std::string utf8_error_text(const common::Utf8Error& error) {
  if (error.error_length) {
    return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.",
                       error.valid_up_to, *error.error_length);
  }
  return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.",
                     error.valid_up_to);
}

std::string clean_decoded_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (is_control(c) || c == 0xFFFD) return;
    kept += bytes;
  });
  return std::string(transcript::trim_white_space(kept));
}

bool is_non_speech_text(std::string_view text) {
  const std::string_view t = transcript::trim_white_space(text);
  if (t.empty()) return true;
  const char first = t.front();
  const char last = t.back();
  if ((first == '(' && last == ')') || (first == '*' && last == '*') ||
      (first == '[' && last == ']')) {
    return true;
  }
  bool alphanumeric = false;
  for_each_code_point(t, [&](char32_t c, std::string_view) {
    alphanumeric = alphanumeric || transcript::is_alphanumeric(c);
  });
  return !alphanumeric;
}

std::optional<std::string> prompt_for_decoding(const std::optional<std::string>& prompt) {
  if (!prompt) return std::nullopt;
  std::string kept;
  std::size_t characters = 0;
  for_each_code_point(*prompt, [&](char32_t c, std::string_view bytes) {
    if (characters == 800) return;
    ++characters;
    if (c == 0) {
      kept += ' ';
      return;
    }
    // An invalid byte cannot reach here from a Rust-like string; keep it as
    // U+FFFD so the prompt handed to the library is always UTF-8.
    kept += c == common::kReplacementCharacter && bytes != common::kReplacementUtf8
                ? common::kReplacementUtf8
                : bytes;
  });
  if (transcript::trim_white_space(kept).empty()) return std::nullopt;
  return kept;
}

std::vector<TimedPiece> words_from_tokens(std::span<const DecodedToken> tokens, std::int32_t eot,
                                          std::int64_t segment_start_ms,
                                          std::int64_t segment_end_ms) {
  std::vector<TimedPiece> raw;
  for (const DecodedToken& token : tokens) {
    if (token.id >= eot || !token.text) continue;
    const std::string& bytes = *token.text;
    const std::int64_t t0 = token.t0 * 10;
    const std::int64_t t1 = token.t1 * 10;
    if (raw.empty() || (!bytes.empty() && is_ascii_space(bytes.front()))) {
      raw.push_back({bytes, t0, t1});
      continue;
    }
    raw.back().text += bytes;
    raw.back().end_ms = t1;
  }

  std::vector<TimedPiece> words;
  const std::int64_t hi = std::max(segment_start_ms, segment_end_ms);
  std::int64_t cursor = segment_start_ms;
  for (TimedPiece& word : raw) {
    std::string text = clean_decoded_text(common::utf8_lossy(word.text));
    if (text.empty()) continue;
    std::int64_t start = clamp64(word.start_ms, segment_start_ms, hi);
    start = std::max(start, cursor);
    const std::int64_t end = clamp64(word.end_ms, start, std::max(hi, start));
    cursor = start;
    words.push_back({std::move(text), start, end});
  }
  return words;
}

records::Segment batch_segment(std::string text, std::int64_t start_ms, std::int64_t end_ms,
                               std::vector<TimedPiece> pieces) {
  records::Segment segment;
  segment.start_ms = to_u32(start_ms);
  segment.end_ms = to_u32(end_ms);
  for (TimedPiece& piece : pieces) {
    std::string word(transcript::trim_white_space(piece.text));
    if (word.empty()) continue;
    segment.words.push_back({std::move(word), to_u32(piece.start_ms), to_u32(piece.end_ms)});
  }
  if (segment.words.empty()) {
    segment.text = std::move(text);
    return segment;
  }
  const std::uint32_t lo = segment.words.front().start_ms;
  const std::uint32_t hi = std::max(lo, segment.words.back().end_ms);
  std::string joined;
  for (records::Word& word : segment.words) {
    word.start_ms = std::clamp(word.start_ms, lo, hi);
    word.end_ms = std::clamp(word.end_ms, word.start_ms, hi);
    if (!joined.empty()) joined += ' ';
    joined += word.text;
  }
  segment.text = std::move(joined);
  return segment;
}

std::optional<float> parse_override_float(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // A leading plus is a valid sign; from_chars only takes the minus.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float parsed = 0.0F;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Out of range still means a number: it rounds to infinity or zero.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    const double wide = std::strtod(std::string(text).c_str(), nullptr);
    return static_cast<float>(wide);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

DecodeOverrides read_decode_overrides() {
  DecodeOverrides overrides;
  // whisper.cpp lists every temperature from 0 up to 1 in these steps before
  // it decodes: a tiny step never reaches 1 (the sum stops growing) and fills
  // memory, and a small one means thousands of fallback decodes. Zero or a
  // negative step still turns the fallback off.
  constexpr float kSmallestTemperatureStep = 0.01F;
  if (auto v = env_float("TAMSU_WHISPER_TEMP_INC");
      v && !(*v > 0.0F && *v < kSmallestTemperatureStep)) {
    overrides.temperature_inc = *v;
  }
  if (auto v = env_float("TAMSU_WHISPER_ENTROPY_THOLD")) overrides.entropy_thold = *v;
  if (auto v = env_float("TAMSU_WHISPER_LOGPROB_THOLD")) overrides.logprob_thold = *v;
  return overrides;
}

std::string whisper_failure_text(int result) {
  switch (result) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                         result);
  }
}

namespace {

// The level from which a 20 ms window of the 16 kHz samples [from, to) is
// speech, for a stretch that reaches RMS 0.006 (-44 dBFS) at all: 0.006,
// or 20 dB below the stretch's loudest window where that is lower. A quiet
// talker (30 dB down, only the loudest syllables over 0.006) keeps its
// words that way, and no bound moves further in than the fixed level
// would take it. Speech stands 6 dB over the stretch's quietest window and
// over RMS 0.001 (-60 dBFS, the noise of a quiet room).
std::optional<double> speech_level(std::span<const float> samples, std::size_t from,
                                   std::size_t to) {
  constexpr double kFixed = static_cast<double>(0.006F);
  constexpr double kBelowLoudest = 0.1;
  constexpr double kOverQuietest = 2.0;
  constexpr double kFloor = 0.001;
  double loudest = 0.0;
  double quietest = std::numeric_limits<double>::infinity();
  for (std::size_t first = from; first < to && first < samples.size(); first += 320) {
    const double level = window_rms(samples, first);
    loudest = std::max(loudest, level);
    quietest = std::min(quietest, level);
  }
  if (!(loudest >= kFixed)) return std::nullopt;
  return std::min(kFixed, std::max({loudest * kBelowLoudest, quietest * kOverQuietest, kFloor}));
}

}  // namespace

void tighten_to_speech(std::vector<records::Segment>& segments, std::span<const float> samples) {
  constexpr std::size_t kWindow = 320;
  const std::uint64_t total_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / 16000;
  for (records::Segment& segment : segments) {
    const std::uint64_t e = std::min<std::uint64_t>(segment.end_ms, total_ms);
    if (segment.start_ms >= e) continue;
    // Whisper times the last segment of a cut-off sentence to the end of its
    // 30 s window, past the audio; speech too quiet for the scans below
    // would keep that end.
    if (segment.end_ms > e) {
      transcript::clamp_segment_bounds(segment, segment.start_ms, static_cast<std::uint32_t>(e));
    }
    const std::size_t end_sample = static_cast<std::size_t>(e * 16);
    const std::optional<double> level =
        speech_level(samples, static_cast<std::size_t>(segment.start_ms) * 16, end_sample);
    if (!level) continue;
    const double threshold = *level;

    std::optional<std::size_t> start_sample;
    for (std::size_t first = static_cast<std::size_t>(segment.start_ms) * 16; first < end_sample;
         first += kWindow) {
      if (window_rms(samples, first) >= threshold) {
        start_sample = first;
        break;
      }
    }
    if (!start_sample) continue;

    std::uint64_t new_end = e;
    for (std::size_t k = 1;; ++k) {
      const std::size_t back = k * kWindow;
      const std::size_t b = back > end_sample ? 0 : end_sample - back;
      if (b <= *start_sample) break;
      if (window_rms(samples, b) >= threshold) {
        new_end = std::min(b + kWindow, end_sample) / 16;
        break;
      }
    }
    const std::uint64_t new_start = *start_sample / 16;
    if (new_end > new_start) {
      transcript::clamp_segment_bounds(segment, static_cast<std::uint32_t>(new_start),
                                       static_cast<std::uint32_t>(new_end));
    }
  }
}

std::string cpu_backend_label(std::string_view file_name) {
  constexpr std::string_view kPrefix = "libggml-cpu-";
  constexpr std::string_view kSuffix = ".so";
  if (file_name.size() <= kPrefix.size() + kSuffix.size() || !file_name.starts_with(kPrefix) ||
      !file_name.ends_with(kSuffix)) {
    return "CPU";
  }
  file_name.remove_prefix(kPrefix.size());
  file_name.remove_suffix(kSuffix.size());
  return fmt::format("CPU ({})", file_name);
}

}  // namespace tamsu::providers_local
