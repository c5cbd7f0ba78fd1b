#include "capture_tracks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/logging/rate_limit.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::audio {

void TrackCounters::zero() {
  first_stamp_ns.store(0);
  samples.store(0);
  zero_samples.store(0);
  longest_zero_run.store(0);
  zero_run.store(0);
}

void TrackCounters::close_chunk(std::uint32_t chunk_index, std::uint64_t file_samples) {
  {
    std::lock_guard lock(closed_mutex_);
    closed_ = ClosedTrackChunk{chunk_index,         first_stamp_ns.load(),   samples.load(),
                               zero_samples.load(), longest_zero_run.load(), file_samples};
  }
}

ClosedTrackChunk TrackCounters::closed() const {
  std::lock_guard lock(closed_mutex_);
  return closed_;
}

std::expected<void, AudioError> send_capture_command(const CaptureCommandSender& sender,
                                                     CaptureCommand command) {
  const auto closed = [] {
    return std::unexpected(AudioError::pipewire("control channel closed"));
  };
  detail::CommandQueue* queue = sender.queue().get();
  if (queue == nullptr) return closed();
  std::lock_guard lock(queue->mutex);
  if (queue->closed) return closed();
  if (queue->commands.empty()) {
    const std::uint8_t wake = 0x01;
    if (::write(queue->write_end.get(), &wake, 1) != 1) return closed();
  }
  queue->commands.push_back(std::move(command));
  return {};
}

std::optional<CaptureCommand> CaptureCommandReceiver::recv_timeout(
    std::chrono::milliseconds limit) {
  if (!queue_) return std::nullopt;
  pollfd watch{.fd = queue_->read_end.get(), .events = POLLIN, .revents = 0};
  const auto wait_ms = std::clamp<std::int64_t>(limit.count(), 0, 60'000);
  if (::poll(&watch, 1, static_cast<int>(wait_ms)) <= 0) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->commands.empty()) return std::nullopt;
  CaptureCommand command = std::move(queue_->commands.front());
  queue_->commands.pop_front();
  // The sender wrote one byte when the queue stopped being empty; it is
  // taken once the queue is empty again.
  if (queue_->commands.empty()) {
    std::uint8_t wake = 0;
    (void)::read(queue_->read_end.get(), &wake, 1);
  }
  return command;
}

void CaptureCommandReceiver::close() {
  if (queue_) detail::close_command_queue(*queue_);
  queue_.reset();
}

std::expected<std::pair<CaptureCommandSender, CaptureCommandReceiver>, AudioError>
capture_command_channel() {
  auto queue = detail::make_command_queue();
  if (!queue) return std::unexpected(queue.error());
  return std::pair{CaptureCommandSender(*queue), CaptureCommandReceiver(*queue)};
}

bool claim_open_chunk(const OpenChunkReply& reply) {
  std::uint64_t pending = 0;
  return reply.claim && reply.claim->compare_exchange_strong(pending, 1);
}

namespace {

AudioError open_chunk_failed(syncsafe::IoErrorKind kind, std::string text) {
  return AudioError::io(syncsafe::IoError::with_message(kind, std::move(text)));
}

}  // namespace

std::expected<void, AudioError> request_open_chunk(const CaptureCommandSender& sender,
                                                   std::uint32_t chunk_index,
                                                   const std::filesystem::path& mic_path,
                                                   const std::filesystem::path& system_path,
                                                   std::chrono::milliseconds limit) {
  auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
  auto claim = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureCommand::OpenChunk open{OpenChunkReply{std::move(answer_tx), claim}, chunk_index, mic_path,
                                 system_path};
  if (auto sent = send_capture_command(sender, {std::move(open)}); !sent) {
    return std::unexpected(sent.error());
  }
  const auto dropped = [&] {
    return std::unexpected(open_chunk_failed(
        syncsafe::IoErrorKind::Other,
        fmt::format("capture loop dropped the request to open chunk {}", chunk_index)));
  };
  auto answer = answer_rx.recv_timeout(limit);
  if (answer) return std::move(*answer);
  if (answer.error() == runtime::ErrorKind::closed) return dropped();

  std::uint64_t pending = 0;
  if (claim->compare_exchange_strong(pending, 2)) {
    return std::unexpected(
        open_chunk_failed(syncsafe::IoErrorKind::TimedOut,
                          fmt::format("capture loop did not open chunk {} within {}s", chunk_index,
                                      std::chrono::duration<double>(limit).count())));
  }
  // The capture thread took the request up just in time: it will answer.
  auto late = answer_rx.recv_blocking();
  if (late) return std::move(*late);
  return dropped();
}

