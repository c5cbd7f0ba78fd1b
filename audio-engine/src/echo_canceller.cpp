#include "tamsu/audio/echo_canceller.hpp"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tamsu::audio {
namespace {

constexpr float kToFloat = 1.0f / 32768.0f;
// The echo path's gain before the canceller has measured it: -40 dB.
constexpr float kAssumedEchoPathGain = 0.01f;

void silence_library_logging() {
  // Process-wide: the WebRTC library's log settings are its own globals.
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
  });
}

webrtc::AudioProcessing::Config module_config() {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  config.high_pass_filter.enabled = true;
  config.high_pass_filter.apply_in_full_band = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  config.gain_controller2.adaptive_digital.enabled = false;
  return config;
}

// The full canceller's own settings, as the library has them but for the
// echo path it assumes before it has learnt the real one: at the library's
// gain of 1 it takes every far-end sound for an echo as loud as the far end
// and mutes the user under it, and where the microphone hears no echo at
// all it never learns otherwise (the user's words 60 to 85 dB down under
// the far end for the whole call).
webrtc::EchoCanceller3Config canceller_config() {
  webrtc::EchoCanceller3Config config;
  config.ep_strength.default_gain = kAssumedEchoPathGain;
  return config;
}

std::int16_t to_i16(float x) {
  const float scaled = x * 32768.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Denormal floats slow the module's filters down by orders of magnitude;
// they are flushed to zero while it runs, and the caller's mode restored.
class FlushDenormals {
 public:
#if defined(__SSE__)
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

// Which frames of a recorded track the canceller runs on: those whose far-end
// frame holds a signal, and the hang-over after the last of them.
class FarEndGate {
 public:
  // Whether frame `t` (its first sample) runs through the canceller; its
  // far-end samples, zero-filled, go to `frame`. The far end's first sample
  // stands at `far_starts_at`, silence before it.
  bool admit(std::span<const std::int16_t> far, std::size_t far_starts_at, std::size_t t,
             AecFrame& frame) {
    const std::size_t end = far_starts_at + far.size();
    if (t >= end) {
      count_silent();
      if (silent_run_ >= kAecHangOverFrames) engaged_ = false;
      return false;
    }
    frame.fill(0);
    const std::size_t from = std::max(t, far_starts_at);
    const std::size_t to = std::min(t + kAecFrameSamples, end);
    if (from < to) {
      std::copy_n(far.begin() + static_cast<std::ptrdiff_t>(from - far_starts_at), to - from,
                  frame.begin() + static_cast<std::ptrdiff_t>(from - t));
    }
    if (std::any_of(frame.begin(), frame.end(), [](std::int16_t s) { return s != 0; })) {
      silent_run_ = 0;
      engaged_ = true;
      return true;
    }
    count_silent();
    if (engaged_ && silent_run_ < kAecHangOverFrames) return true;
    engaged_ = false;
    return false;
  }

 private:
  void count_silent() {
    if (silent_run_ < std::numeric_limits<std::uint32_t>::max()) ++silent_run_;
  }
  std::uint32_t silent_run_ = 0;
  bool engaged_ = false;
};

// Microphone samples t … t+159, zero-filled past the track's end; how many
// are real.
std::size_t near_frame(std::span<const std::int16_t> mic, std::size_t t, AecFrame& frame) {
  const std::size_t n = std::min(kAecFrameSamples, mic.size() - t);
  frame.fill(0);
  std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(t), n, frame.begin());
  return n;
}

}  // namespace

AecError AecError::invalid_frame(std::uint64_t expected, std::uint64_t got) {
  AecError error;
  error.kind = Kind::InvalidFrame;
  error.expected = expected;
  error.got = got;
  return error;
}

AecError AecError::module(int code) {
  AecError error;
  error.kind = Kind::Module;
  error.module_code = code;
  return error;
}

std::string_view aec_module_error_name(int code) {
  switch (code) {
    case -2:
      return "Initialization failed";
    case -3:
      return "Unsupported component";
    case -4:
      return "Unsupported function";
    case -5:
      return "Null pointer";
    case -6:
      return "Bad parameter";
    case -7:
      return "Bad sample rate";
    case -8:
      return "Invalid data length";
    case -9:
      return "Invalid number of channels";
    case -10:
      return "File error";
    case -11:
      return "Stream parameter not set";
    case -12:
      return "Feature not enabled";
    default:
      return "Unspecified error";
  }
}

