// The microphone's echo-cancellation stage: lines the far-end reference up
// with each 10 ms microphone frame and runs the echo out when routing calls
// for it and a reference is actually arriving; otherwise the microphone
// passes through unchanged. One owner, one thread: the stage's task feeds it
// frames and sends what each pass produces to the transcriber.
//
//   LiveEchoCore core(context, EchoCanceller::create());
//   core.on_system_frame(frame);
//   if (auto block = core.on_mic_frame(frame)) out.try_send(std::move(*block));
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "live_aec_file.hpp"
#include "reference_alignment.hpp"
#include "stages.hpp"
#include "tamsu/audio/echo_canceller.hpp"

namespace tamsu::live {

struct LiveAecContext {
  // Routing: cancel only while echo cancellation is wanted and the system's
  // own voice processing does not already do it.
  std::shared_ptr<std::atomic<bool>> aec_wanted;
  std::shared_ptr<std::atomic<bool>> mic_voice_processed;
  std::shared_ptr<std::atomic<float>> speech_env_min;
  std::shared_ptr<LevelHistory> history;
  recording::FlightRecorder flight_recorder;
  std::shared_ptr<SessionClockAnchor> anchor;
  // The session folder whose chunks get mic_live_aec.wav; none writes no
  // file.
  std::optional<std::filesystem::path> live_aec_dir;
  // "system-audio-lost" and "system-audio-recovered" go to the recorder.
  runtime::Sender<recording::AudioNotice> notices{nullptr};
  const common::Clock* clock = &common::real_clock();
};

// Where capture stored a microphone frame: its chunk and its first sample's
// index in that chunk's mic.wav.
struct FramePlacement {
  std::uint32_t chunk_index = 0;
  std::uint64_t offset = 0;
};

class LiveEchoCore {
 public:
  LiveEchoCore(LiveAecContext context, std::optional<audio::EchoCanceller> canceller);

  // Each may run a processing pass; its output, with the transcription gain.
  std::optional<TrackAudio> on_system_frame(std::uint64_t position, std::uint64_t stamp_ns,
                                            std::span<const std::int16_t> samples);
  std::optional<TrackAudio> on_mic_frame(std::uint64_t position, std::uint64_t stamp_ns,
                                         std::span<const std::int16_t> samples,
                                         std::optional<FramePlacement> placement = {});
  // The once-a-second timer: a second without microphone frames (a pause)
  // finishes the open chunk file, which a later frame reopens.
  void on_tick();
  // The microphone ended: the open chunk file is finished.
  void on_end();

  bool armed() const { return armed_; }
  bool far_end_live() const { return far_end_live_; }
  bool has_canceller() const { return canceller_.has_value(); }
  std::uint64_t underrun_frames() const { return underrun_frames_; }
  bool loss_reported() const { return loss_reported_; }
  const std::deque<ChunkSpan>& chunk_spans() const { return spans_; }
  bool file_open() const { return file_ && file_->is_open(); }

 private:
  std::optional<TrackAudio> run_pass();
  bool armed_now() const;
  void log_state(bool live);
  void emit_records();
  void on_underrun();
  void on_reference_found();
  void send_notice(recording::AudioNotice notice);
  void write_file(std::uint64_t position, std::span<const std::int16_t> samples);
  void place_output(std::uint64_t position, const audio::AecFrame& raw, bool delayed,
                    bool cancelled, audio::AecFrame& out);
  void flush_tail();

  LiveAecContext c_;
  std::optional<audio::EchoCanceller> canceller_;
  std::deque<std::int16_t> mic_queue_;
  std::uint64_t mic_position_ = 0;
  TimelineRing reference_{80000};
  ReferenceAlignment align_;
  bool armed_ = false;
  bool far_end_live_ = false;
  std::uint32_t silent_frames_ = 0;
  std::uint32_t flips_ = 0;
  bool last_seen_state_ = false;
  bool logged_state_ = false;
  std::optional<std::uint64_t> state_log_position_;
  std::uint64_t underrun_frames_ = 0;
  // One limiter for both underrun warnings, by microphone time.
  log::PositionRateLimiter underrun_limiter_;
  bool system_seen_ = false;
  std::optional<std::uint64_t> last_system_end_;
  LevelState level_;
  std::uint64_t next_report_ms_ = 0;
  // The stall check: underruns without a pause longer than 5 s, for 30 s.
  std::optional<std::chrono::steady_clock::time_point> stall_start_;
  std::optional<std::chrono::steady_clock::time_point> last_underrun_;
  bool loss_reported_ = false;
  std::optional<LiveAecFile> file_;
  std::deque<ChunkSpan> spans_;
  bool mic_frame_seen_ = false;
  // One limiter for the file's write and flush warnings.
  log::TimeRateLimiter write_limiter_;
  // The canceller hands a frame back `latency_` samples late. While it may
  // run (armed, with a canceller) every frame's output is held back as
  // much, so that a cancelled stretch and the raw frames around it keep
  // each sample in its place: the output of the frame at p is the audio of
  // p - latency_ ... p - latency_ + 159, its first samples the raw tail of
  // the frame before unless the canceller ran on that one too.
  std::size_t latency_ = 0;
  audio::AecFrame raw_tail_{};             // the last latency_ raw samples
  std::optional<std::uint64_t> tail_end_;  // the position after them
  bool tail_in_file_ = true;               // already written to the file
  bool canceller_ran_ = false;             // on the frame before
};

// The stage's task: runs until the microphone channel closes or the
// transcriber is gone; a closed system channel only stops the reference.
boost::asio::awaitable<void> run_live_aec(runtime::Receiver<recording::CapturedFrame> mic,
                                          runtime::Receiver<recording::CapturedFrame> system,
                                          runtime::Sender<TrackAudio> out, LiveAecContext context,
                                          runtime::CancellationToken token);

}  // namespace tamsu::live