std::expected<void, AudioError> request_close_chunk(const CaptureCommandSender& sender,
                                                    std::chrono::milliseconds limit) {
  auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
  if (auto sent = send_capture_command(sender, {CaptureCommand::CloseChunk{std::move(answer_tx)}});
      !sent) {
    return std::unexpected(sent.error());
  }
  auto answer = answer_rx.recv_timeout(limit);
  if (answer) return std::move(*answer);
  if (answer.error() == runtime::ErrorKind::closed) {
    return std::unexpected(open_chunk_failed(
        syncsafe::IoErrorKind::Other, "capture loop dropped the request to close the chunk"));
  }
  return std::unexpected(
      open_chunk_failed(syncsafe::IoErrorKind::TimedOut,
                        fmt::format("capture loop did not close the chunk within {}s",
                                    std::chrono::duration<double>(limit).count())));
}

namespace detail {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// CLOCK_MONOTONIC, the clock of the buffers' stamps.
std::uint64_t monotonic_now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The cause a track file error carries: the I/O error itself, or one that
// shows the other error's text.
syncsafe::IoError track_file_cause(const AudioError& error) {
  if (error.kind() == AudioError::Kind::Io) return error.io_error();
  return syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other, error.to_string());
}

void close_taken_writer(std::optional<WavFrameWriter>& writer, TrackSlots& slots,
                        std::string_view reason) {
  if (!writer) return;
  if (auto closed = writer->close(); !closed) {
    // Every close failure is an I/O one; other kinds are shown as such too.
    const AudioError shown = closed.error().kind() == AudioError::Kind::Io
                                 ? closed.error()
                                 : AudioError::io(track_file_cause(closed.error()));
    if (auto suffix = slots.warnings.admit(CaptureWarnings::Kind::WriterClose)) {
      TAMSU_WARN(kCaptureTarget, "{} writer close on {}: {}{}", slots.label(), reason, shown,
                 *suffix);
    }
  }
  writer.reset();
}

struct ChunkWriters {
  WavFrameWriter mic;
  WavFrameWriter system;
};

// Opens both files and claims the request. Nothing when the request failed
// (answered with the error) or was abandoned (its files closed again).
std::optional<ChunkWriters> open_chunk_writers(CaptureCommand::OpenChunk& open,
                                               CaptureTracks& tracks) {
  const auto fail = [&](TrackSlots& slots, const AudioError& error) {
    if (auto suffix = slots.warnings.admit(CaptureWarnings::Kind::ChunkOpen)) {
      TAMSU_ERROR(kCaptureTarget, "open chunk {}: {}{}", open.chunk_index, error, *suffix);
    }
    (void)open.reply.answer.try_send(std::unexpected(error));
  };
  auto mic = WavFrameWriter::open(open.mic_path, tracks.rate);
  if (!mic) {
    fail(*tracks.mic,
         AudioError::track_file_open(open.mic_path, "mic", track_file_cause(mic.error())));
    return std::nullopt;
  }
  auto system = WavFrameWriter::open(open.system_path, tracks.rate);
  if (!system) {
    (void)mic->close();
    fail(*tracks.system,
         AudioError::track_file_open(open.system_path, "system", track_file_cause(system.error())));
    return std::nullopt;
  }
  if (!claim_open_chunk(open.reply)) {
    // Both tracks' files were made and go again: the mic's warnings count it.
    if (auto suffix = tracks.mic->warnings.admit(CaptureWarnings::Kind::ChunkOpen)) {
      TAMSU_WARN(kCaptureTarget,
                 "open chunk {}: its request timed out; the current chunk stays open{}",
                 open.chunk_index, *suffix);
    }
    (void)mic->close();
    (void)system->close();
    return std::nullopt;
  }
  return ChunkWriters{std::move(*mic), std::move(*system)};
}