std::string AecError::to_string() const {
  if (kind == Kind::InvalidFrame) {
    return fmt::format("invalid frame: expected {} samples, got {}", expected, got);
  }
  return fmt::format("audio processing module: WebRTC AudioProcessing error: {}",
                     aec_module_error_name(module_code));
}

struct EchoCanceller::Module {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{static_cast<int>(kAecSampleRate), 1};
  // Set once the module has asked for a stream delay: from then on every
  // frame says 0 ms, since the caller has already aligned the far end.
  bool give_delay = false;
};

std::expected<EchoCanceller, AecError> EchoCanceller::create() {
  silence_library_logging();
  auto module = std::make_unique<Module>();
  module->apm = webrtc::AudioProcessingBuilder()
                    .SetConfig(module_config())
                    .SetEchoControlFactory(
                        std::make_unique<webrtc::EchoCanceller3Factory>(canceller_config()))
                    .Create();
  if (!module->apm)
    return std::unexpected(AecError::module(webrtc::AudioProcessing::kNullPointerError));
  return EchoCanceller(std::move(module));
}

EchoCanceller::EchoCanceller(std::unique_ptr<Module> module) : module_(std::move(module)) {}
EchoCanceller::EchoCanceller(EchoCanceller&&) noexcept = default;
EchoCanceller& EchoCanceller::operator=(EchoCanceller&&) noexcept = default;
EchoCanceller::~EchoCanceller() = default;

std::expected<AecFrame, AecError> EchoCanceller::process_frame(std::span<const std::int16_t> near,
                                                               std::span<const std::int16_t> far) {
  if (near.size() != kAecFrameSamples) {
    return std::unexpected(AecError::invalid_frame(kAecFrameSamples, near.size()));
  }
  if (far.size() != kAecFrameSamples) {
    return std::unexpected(AecError::invalid_frame(kAecFrameSamples, far.size()));
  }
  std::array<float, kAecFrameSamples> far_buffer{};
  std::array<float, kAecFrameSamples> near_buffer{};
  for (std::size_t i = 0; i < kAecFrameSamples; ++i) {
    far_buffer[i] = static_cast<float>(far[i]) * kToFloat;
    near_buffer[i] = static_cast<float>(near[i]) * kToFloat;
  }
  float* far_channel = far_buffer.data();
  float* near_channel = near_buffer.data();
  webrtc::AudioProcessing& apm = *module_->apm;
  const webrtc::StreamConfig& stream = module_->stream;
  {
    FlushDenormals flush;
    if (int code = apm.ProcessReverseStream(&far_channel, stream, stream, &far_channel);
        code != 0) {
      return std::unexpected(AecError::module(code));
    }
    if (module_->give_delay) apm.set_stream_delay_ms(0);
    int code = apm.ProcessStream(&near_channel, stream, stream, &near_channel);
    if (code == webrtc::AudioProcessing::kStreamParameterNotSetError && !module_->give_delay) {
      // The module refused the frame before touching it; say 0 ms and
      // give it the same frame again.
      module_->give_delay = true;
      apm.set_stream_delay_ms(0);
      code = apm.ProcessStream(&near_channel, stream, stream, &near_channel);
    }
    if (code != 0) return std::unexpected(AecError::module(code));
  }
  AecFrame out{};
  for (std::size_t i = 0; i < kAecFrameSamples; ++i) out[i] = to_i16(near_buffer[i]);
  return out;
}

AecStatistics EchoCanceller::statistics() const {
  const webrtc::AudioProcessingStats stats = module_->apm->GetStatistics();
  AecStatistics out;
  if (stats.delay_ms && *stats.delay_ms >= 0)
    out.delay_ms = static_cast<std::uint32_t>(*stats.delay_ms);
  if (stats.echo_return_loss) out.erl_db = *stats.echo_return_loss;
  if (stats.echo_return_loss_enhancement) out.erle_db = *stats.echo_return_loss_enhancement;
  if (stats.residual_echo_likelihood)
    out.residual_echo_likelihood = *stats.residual_echo_likelihood;
  return out;
}