// Swaps the new writers in, opens the gate on the new index and zeroes the
// counters, all under both writer slots, so that no frame is cut between
// them: every frame before the swap is written and counted in the old
// chunk, every frame after it in the new one. The old files are closed
// once the callbacks may run again.
// The open chunk's figures become the closed chunk's; called with both
// writer slots held, before the writers change.
void keep_closed_totals(CaptureTracks& tracks) {
  std::uint32_t open = 0;
  std::uint32_t chunk_index = 0;
  {
    std::lock_guard gate_lock(tracks.gate->mutex);
    open = tracks.gate->open;
    chunk_index = tracks.gate->chunk_index;
  }
  if (open != 1) return;
  for (TrackSlots* slots : {tracks.mic.get(), tracks.system.get()}) {
    slots->counters->close_chunk(chunk_index, slots->writer ? slots->writer->samples_written() : 0);
  }
}

void switch_chunk(CaptureTracks& tracks, std::uint32_t chunk_index, ChunkWriters writers) {
  std::optional<WavFrameWriter> old_mic;
  std::optional<WavFrameWriter> old_system;
  {
    std::lock_guard mic_lock(tracks.mic->writer_mutex);
    std::lock_guard system_lock(tracks.system->writer_mutex);
    keep_closed_totals(tracks);
    old_mic = std::exchange(tracks.mic->writer, std::move(writers.mic));
    old_system = std::exchange(tracks.system->writer, std::move(writers.system));
    {
      std::lock_guard gate_lock(tracks.gate->mutex);
      tracks.gate->open = 1;
      tracks.gate->chunk_index = chunk_index;
    }
    tracks.mic->counters->zero();
    tracks.system->counters->zero();
  }
  close_taken_writer(old_mic, *tracks.mic, "OpenChunk");
  close_taken_writer(old_system, *tracks.system, "OpenChunk");
}

// Closes the gate and takes both writers under their slots, for the same
// reason as `switch_chunk`: a frame is either written and counted, or not
// written at all.
void close_chunk(CaptureTracks& tracks) {
  std::optional<WavFrameWriter> old_mic;
  std::optional<WavFrameWriter> old_system;
  {
    std::lock_guard mic_lock(tracks.mic->writer_mutex);
    std::lock_guard system_lock(tracks.system->writer_mutex);
    keep_closed_totals(tracks);
    old_mic = std::exchange(tracks.mic->writer, std::nullopt);
    old_system = std::exchange(tracks.system->writer, std::nullopt);
    std::lock_guard gate_lock(tracks.gate->mutex);
    tracks.gate->open = 0;
  }
  close_taken_writer(old_mic, *tracks.mic, "CloseChunk");
  close_taken_writer(old_system, *tracks.system, "CloseChunk");
}

void set_frame_sender(TrackSlots& slots, std::optional<FrameSender> sender) {
  std::optional<FrameSender> previous;
  {
    std::lock_guard lock(slots.sender_mutex);
    previous = std::exchange(slots.frame_sender, std::move(sender));
  }
  // `previous` goes here, outside the lock; when it was the last sender the
  // live pipeline's receiver sees the channel close.
}

}  // namespace

std::optional<std::span<const std::int16_t>> plane_samples(const void* data, std::uint32_t maxsize,
                                                           std::uint32_t offset,
                                                           std::uint32_t size) {
  if (data == nullptr || maxsize == 0 || size == 0) return std::nullopt;
  const std::uint32_t start = offset % maxsize;
  const std::uint32_t bytes = std::min(size, maxsize - start);
  if (bytes % 2 != 0) return std::nullopt;
  const auto* first = static_cast<const std::uint8_t*>(data) + start;
  if (reinterpret_cast<std::uintptr_t>(first) % alignof(std::int16_t) != 0) return std::nullopt;
  return std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(first), bytes / 2);
}

std::span<const std::int16_t> PendingSamples::take_frame() {
  const std::span<const std::int16_t> frame(buffer_.data() + head_, kCaptureFrameSamples);
  head_ += kCaptureFrameSamples;
  return frame;
}

void PendingSamples::compact() {
  if (head_ == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void TrackFramer::count_written(std::span<const std::int16_t> frame, std::uint64_t stamp_ns) {
  TrackCounters& counters = *slots_->counters;
  if (stamp_ns != 0) {
    std::uint64_t unset = 0;
    counters.first_stamp_ns.compare_exchange_strong(unset, stamp_ns);
  }
  counters.samples.fetch_add(frame.size());
  // Only this callback moves the runs; a chunk switch zeroes them while it
  // holds the writer slot, which this callback holds too.
  std::uint64_t run = counters.zero_run.load();
  std::uint64_t longest = counters.longest_zero_run.load();
  std::uint64_t zeros = 0;
  bool loud = false;
  for (const std::int16_t sample : frame) {
    if (sample == 0) {
      ++zeros;
      ++run;
      longest = std::max(longest, run);
    } else {
      run = 0;
      loud = loud || sample > TrackCounters::kHeardPeak || sample < -TrackCounters::kHeardPeak;
    }
  }
  if (loud) counters.heard.store(true, std::memory_order_relaxed);
  counters.zero_samples.fetch_add(zeros);
  counters.zero_run.store(run);
  counters.longest_zero_run.store(longest);
}

void TrackFramer::process(std::span<const std::int16_t> samples, std::uint64_t now_ns) {
  if (samples.empty()) return;
  pending_.append(samples);
  last_now_ns_ = now_ns;
  // The last pending sample was captured at `now_ns`; the oldest one the
  // duration of the others before it.
  std::uint64_t stamp = 0;
  if (now_ns != 0) {
    const std::uint64_t back =
        static_cast<std::uint64_t>(pending_.size() - 1) * kNsPerSecond / rate_;
    stamp = now_ns > back ? now_ns - back : 0;
  }
  const std::uint64_t step = kCaptureFrameSamples * kNsPerSecond / rate_;

  {
    std::lock_guard writer_lock(slots_->writer_mutex);
    std::uint32_t open = 0;
    std::uint32_t chunk_index = 0;
    {
      std::lock_guard gate_lock(gate_->mutex);
      open = gate_->open;
      chunk_index = gate_->chunk_index;
    }
    const bool muted = slots_->muted.load(std::memory_order_relaxed);
    while (pending_.has_frame()) {
      framed_samples_ += kCaptureFrameSamples;
      CapturedFrame frame;
      frame.chunk_index = chunk_index;
      frame.stamp_ns = stamp;
      if (muted) {
        (void)pending_.take_frame();
      } else {
        const auto taken = pending_.take_frame();
        std::copy(taken.begin(), taken.end(), frame.samples.begin());
      }
      if (slots_->writer) {
        // Only a file's first frame is placed by its stamp (the time since
        // the file was opened); after it, the track's gaps are filled from
        // the buffers' stamps before framing, so the writer's own gap rule
        // must not act on the jitter between frame stamps.
        const bool first = slots_->writer->samples_written() == 0;
        auto done = slots_->writer->write_frame(frame.samples, first ? stamp : 0);
        if (!done) {
          if (auto suppressed = write_failures_.admit(framed_samples_)) {
            TAMSU_WARN(kCaptureTarget, "{} frame write failed: {}{}", slots_->label(), done.error(),
                       log::similar_suppressed_suffix(*suppressed));
          }
        } else if (open == 1) {
          const std::uint64_t end = slots_->writer->samples_written();
          frame.file_position = end > kCaptureFrameSamples ? end - kCaptureFrameSamples : 0;
          count_written(frame.samples, stamp);
          frame.written = true;
        }
      }
      {
        std::lock_guard sender_lock(slots_->sender_mutex);
        if (slots_->frame_sender) {
          frame.track_offset = slots_->frame_counter.load(std::memory_order_relaxed);
          if (slots_->frame_sender->try_send(std::move(frame))) {
            slots_->frame_counter.fetch_add(kCaptureFrameSamples, std::memory_order_relaxed);
          }
        }
      }
      if (stamp != 0) stamp += step;
    }
  }
  pending_.compact();
}

void TrackFramer::process_buffer(const RingBuffer& buffer, std::span<const std::int16_t> samples) {
  const GapTracker::Verdict verdict = gaps_.take(buffer);
  write_held(verdict.held_silences);
  if (verdict.silence) {
    process_after_silence(samples, buffer.stamp_ns, *verdict.silence);
    return;
  }
  held_[held_count_++] = buffer;
  held_samples_.insert(held_samples_.end(), samples.begin(), samples.end());
}

void TrackFramer::release_held(std::uint64_t now_ns, std::uint64_t limit_ns) {
  if (!gaps_.holding()) return;
  if (now_ns == 0) {
    write_held(gaps_.release());
  } else if (now_ns >= limit_ns) {
    write_held(gaps_.release(now_ns - limit_ns));
  }
}

void TrackFramer::write_held(std::span<const std::uint64_t> silences) {
  const std::size_t count = std::min(silences.size(), held_count_);
  if (count == 0) return;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::int16_t> samples(held_samples_.data() + at, held_[i].samples);
    process_after_silence(samples, held_[i].stamp_ns, silences[i]);
    at += held_[i].samples;
  }
  std::copy(held_.begin() + static_cast<std::ptrdiff_t>(count),
            held_.begin() + static_cast<std::ptrdiff_t>(held_count_), held_.begin());
  held_count_ -= count;
  held_samples_.erase(held_samples_.begin(),
                      held_samples_.begin() + static_cast<std::ptrdiff_t>(at));
}

void TrackFramer::process_after_silence(std::span<const std::int16_t> samples,
                                        std::uint64_t stamp_ns, std::uint64_t silence) {
  if (silence == 0) {
    process(samples, stamp_ns);
    return;
  }
  slots_->counters->gaps.fetch_add(1);
  slots_->counters->gap_samples.fetch_add(silence);
  with_gap_.assign(silence, 0);
  with_gap_.insert(with_gap_.end(), samples.begin(), samples.end());
  process(with_gap_, stamp_ns);
}

void TrackFramer::finish_chunk(bool carry) {
  release_held();
  const std::size_t left = pending_.size();
  if (left == 0) return;
  if (left * 2 >= kCaptureFrameSamples) {
    const std::size_t zeros = kCaptureFrameSamples - left;
    with_gap_.assign(zeros, 0);
    const std::uint64_t stamp =
        last_now_ns_ == 0 ? 0 : last_now_ns_ + std::uint64_t{zeros} * kNsPerSecond / rate_;
    process(with_gap_, stamp);
  } else if (!carry) {
    pending_.clear();
  }
}

void SingleShotFramer::process(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  pending_.append(samples);
  {
    std::lock_guard lock(writer_->mutex);
    while (pending_.has_frame()) {
      const auto frame = pending_.take_frame();
      if (!writer_->writer) continue;
      // No stamps: the writer aligns the first frame by the time since open.
      framed_samples_ += frame.size();
      if (auto done = writer_->writer->write_frame(frame, 0); !done) {
        if (auto suppressed = write_failures_.admit(framed_samples_)) {
          TAMSU_WARN(kCaptureTarget, "frame write failed: {}{}", done.error(),
                     log::similar_suppressed_suffix(*suppressed));
        }
      }
    }
  }
  pending_.compact();
}

CaptureWarnings::CaptureWarnings(const common::Clock& clock, std::chrono::nanoseconds interval) {
  limiters_.reserve(static_cast<std::size_t>(Kind::Count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(Kind::Count); ++i) {
    limiters_.emplace_back(clock, interval);
  }
}

std::optional<std::string> CaptureWarnings::admit(Kind kind) {
  std::lock_guard lock(mutex_);
  auto suppressed = limiters_.at(static_cast<std::size_t>(kind)).admit();
  if (!suppressed) return std::nullopt;
  return log::similar_suppressed_suffix(*suppressed);
}

std::string_view stream_state_name(StreamState state) {
  switch (state) {
    case StreamState::Error:
      return "Error";
    case StreamState::Unconnected:
      return "Unconnected";
    case StreamState::Connecting:
      return "Connecting";
    case StreamState::Paused:
      return "Paused";
    case StreamState::Streaming:
      return "Streaming";
  }
  return "Unconnected";
}

std::optional<StreamDeathReason> stream_death(StreamState old_state, StreamState new_state,
                                              std::string_view error, bool stopping) {
  if (new_state == StreamState::Error) return StreamDeathReason::error(std::string(error));
  if (new_state == StreamState::Unconnected && !stopping &&
      (old_state == StreamState::Paused || old_state == StreamState::Streaming)) {
    return StreamDeathReason::target_gone();
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<CommandQueue>, AudioError> make_command_queue() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(
        AudioError::pipewire(fmt::format("command channel: {}", std::strerror(errno))));
  }
  auto queue = std::make_shared<CommandQueue>();
  queue->read_end = common::UniqueFd(fds[0]);
  queue->write_end = common::UniqueFd(fds[1]);
  return queue;
}

void close_command_queue(CommandQueue& queue) {
  std::deque<CaptureCommand> dropped;
  {
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    dropped.swap(queue.commands);
  }
  // Dropped outside the lock: their reply senders close as they go.
}

CaptureWriter::CaptureWriter(CaptureTracks& tracks, std::function<void()> before_drain)
    : tracks_(tracks),
      before_drain_(std::move(before_drain)),
      mic_(tracks.mic, tracks.gate, tracks.rate),
      system_(tracks.system, tracks.gate, tracks.rate) {}

CaptureWriter::~CaptureWriter() { stop(); }

std::expected<void, AudioError> CaptureWriter::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::pipewire(fmt::format("capture writer: {}", e.what())));
  }
  return {};
}