// A click on the near end of a fresh module, with a silent far end, comes
// out where its loudest sample lies.
std::size_t aec_output_latency() {
  static const std::size_t latency = [] {
    auto probe = EchoCanceller::create();
    if (!probe) return std::size_t{0};
    constexpr std::size_t kFrames = 6;
    const AecFrame silent{};
    AecFrame click{};
    click[0] = 16384;
    std::size_t loudest_at = 0;
    int loudest = 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
      auto out = probe->process_frame(f == 1 ? click : silent, silent);
      if (!out) return std::size_t{0};
      for (std::size_t i = 0; i < kAecFrameSamples; ++i) {
        const int magnitude = std::abs(static_cast<int>((*out)[i]));
        if (magnitude > loudest) {
          loudest = magnitude;
          loudest_at = f * kAecFrameSamples + i;
        }
      }
    }
    if (loudest < 4096 || loudest_at < kAecFrameSamples) return std::size_t{0};
    return loudest_at - kAecFrameSamples;
  }();
  return latency;
}

std::expected<TrackEchoCancelled, AecError> cancel_track_echo(std::span<const std::int16_t> mic,
                                                              std::span<const std::int16_t> far,
                                                              std::size_t far_starts_at) {
  auto canceller = EchoCanceller::create();
  if (!canceller) return std::unexpected(canceller.error());
  AecFrame near{};
  AecFrame far_frame{};
  // The learning pass: the frames that will be cancelled, their output
  // dropped.
  FarEndGate learning;
  for (std::size_t t = 0; t < mic.size(); t += kAecFrameSamples) {
    if (!learning.admit(far, far_starts_at, t, far_frame)) continue;
    near_frame(mic, t, near);
    if (auto learned = canceller->process_frame(near, far_frame); !learned)
      return std::unexpected(learned.error());
  }
  // The module hands its output back a few milliseconds late; silence
  // pushes the learning pass's last samples out of it, so that they do not
  // come out at the first cancelled frame.
  const AecFrame silence{};
  for (int i = 0; i < 2; ++i) {
    if (auto flushed = canceller->process_frame(silence, silence); !flushed)
      return std::unexpected(flushed.error());
  }
  // The module's output runs `latency` samples behind its input. Each sample
  // that comes out is matched with the one that went in that much earlier:
  // `inside` says, oldest first, for each sample still in the module whether
  // it is one of the track's (kept) or filler (the silence above, or a frame
  // that only pushed a stretch's last samples out).
  const std::size_t latency = aec_output_latency();
  std::deque<bool> inside(latency, false);
  std::size_t kept_inside = 0;
  TrackEchoCancelled result;
  result.samples.reserve(mic.size());
  const auto run = [&](const AecFrame& near_in, const AecFrame& far_in,
                       std::size_t keep) -> std::expected<void, AecError> {
    auto cleaned = canceller->process_frame(near_in, far_in);
    if (!cleaned) return std::unexpected(cleaned.error());
    for (std::size_t i = 0; i < kAecFrameSamples; ++i) inside.push_back(i < keep);
    kept_inside += keep;
    for (const std::int16_t sample : *cleaned) {
      if (inside.front()) {
        result.samples.push_back(sample);
        --kept_inside;
      }
      inside.pop_front();
    }
    return {};
  };
  FarEndGate gate;
  for (std::size_t t = 0; t < mic.size(); t += kAecFrameSamples) {
    const std::size_t n = near_frame(mic, t, near);
    ++result.frames_total;
    if (!gate.admit(far, far_starts_at, t, far_frame)) {
      // The last samples of the stretch before are still in the module: this
      // frame with a silent far end, as the hang-over's frames are, pushes
      // them out, and itself passes raw.
      while (kept_inside > 0) {
        if (auto pushed = run(near, silence, 0); !pushed) return std::unexpected(pushed.error());
      }
      result.samples.insert(result.samples.end(), near.begin(), near.begin() + n);
      continue;
    }
    if (auto ran = run(near, far_frame, n); !ran) return std::unexpected(ran.error());
    ++result.frames_cancelled;
  }
  while (kept_inside > 0) {
    if (auto pushed = run(silence, silence, 0); !pushed) return std::unexpected(pushed.error());
  }
  return result;
}

}  // namespace tamsu::audio