void CaptureWriter::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  drain();
  // Nothing follows the last buffers to settle a jump.
  std::lock_guard lock(drain_mutex_);
  mic_.release_held();
  system_.release_held();
}

void CaptureWriter::run() {
  runtime::set_current_thread_name("capture-writer");
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    lock.unlock();
    if (before_drain_) before_drain_();
    drain();
    report_data_thread();
    lock.lock();
    stop_changed_.wait_for(lock, kWriterPeriod, [this] { return stopping_; });
  }
}

void CaptureWriter::drain() {
  std::lock_guard lock(drain_mutex_);
  (void)drain_track(*tracks_.mic, mic_, mic_held_);
  (void)drain_track(*tracks_.system, system_, system_held_);
}

bool CaptureWriter::drain_track(TrackSlots& slots, TrackFramer& framer, Held& held) {
  bool past_cut = cut_ns_ == 0;
  if (held.present) {
    if (cut_ns_ != 0) return true;
    framer.process_buffer(held.buffer, held.samples);
    held.present = false;
  }
  while (!past_cut) {
    auto buffer = slots.ring.pop(scratch_);
    if (!buffer) break;
    if (buffer->stamp_ns <= cut_ns_) {
      framer.process_buffer(*buffer, scratch_);
      continue;
    }
    // The buffer's last sample was captured at its stamp, the others one
    // sample period apart before it: those after the cut wait for the
    // next chunk.
    const auto after = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(buffer->stamp_ns - cut_ns_) * tracks_.rate + kNsPerSecond -
         1) /
        kNsPerSecond);
    const std::uint32_t later =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(after, buffer->samples));
    const std::uint32_t before = buffer->samples - later;
    held.buffer = RingBuffer{buffer->stamp_ns, later, 0};
    held.samples.assign(scratch_.end() - later, scratch_.end());
    held.present = later > 0;
    if (before > 0) {
      const RingBuffer first{buffer->stamp_ns - std::uint64_t{later} * kNsPerSecond / tracks_.rate,
                             before, buffer->lost_before};
      framer.process_buffer(first, std::span<const std::int16_t>(scratch_.data(), before));
    } else if (held.present) {
      held.buffer.lost_before = buffer->lost_before;
    }
    past_cut = true;
  }
  if (cut_ns_ == 0) {
    while (auto buffer = slots.ring.pop(scratch_)) framer.process_buffer(*buffer, scratch_);
    framer.release_held(monotonic_now_ns(),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(kHoldLimit).count());
  }
  report_overflow(slots, slots.track == CaptureTrack::Mic ? mic_lost_seen_ : system_lost_seen_);
  return past_cut;
}

void CaptureWriter::cut_at(std::uint64_t cut_ns, bool ending, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(drain_mutex_);
  cut_ns_ = cut_ns == 0 ? 1 : cut_ns;
  for (;;) {
    const bool mic = drain_track(*tracks_.mic, mic_, mic_held_);
    const bool system = drain_track(*tracks_.system, system_, system_held_);
    if ((mic && system) || std::chrono::steady_clock::now() >= deadline) break;
    // The rings are filled on PipeWire's real-time thread, which cannot
    // signal without a system call: they are looked at again shortly.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
  }
  mic_.finish_chunk(!ending);
  system_.finish_chunk(!ending);
}

void CaptureWriter::end_cut() {
  std::lock_guard lock(drain_mutex_);
  cut_ns_ = 0;
}

void CaptureWriter::report_overflow(TrackSlots& slots, std::uint64_t& seen) {
  const std::uint64_t lost = slots.ring.lost_samples();
  if (lost == seen) return;
  const std::uint64_t more = lost - seen;
  seen = lost;
  slots.counters->overflow_samples.fetch_add(more);
  auto& limiter =
      slots.track == CaptureTrack::Mic ? mic_overflow_warnings_ : system_overflow_warnings_;
  if (auto suppressed = limiter.admit(lost)) {
    TAMSU_WARN(kCaptureTarget,
               "{} capture fell behind: {} samples ({:.2f}s) did not fit the ring and are "
               "written as silence{}",
               slots.label(), more, static_cast<double>(more) / tracks_.rate,
               log::similar_suppressed_suffix(*suppressed));
  }
}

void CaptureWriter::report_data_thread() {
  if (data_thread_reported_) return;
  const unsigned long thread = data_thread.load(std::memory_order_acquire);
  if (thread == 0) return;
  data_thread_reported_ = true;
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(static_cast<pthread_t>(thread), &policy, &param) != 0) return;
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    TAMSU_INFO(kCaptureTarget, "capture data thread runs real-time ({}, priority {})",
               policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR", param.sched_priority);
  } else {
    TAMSU_INFO(kCaptureTarget,
               "capture data thread runs with normal scheduling (real-time not granted)");
  }
}

void close_track_writer(TrackSlots& slots, std::string_view reason) {
  std::optional<WavFrameWriter> writer;
  {
    std::lock_guard lock(slots.writer_mutex);
    writer = std::exchange(slots.writer, std::nullopt);
  }
  close_taken_writer(writer, slots, reason);
}

void warn_stream_died(TrackSlots& slots, const StreamDeathReason& reason) {
  if (auto suffix = slots.warnings.admit(CaptureWarnings::Kind::StreamDied)) {
    TAMSU_WARN(kCaptureTarget, "pw stream {} died: {}{}", capture_track_name(slots.track), reason,
               *suffix);
  }
}

void warn_rebuild_failed(TrackSlots& slots, std::string_view label, std::string_view node,
                         const AudioError& error) {
  if (auto suffix = slots.warnings.admit(CaptureWarnings::Kind::RebuildFailed)) {
    TAMSU_ERROR(kCaptureTarget,
                "{}: rebuild on {} failed — track silent, recording continues: {}{}", label, node,
                error, *suffix);
  }
}

void carry_out_capture_command(CaptureCommand command, CaptureTracks& tracks,
                               CaptureStreamControl& streams) {
  std::visit(
      [&](auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, CaptureCommand::OpenChunk>) {
          // Taken before the files open: the new files start at this
          // instant, the old ones end at it.
          const std::uint64_t cut = monotonic_now_ns();
          if (auto writers = open_chunk_writers(variant, tracks)) {
            streams.cut_at(cut, false);
            switch_chunk(tracks, variant.chunk_index, std::move(*writers));
            streams.end_cut();
            (void)variant.reply.answer.try_send(OpenChunkResult{});
          }
          variant.reply.answer.reset();
        } else if constexpr (std::is_same_v<T, CaptureCommand::CloseChunk>) {
          streams.cut_at(monotonic_now_ns(), true);
          close_chunk(tracks);
          streams.end_cut();
          if (variant.answer) (void)variant.answer->try_send(OpenChunkResult{});
        } else if constexpr (std::is_same_v<T, CaptureCommand::Stop>) {
          streams.cut_at(monotonic_now_ns(), true);
          tracks.mic->stop.store(true);
          tracks.system->stop.store(true);
          close_track_writer(*tracks.mic, "Stop");
          close_track_writer(*tracks.system, "Stop");
          streams.end_cut();
          streams.quit();
        } else if constexpr (std::is_same_v<T, CaptureCommand::SetMicFrames>) {
          set_frame_sender(*tracks.mic, std::move(variant.sender));
        } else if constexpr (std::is_same_v<T, CaptureCommand::SetSystemFrames>) {
          set_frame_sender(*tracks.system, std::move(variant.sender));
        } else if constexpr (std::is_same_v<T, CaptureCommand::SwitchMic>) {
          streams.switch_mic(variant.source);
        } else if constexpr (std::is_same_v<T, CaptureCommand::ReopenSystem>) {
          streams.reopen_system();
        } else if constexpr (std::is_same_v<T, CaptureCommand::SetMicMuted>) {
          tracks.mic->muted.store(variant.muted);
        }
      },
      command.value);
}

void run_capture_commands(CommandQueue& queue, CaptureTracks& tracks,
                          CaptureStreamControl& streams) {
  std::lock_guard lock(queue.mutex);
  std::uint8_t wake = 0;
  (void)::read(queue.read_end.get(), &wake, 1);
  std::deque<CaptureCommand> batch;
  batch.swap(queue.commands);
  // Carried out with the queue locked: a sender waits until the batch is
  // done, so its command never overtakes one sent before it.
  for (CaptureCommand& command : batch) {
    carry_out_capture_command(std::move(command), tracks, streams);
  }
}

}  // namespace detail
}  // namespace tamsu::audio
