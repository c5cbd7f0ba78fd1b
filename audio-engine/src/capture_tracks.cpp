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
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::audio {

void TrackCounters::zero() {
  first_stamp_ns.store(0);
  samples.store(0);
  zero_samples.store(0);
  longest_zero_run.store(0);
  zero_run.store(0);
  file_samples.store(0);
}

void TrackCounters::close_chunk(std::uint32_t chunk_index, std::uint64_t in_file) {
  std::lock_guard lock(closed_mutex_);
  closed_ = ClosedTrackChunk{chunk_index,         first_stamp_ns.load(),   samples.load(),
                             zero_samples.load(), longest_zero_run.load(), in_file};
}

void TrackCounters::set_closed_file_samples(std::uint32_t chunk_index, std::uint64_t in_file) {
  std::lock_guard lock(closed_mutex_);
  if (closed_.chunk_index == chunk_index) closed_.file_samples = in_file;
}

ClosedTrackChunk TrackCounters::closed() const {
  std::lock_guard lock(closed_mutex_);
  return closed_;
}

void TrackCounters::note_write(const std::filesystem::path& path, const AudioError* failure) {
  std::lock_guard lock(closed_mutex_);
  if (failure == nullptr) {
    trouble_.failing = false;
    return;
  }
  ++trouble_.failed_frames;
  trouble_.failing = true;
  trouble_.path = path;
  if (failure->kind() == AudioError::Kind::Io) {
    trouble_.kind = failure->io_error().kind();
    trouble_.reason = failure->io_error().display();
  } else {
    trouble_.kind = syncsafe::IoErrorKind::Other;
    trouble_.reason = failure->to_string();
  }
}

TrackWriteTrouble TrackCounters::write_trouble() const {
  std::lock_guard lock(closed_mutex_);
  return trouble_;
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

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

}  // namespace

std::optional<OpenChunkResult> OpenChunkRequest::take(
    std::expected<OpenChunkResult, runtime::RuntimeError> got) {
  if (got) return std::move(*got);
  if (got.error().kind != runtime::ErrorKind::closed) return std::nullopt;
  return std::unexpected(open_chunk_failed(
      syncsafe::IoErrorKind::Other,
      fmt::format("capture loop dropped the request to open chunk {}", chunk_index_)));
}

std::optional<OpenChunkResult> OpenChunkRequest::poll() { return take(answer_.try_recv()); }

std::optional<OpenChunkResult> OpenChunkRequest::wait(std::chrono::milliseconds limit) {
  return take(answer_.recv_timeout(limit));
}

bool OpenChunkRequest::give_up() {
  std::uint64_t pending = 0;
  return claim_->compare_exchange_strong(pending, 2);
}

std::expected<OpenChunkRequest, AudioError> send_open_chunk(
    const CaptureCommandSender& sender, std::uint32_t chunk_index,
    const std::filesystem::path& mic_path, const std::filesystem::path& system_path) {
  auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
  auto claim = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureCommand::OpenChunk open{OpenChunkReply{std::move(answer_tx), claim}, chunk_index, mic_path,
                                 system_path};
  if (auto sent = send_capture_command(sender, {std::move(open)}); !sent) {
    return std::unexpected(sent.error());
  }
  return OpenChunkRequest(chunk_index, std::move(answer_rx), std::move(claim));
}

OpenChunkResult request_open_chunk(const CaptureCommandSender& sender, std::uint32_t chunk_index,
                                   const std::filesystem::path& mic_path,
                                   const std::filesystem::path& system_path,
                                   std::chrono::milliseconds limit) {
  auto request = send_open_chunk(sender, chunk_index, mic_path, system_path);
  if (!request) return std::unexpected(request.error());
  if (auto answer = request->wait(limit)) return std::move(*answer);
  if (request->give_up()) {
    return std::unexpected(
        open_chunk_failed(syncsafe::IoErrorKind::TimedOut,
                          fmt::format("capture loop did not open chunk {} within {}s", chunk_index,
                                      seconds_text(limit))));
  }
  // The capture side took the request up just in time: its answer follows
  // the switch at once, but a disk that stalls the files it finishes first
  // is not waited for without end either.
  if (auto late = request->wait(limit)) return std::move(*late);
  return std::unexpected(
      open_chunk_failed(syncsafe::IoErrorKind::TimedOut,
                        fmt::format("capture loop took up chunk {} but did not answer within {}s",
                                    chunk_index, seconds_text(limit))));
}

std::expected<void, AudioError> request_close_chunk(const CaptureCommandSender& sender,
                                                    std::chrono::milliseconds limit) {
  auto [answer_tx, answer_rx] = runtime::unbounded_channel<CloseChunkResult>();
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
  return std::unexpected(open_chunk_failed(
      syncsafe::IoErrorKind::TimedOut,
      fmt::format("capture loop did not close the chunk within {}s", seconds_text(limit))));
}

namespace detail {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

std::uint64_t to_ns(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

// The cause a track file error carries: the I/O error itself, or one that
// shows the other error's text.
syncsafe::IoError track_file_cause(const AudioError& error) {
  if (error.kind() == AudioError::Kind::Io) return error.io_error();
  return syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other, error.to_string());
}

// A failed step of a track file's close (the file's last samples, its seal
// or its flushes did not reach the disk): warned about, noted on the track,
// and the error its chunk's answer carries.
AudioError close_failure(const AudioError& error, TrackSlots& slots, std::string_view reason,
                         const std::filesystem::path& path) {
  // Every close failure is an I/O one; other kinds are shown as such too.
  const AudioError shown =
      error.kind() == AudioError::Kind::Io ? error : AudioError::io(track_file_cause(error));
  if (auto suffix = slots.warnings.admit(CaptureWarnings::Kind::WriterClose)) {
    TAMSU_WARN(kCaptureTarget, "{} writer close on {}: {}{}", slots.label(), reason, shown,
               *suffix);
  }
  slots.counters->note_write(path, &shown);
  return AudioError::io(
      syncsafe::IoError::with_message(shown.io_error().kind(),
                                      fmt::format("the {} track file could not be finished: {}",
                                                  slots.label(), shown.io_error().display()),
                                      path));
}

}  // namespace

// One track's file taken out of its slot to be closed: finished on the
// writer thread, flushed on the closer's.
struct ClosingTrack {
  std::optional<WavFrameWriter> writer;
  std::shared_ptr<TrackSlots> slots;
  std::filesystem::path path;
  std::optional<AudioError> failed;
};

namespace {

// Finishes a writer taken out of its slot: what is owed goes in and the
// file is sealed or its header brought up to date, so what it holds is
// final and in the closed totals; its flushes are left to sync_closing.
// `unwritten`: the time of the track the disk refused, which the next
// file opens with.
void finish_closing(ClosingTrack& track, std::string_view reason, std::uint32_t chunk_index,
                    std::uint64_t* unwritten = nullptr) {
  if (!track.writer) return;
  TrackSlots& slots = *track.slots;
  // The track's time line in this file, what the disk refused included.
  const std::uint64_t line = track.writer->samples_written() + track.writer->samples_owed();
  if (auto finished = track.writer->finish(); !finished) {
    track.failed = close_failure(finished.error(), slots, reason, track.path);
  }
  slots.counters->set_closed_file_samples(chunk_index, track.writer->samples_written());
  if (unwritten != nullptr) *unwritten = line - std::min(line, track.writer->samples_written());
}

// The flushes of a finished track file, and its close.
void sync_closing(ClosingTrack& track, std::string_view reason) {
  if (!track.writer) return;
  if (auto synced = track.writer->sync_finished(); !synced && !track.failed) {
    track.failed = close_failure(synced.error(), *track.slots, reason, track.path);
  }
  track.writer.reset();
}

}  // namespace

// A chunk's files taken out of the writer, and the request that waits for
// their close: a switch's (answered with what the old files could not
// hold) or a close's.
struct ClosingChunk {
  std::string_view reason;
  ClosingTrack mic;
  ClosingTrack system;
  std::optional<OpenChunkReply> reply;
  std::optional<runtime::Sender<CloseChunkResult>> answer;
};

namespace {

// Flushes and closes a chunk's finished files, then answers its request:
// only then is what the answer counts on the disk for good.
void settle_closing(ClosingChunk& chunk) {
  sync_closing(chunk.mic, chunk.reason);
  sync_closing(chunk.system, chunk.reason);
  const std::optional<AudioError>& failed =
      chunk.mic.failed ? chunk.mic.failed : chunk.system.failed;
  if (chunk.reply) {
    (void)chunk.reply->answer.try_send(OpenedChunk{.previous_unfinished = failed});
  }
  if (chunk.answer) {
    (void)chunk.answer->try_send(failed ? CloseChunkResult(std::unexpected(*failed))
                                        : CloseChunkResult{});
  }
}

struct ChunkWriters {
  std::optional<WavFrameWriter> mic;
  std::optional<WavFrameWriter> system;
};

std::filesystem::path target_path(const std::optional<WavFrameWriter::Target>& target) {
  if (!target) return {};
  if (const auto* path = std::get_if<std::filesystem::path>(&*target)) return *path;
  return {};
}

// Opens the job's files. Nothing when one failed (the request answered
// with the track-file error, and nothing changes on the capture side).
std::optional<ChunkWriters> open_chunk_writers(ChunkJob& job, CaptureTracks& tracks) {
  const auto fail = [&](TrackSlots& slots, const AudioError& error) {
    if (auto suffix = slots.warnings.admit(CaptureWarnings::Kind::ChunkOpen)) {
      TAMSU_ERROR(kCaptureTarget, "open chunk {}: {}{}", job.chunk_index, error, *suffix);
    }
    if (job.reply) (void)job.reply->answer.try_send(std::unexpected(error));
  };
  ChunkWriters writers;
  if (job.mic_target) {
    auto mic = WavFrameWriter::open(*job.mic_target, tracks.rate);
    if (!mic) {
      fail(*tracks.mic, AudioError::track_file_open(target_path(job.mic_target), "mic",
                                                    track_file_cause(mic.error())));
      return std::nullopt;
    }
    writers.mic.emplace(std::move(*mic));
  }
  if (job.system_target) {
    auto system = WavFrameWriter::open(*job.system_target, tracks.rate);
    if (!system) {
      if (writers.mic) (void)writers.mic->close();
      fail(*tracks.system, AudioError::track_file_open(target_path(job.system_target), "system",
                                                       track_file_cause(system.error())));
      return std::nullopt;
    }
    writers.system.emplace(std::move(*system));
  }
  return writers;
}

// The open chunk's figures become the closed chunk's, before the writers
// change; nothing when no chunk is open.
void keep_closed_totals(CaptureTracks& tracks) {
  if (tracks.gate->open != 1) return;
  for (TrackSlots* slots : {tracks.mic.get(), tracks.system.get()}) {
    slots->counters->close_chunk(tracks.gate->chunk_index,
                                 slots->writer ? slots->writer->samples_written() : 0);
  }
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

std::uint64_t monotonic_now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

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

std::span<const std::int16_t> PendingSamples::take_rest() {
  const std::span<const std::int16_t> rest(buffer_.data() + head_, size());
  head_ = buffer_.size();
  return rest;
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
  // Only the writer thread moves the runs; a chunk switch zeroes them on
  // the same thread.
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

void TrackFramer::put_frame(std::span<const std::int16_t> samples, std::uint64_t stamp,
                            std::uint32_t open, std::uint32_t chunk_index, bool muted) {
  framed_samples_ += samples.size();
  CapturedFrame frame;
  frame.chunk_index = chunk_index;
  frame.stamp_ns = stamp;
  frame.length = static_cast<std::uint32_t>(samples.size());
  if (!muted) std::copy(samples.begin(), samples.end(), frame.samples.begin());
  const std::span<const std::int16_t> content(frame.samples.data(), samples.size());
  if (slots_->writer) {
    WavFrameWriter& writer = *slots_->writer;
    const std::uint64_t owed = writer.samples_owed();
    // Only a file's first frame is placed by its stamp (the time since the
    // file was opened); after it, the track's gaps are filled from the
    // buffers' time line before framing, so the writer's own gap rule must
    // not act on the jitter between frame stamps. The chunk's last frame
    // may be shorter: its file ends at the cut.
    const bool first = !writer.placed();
    auto done = samples.size() == kCaptureFrameSamples
                    ? writer.write_frame(content, first ? stamp : 0)
                    : writer.write_tail(content);
    if (!done) {
      slots_->counters->note_write(slots_->writer_path, &done.error());
      if (auto suppressed = write_failures_.admit(framed_samples_)) {
        TAMSU_WARN(kCaptureTarget, "{} frame write failed: {}{}", slots_->label(), done.error(),
                   log::similar_suppressed_suffix(*suppressed));
      }
    } else {
      slots_->counters->note_write(slots_->writer_path, nullptr);
      const std::uint64_t end = writer.samples_written();
      slots_->counters->file_samples.store(writer.samples_on_disk());
      if (open == 1) {
        frame.file_position = end - samples.size();
        // The silence owed for frames a full disk refused went in before
        // this one: the track's own time, counted like a gap's.
        slots_->counters->samples.fetch_add(samples.size() + owed);
        count_written(content, stamp);
        frame.written = true;
      }
    }
  }
  // The live pipeline hears what the chunks hold and nothing else: with no
  // chunk open (a pause, before the first chunk, after the stop's cut) a
  // frame goes nowhere, so the feed's time is the recorded audio's whatever
  // the order in which the taps and the chunk commands arrive. Its count
  // moves by the frame's own samples: a chunk's last, shorter frame counts
  // no more than it holds.
  if (open != 1) return;
  std::lock_guard sender_lock(slots_->sender_mutex);
  if (slots_->frame_sender) {
    frame.track_offset = slots_->frame_counter.load(std::memory_order_relaxed);
    if (slots_->frame_sender->try_send(std::move(frame))) {
      slots_->frame_counter.fetch_add(samples.size(), std::memory_order_relaxed);
    }
  }
}

void TrackFramer::process(std::span<const std::int16_t> samples, std::uint64_t stamp_ns) {
  if (samples.empty()) return;
  pending_.append(samples);
  last_stamp_ns_ = stamp_ns;
  // The last pending sample was captured at `stamp_ns`; the oldest one the
  // duration of the others before it.
  std::uint64_t stamp = 0;
  if (stamp_ns != 0) {
    const std::uint64_t back =
        static_cast<std::uint64_t>(pending_.size() - 1) * kNsPerSecond / rate_;
    stamp = stamp_ns > back ? stamp_ns - back : 0;
  }
  const std::uint64_t step = kCaptureFrameSamples * kNsPerSecond / rate_;
  const bool muted = slots_->muted.load(std::memory_order_relaxed);
  while (pending_.has_frame()) {
    put_frame(pending_.take_frame(), stamp, gate_->open, gate_->chunk_index, muted);
    if (stamp != 0) stamp += step;
  }
  pending_.compact();
}

void TrackFramer::process_buffer(const RingBuffer& buffer, std::span<const std::int16_t> samples) {
  came_ = true;
  const GapTracker::Verdict verdict = gaps_.take(buffer);
  write_held(verdict.held_silences, gaps_.held_stamps());
  if (verdict.silence) {
    process_after_silence(samples, gaps_.stamp(), *verdict.silence);
    return;
  }
  held_[held_count_++] = buffer;
  held_samples_.insert(held_samples_.end(), samples.begin(), samples.end());
}

void TrackFramer::release_held(std::uint64_t now_ns, std::uint64_t limit_ns) {
  if (now_ns != 0 && std::exchange(came_, false)) last_came_ns_ = now_ns;
  if (!gaps_.holding()) return;
  if (now_ns == 0) {
    const auto silences = gaps_.release();
    write_held(silences, gaps_.held_stamps());
  } else if (now_ns >= limit_ns && now_ns - last_came_ns_ >= limit_ns) {
    const auto silences = gaps_.release(now_ns - limit_ns);
    write_held(silences, gaps_.held_stamps());
  }
}

void TrackFramer::write_held(std::span<const std::uint64_t> silences,
                             std::span<const std::uint64_t> stamps) {
  const std::size_t count = std::min(silences.size(), held_count_);
  if (count == 0) return;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::int16_t> samples(held_samples_.data() + at, held_[i].samples);
    process_after_silence(samples, i < stamps.size() ? stamps[i] : held_[i].stamp_ns, silences[i]);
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
  // A gap that began before the last chunk's cut (the track had no stream
  // there) is that chunk's time up to the cut: only its part after the
  // cut is this chunk's, or the track would run late of the other by it.
  const std::uint64_t cut_before = std::exchange(gap_cut_ns_, 0);
  if (silence > 0 && cut_before != 0 && stamp_ns != 0) {
    const std::uint64_t span = static_cast<std::uint64_t>(
        static_cast<unsigned __int128>(silence + samples.size() - 1) * kNsPerSecond / rate_);
    const std::uint64_t gap_start = stamp_ns > span ? stamp_ns - span : 0;
    if (gap_start < cut_before) {
      const auto before = static_cast<std::uint64_t>(
          static_cast<unsigned __int128>(cut_before - gap_start) * rate_ / kNsPerSecond);
      silence -= std::min(silence, before);
    }
  }
  std::span<const std::int16_t> all = samples;
  if (silence > 0) {
    slots_->counters->gaps.fetch_add(1);
    slots_->counters->gap_samples.fetch_add(silence);
    with_gap_.assign(silence, 0);
    with_gap_.insert(with_gap_.end(), samples.begin(), samples.end());
    all = with_gap_;
  }
  if (not_before_ns_ != 0 && stamp_ns != 0) {
    // The last sample is at `stamp_ns`: those before the start go.
    const std::uint64_t span = std::uint64_t{all.size() - 1} * kNsPerSecond / rate_;
    if (stamp_ns < not_before_ns_) return;
    if (stamp_ns - span < not_before_ns_) {
      const auto keep = static_cast<std::size_t>(
          static_cast<unsigned __int128>(stamp_ns - not_before_ns_) * rate_ / kNsPerSecond + 1);
      all = all.last(std::min(keep, all.size()));
    }
    not_before_ns_ = 0;
  }
  if (cut_ns_ != 0 && past_cut_) {
    after_cut_.insert(after_cut_.end(), all.begin(), all.end());
    after_cut_stamp_ = stamp_ns;
    return;
  }
  if (cut_ns_ == 0 || stamp_ns == 0 || stamp_ns < cut_ns_) {
    process(all, stamp_ns);
    return;
  }
  // The last sample is at `stamp_ns` on the time line, the others one
  // sample period apart before it: those at the cut or after it belong to
  // the next chunk.
  const auto after = static_cast<std::uint64_t>(
      static_cast<unsigned __int128>(stamp_ns - cut_ns_) * rate_ / kNsPerSecond + 1);
  const std::size_t later = static_cast<std::size_t>(std::min<std::uint64_t>(after, all.size()));
  const std::size_t before = all.size() - later;
  if (before > 0) {
    process(all.first(before), stamp_ns - std::uint64_t{later} * kNsPerSecond / rate_);
  }
  after_cut_.assign(all.end() - static_cast<std::ptrdiff_t>(later), all.end());
  after_cut_stamp_ = stamp_ns;
  past_cut_ = true;
}

void TrackFramer::cut_at(std::uint64_t cut_ns) {
  cut_ns_ = cut_ns == 0 ? 1 : cut_ns;
  past_cut_ = false;
  after_cut_.clear();
}

void TrackFramer::finish_chunk() {
  // Nothing in this chunk comes after the buffers still held: no stamp of
  // it can prove a hole before them. With no chunk open (the first chunk,
  // or one after a pause, opens) the hold stays, and the stamps after it
  // settle where the track's line lies and what of it the new chunk holds.
  if (gate_->open == 1) release_held();
  gap_cut_ns_ = cut_ns_ != 0 && !past_cut_ ? cut_ns_ : 0;
  const std::size_t left = pending_.size();
  if (left == 0) return;
  const std::uint64_t stamp =
      last_stamp_ns_ == 0 ? 0 : last_stamp_ns_ - std::uint64_t{left - 1} * kNsPerSecond / rate_;
  const std::span<const std::int16_t> rest = pending_.take_rest();
  put_frame(rest, stamp, gate_->open, gate_->chunk_index,
            slots_->muted.load(std::memory_order_relaxed));
  pending_.clear();
}

void TrackFramer::end_cut() {
  const bool had_cut = cut_ns_ != 0;
  cut_ns_ = 0;
  past_cut_ = false;
  if (!had_cut || after_cut_.empty()) return;
  std::vector<std::int16_t> kept;
  kept.swap(after_cut_);
  process(kept, after_cut_stamp_);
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

std::string describe_data_thread_scheduling(int policy, int priority) {
  // The kernel reports the policy with the flags it was set with: PipeWire
  // asks for SCHED_FIFO with SCHED_RESET_ON_FORK.
  const int base = policy & ~SCHED_RESET_ON_FORK;
  if (base == SCHED_FIFO || base == SCHED_RR) {
    return fmt::format("capture data thread runs real-time ({}, priority {})",
                       base == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR", priority);
  }
  return "capture data thread runs with normal scheduling (real-time not granted)";
}

// ---- the writer ------------------------------------------------------------

struct CaptureWriter::Core {
  Core(CaptureTracks t, Options o)
      : tracks(std::move(t)),
        options(std::move(o)),
        mic(tracks.mic, tracks.gate, tracks.rate),
        system(tracks.system, tracks.gate, tracks.rate) {}

  void run();
  void carry_out(ChunkJob job);
  void open_chunk(ChunkJob& job);
  // Ends the open chunk: its files are finished here and closed on the
  // closer's thread, which then answers.
  void close_chunk(std::string_view reason,
                   std::optional<runtime::Sender<CloseChunkResult>> answer);
  // A chunk's finished files go to the closer thread, which flushes them
  // to the disk and then answers the chunk's request, one after the other
  // in the order they came: the flushes (several a file, each as slow as
  // the disk) never hold up the draining of the rings. Without a closer
  // thread (a writer that was not started) they happen here.
  void hand_over(ClosingChunk chunk);
  void start_closer();
  void run_closer();
  // Lets the closer end once it has closed what it was handed, and waits
  // for it.
  void end_closer();
  // Drains both rings up to the cut, waiting (at most `wait`) until each
  // track has delivered past it.
  void cut(std::uint64_t cut_ns, std::chrono::milliseconds wait);
  void end_cut();
  // A track's ring overflows: the first is told at once, those within a
  // minute of a notice are held back and told together once the minute
  // has passed, whether or not another comes, or at the writer's end.
  struct OverflowNotices {
    std::uint64_t lost_seen = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t held_samples = 0;
    std::uint64_t held = 0;
  };
  void drain();
  void drain_track(TrackSlots& slots, TrackFramer& framer, OverflowNotices& overflows);
  // Tells what `overflows` holds back when its minute has passed, or
  // whatever its age with `now` unset.
  void tell_overflows(const TrackSlots& slots, OverflowNotices& overflows,
                      std::optional<std::chrono::steady_clock::time_point> now) const;
  void tell_held_overflows();
  void report_data_thread();
  // The jobs queued now, taken out; with the queue's lock.
  std::deque<ChunkJob> take_jobs();
  // Where a wait of at most `limit` for the thread ends: counted from the
  // start of the pass it is at work on, so that a pass the disk has held
  // up that long already is not waited for again.
  std::chrono::steady_clock::time_point wait_deadline(std::chrono::milliseconds limit) const;

  CaptureTracks tracks;
  Options options;
  TrackFramer mic;
  TrackFramer system;
  std::vector<std::int16_t> scratch;
  OverflowNotices mic_overflows;
  OverflowNotices system_overflows;
  bool data_thread_reported = false;
  std::atomic<unsigned long> data_thread{0};
  // When the thread's current pass over its jobs, rings and files began,
  // as a steady-clock count; zero while it waits between passes.
  std::atomic<std::chrono::steady_clock::rep> pass_began{0};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ChunkJob> jobs;
  // Jobs handed over, and of them those whose cut is done: until then the
  // streams must deliver the samples before the cut.
  std::uint64_t submitted = 0;
  std::uint64_t cut_done = 0;
  bool stopping = false;
  bool ended = false;

  std::thread closer;
  std::mutex closing_mutex;
  std::condition_variable closing_changed;
  std::deque<ClosingChunk> to_close;
  bool closer_ending = false;
};

CaptureWriter::CaptureWriter(CaptureTracks tracks, Options options)
    : core_(std::make_shared<Core>(std::move(tracks), std::move(options))) {}

CaptureWriter::~CaptureWriter() { (void)stop(kWriterStopLimit); }

std::atomic<unsigned long>& CaptureWriter::data_thread() { return core_->data_thread; }

std::expected<void, AudioError> CaptureWriter::start() {
  try {
    // The thread holds the state: it may outlive this writer (see stop).
    thread_ = std::thread([core = core_] { core->run(); });
    started_ = true;
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::pipewire(fmt::format("capture writer: {}", e.what())));
  }
  return {};
}

void CaptureWriter::submit(ChunkJob job) {
  {
    std::lock_guard lock(core_->mutex);
    core_->jobs.push_back(std::move(job));
    ++core_->submitted;
  }
  core_->changed.notify_all();
}

bool CaptureWriter::wait_for_cuts(std::chrono::milliseconds limit) {
  const auto deadline = core_->wait_deadline(limit);
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_until(
      lock, deadline, [&] { return core_->cut_done >= core_->submitted || core_->ended; });
}

void CaptureWriter::run_once() {
  for (ChunkJob& job : core_->take_jobs()) core_->carry_out(std::move(job));
  core_->drain();
}

bool CaptureWriter::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping && (started_ || core_->ended)) return core_->ended;
    core_->stopping = true;
  }
  core_->changed.notify_all();
  if (!started_) {
    // Never started (or already stopped): what is left happens here.
    for (ChunkJob& job : core_->take_jobs()) core_->carry_out(std::move(job));
    core_->drain();
    core_->mic.release_held();
    core_->system.release_held();
    core_->close_chunk("Stop", std::nullopt);
    core_->tell_held_overflows();
    std::lock_guard lock(core_->mutex);
    core_->ended = true;
    return true;
  }
  bool ended = false;
  {
    const auto deadline = core_->wait_deadline(limit);
    std::unique_lock lock(core_->mutex);
    ended = core_->changed.wait_until(lock, deadline, [&] { return core_->ended; });
  }
  if (ended) {
    thread_.join();
    return true;
  }
  TAMSU_WARN(kCaptureTarget,
             "capture writer still busy with the disk after {}ms; it finishes its files by itself",
             limit.count());
  runtime::join_when_ended(std::move(thread_));
  return false;
}

std::chrono::steady_clock::time_point CaptureWriter::Core::wait_deadline(
    std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point from_now = Clock::now() + limit;
  const Clock::rep began = pass_began.load();
  if (began == 0) return from_now;
  return std::min(from_now, Clock::time_point(Clock::duration(began)) + limit);
}

std::deque<ChunkJob> CaptureWriter::Core::take_jobs() {
  std::deque<ChunkJob> taken;
  std::lock_guard lock(mutex);
  taken.swap(jobs);
  return taken;
}

void CaptureWriter::Core::run() {
  runtime::set_current_thread_name("capture-writer");
  start_closer();
  const auto pass_begins = [this] {
    pass_began.store(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  for (;;) {
    pass_begins();
    for (ChunkJob& job : take_jobs()) carry_out(std::move(job));
    if (options.before_drain) options.before_drain();
    drain();
    report_data_thread();
    std::unique_lock lock(mutex);
    if (stopping && jobs.empty()) break;
    pass_began.store(0);
    changed.wait_for(lock, kWriterPeriod, [&] { return stopping || !jobs.empty(); });
  }
  pass_begins();
  // The rings once more now that nothing fills them; nothing follows the
  // last buffers to prove a hole before them.
  drain();
  mic.release_held();
  system.release_held();
  // Files still open (capture did not end through Stop) close here.
  close_chunk("Stop", std::nullopt);
  end_closer();
  tell_held_overflows();
  std::lock_guard lock(mutex);
  ended = true;
  changed.notify_all();
}

void CaptureWriter::Core::drain() {
  drain_track(*tracks.mic, mic, mic_overflows);
  drain_track(*tracks.system, system, system_overflows);
}

void CaptureWriter::Core::drain_track(TrackSlots& slots, TrackFramer& framer,
                                      OverflowNotices& overflows) {
  while (auto buffer = slots.ring.pop(scratch)) framer.process_buffer(*buffer, scratch);
  framer.release_held(monotonic_now_ns(), to_ns(kHoldLimit));
  const std::uint64_t lost = slots.ring.lost_samples();
  const auto now = slots.clock.monotonic_now();
  if (lost != overflows.lost_seen) {
    const std::uint64_t more = lost - overflows.lost_seen;
    overflows.lost_seen = lost;
    slots.counters->overflow_samples.fetch_add(more);
    overflows.held_samples += more;
    ++overflows.held;
    if (!overflows.last) overflows.last = now - kOverflowNoticeInterval;
  }
  tell_overflows(slots, overflows, now);
}

void CaptureWriter::Core::tell_overflows(
    const TrackSlots& slots, OverflowNotices& overflows,
    std::optional<std::chrono::steady_clock::time_point> now) const {
  if (overflows.held == 0) return;
  if (now && overflows.last && *now - *overflows.last < kOverflowNoticeInterval) return;
  const std::uint64_t samples = std::exchange(overflows.held_samples, 0);
  const std::uint64_t times = std::exchange(overflows.held, 0);
  overflows.last = now ? *now : slots.clock.monotonic_now();
  TAMSU_WARN(kCaptureTarget,
             "{} capture fell behind: {} samples ({:.2f}s) did not fit the ring and are "
             "written as silence{}",
             slots.label(), samples, static_cast<double>(samples) / tracks.rate,
             log::similar_suppressed_suffix(times - 1));
}

void CaptureWriter::Core::tell_held_overflows() {
  tell_overflows(*tracks.mic, mic_overflows, std::nullopt);
  tell_overflows(*tracks.system, system_overflows, std::nullopt);
}

void CaptureWriter::Core::cut(std::uint64_t cut_ns, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  mic.cut_at(cut_ns);
  system.cut_at(cut_ns);
  for (;;) {
    drain();
    if ((mic.past_cut() && system.past_cut()) || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    // The rings are filled on PipeWire's real-time thread, which cannot
    // signal without a system call: they are looked at again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard lock(mutex);
    ++cut_done;
  }
  changed.notify_all();
}

void CaptureWriter::Core::end_cut() {
  mic.end_cut();
  system.end_cut();
}

void CaptureWriter::Core::open_chunk(ChunkJob& job) {
  auto writers = open_chunk_writers(job, tracks);
  if (!writers) return;
  // With no chunk open the samples before the cut go nowhere: nothing to
  // wait for.
  const bool was_open = tracks.gate->open == 1;
  cut(job.cut_ns, was_open ? options.cut_wait : std::chrono::milliseconds(0));
  if (job.reply && !claim_open_chunk(*job.reply)) {
    // The requester stopped waiting: the samples after the cut go on into
    // the chunk that stays open. Both tracks' files were made and go again:
    // the mic's warnings count it.
    if (auto suffix = tracks.mic->warnings.admit(CaptureWarnings::Kind::ChunkOpen)) {
      TAMSU_WARN(kCaptureTarget,
                 "open chunk {}: its request timed out; the current chunk stays open{}",
                 job.chunk_index, *suffix);
    }
    if (writers->mic) (void)writers->mic->close();
    if (writers->system) (void)writers->system->close();
    end_cut();
    return;
  }
  mic.finish_chunk();
  system.finish_chunk();
  // Every sample before the cut is in the old files, every one after it
  // goes into the new ones: the switch falls between two samples.
  const std::uint32_t old_index = tracks.gate->chunk_index;
  keep_closed_totals(tracks);
  std::optional<WavFrameWriter> old_mic =
      std::exchange(tracks.mic->writer, std::move(writers->mic));
  std::optional<WavFrameWriter> old_system =
      std::exchange(tracks.system->writer, std::move(writers->system));
  const std::filesystem::path old_mic_path =
      std::exchange(tracks.mic->writer_path, target_path(job.mic_target));
  const std::filesystem::path old_system_path =
      std::exchange(tracks.system->writer_path, target_path(job.system_target));
  tracks.gate->open = 1;
  tracks.gate->chunk_index = job.chunk_index;
  tracks.mic->counters->zero();
  tracks.system->counters->zero();
  if (!was_open) {
    mic.start_at(job.cut_ns);
    system.start_at(job.cut_ns);
  }
  // The old files are finished here, before the samples after the cut go
  // into the new ones, which may have to open with what the old ones could
  // not take; the closer flushes them and then answers, so that the totals
  // the requester reads with the answer count what they hold on the disk
  // and the answer says when they could not be finished.
  if (!was_open) {
    end_cut();
    if (job.reply) (void)job.reply->answer.try_send(OpenedChunk{});
    return;
  }
  ClosingChunk closing{
      .reason = "OpenChunk",
      .mic = {std::move(old_mic), tracks.mic, old_mic_path, std::nullopt},
      .system = {std::move(old_system), tracks.system, old_system_path, std::nullopt},
      .reply = std::move(job.reply),
      .answer = std::nullopt};
  for (ClosingTrack* track : {&closing.mic, &closing.system}) {
    std::uint64_t unwritten = 0;
    finish_closing(*track, closing.reason, old_index, &unwritten);
    // Time the full disk kept out of the old file opens the new one as
    // silence: the chunks one after the other are the track's time line.
    TrackSlots& slots = *track->slots;
    if (unwritten > 0 && slots.writer) {
      slots.writer->carry_in(unwritten);
      TAMSU_INFO(kCaptureTarget, "{}: {} samples chunk {} could not hold open chunk {} as silence",
                 slots.label(), unwritten, old_index, job.chunk_index);
    }
  }
  end_cut();
  hand_over(std::move(closing));
}

void CaptureWriter::Core::close_chunk(std::string_view reason,
                                      std::optional<runtime::Sender<CloseChunkResult>> answer) {
  const std::uint32_t index = tracks.gate->chunk_index;
  keep_closed_totals(tracks);
  tracks.gate->open = 0;
  ClosingChunk closing{.reason = reason,
                       .mic = {std::exchange(tracks.mic->writer, std::nullopt), tracks.mic,
                               tracks.mic->writer_path, std::nullopt},
                       .system = {std::exchange(tracks.system->writer, std::nullopt), tracks.system,
                                  tracks.system->writer_path, std::nullopt},
                       .reply = std::nullopt,
                       .answer = std::move(answer)};
  finish_closing(closing.mic, reason, index);
  finish_closing(closing.system, reason, index);
  hand_over(std::move(closing));
}

void CaptureWriter::Core::hand_over(ClosingChunk chunk) {
  if (!closer.joinable()) {
    settle_closing(chunk);
    return;
  }
  {
    std::lock_guard lock(closing_mutex);
    to_close.push_back(std::move(chunk));
  }
  closing_changed.notify_all();
}

void CaptureWriter::Core::start_closer() {
  try {
    closer = std::thread([this] { run_closer(); });
  } catch (const std::system_error& e) {
    TAMSU_WARN(kCaptureTarget, "capture closer: {}; chunk files are closed on the writer thread",
               e.what());
  }
}

void CaptureWriter::Core::run_closer() {
  runtime::set_current_thread_name("capture-closer");
  for (;;) {
    std::unique_lock lock(closing_mutex);
    closing_changed.wait(lock, [&] { return closer_ending || !to_close.empty(); });
    if (to_close.empty()) return;
    ClosingChunk chunk = std::move(to_close.front());
    to_close.pop_front();
    lock.unlock();
    settle_closing(chunk);
  }
}

void CaptureWriter::Core::end_closer() {
  {
    std::lock_guard lock(closing_mutex);
    closer_ending = true;
  }
  closing_changed.notify_all();
  if (closer.joinable()) closer.join();
}

void CaptureWriter::Core::carry_out(ChunkJob job) {
  switch (job.kind) {
    case ChunkJob::Kind::Open:
      open_chunk(job);
      break;
    case ChunkJob::Kind::Close:
    case ChunkJob::Kind::Stop: {
      cut(job.cut_ns, options.cut_wait);
      mic.finish_chunk();
      system.finish_chunk();
      close_chunk(job.kind == ChunkJob::Kind::Stop ? "Stop" : "CloseChunk", std::move(job.answer));
      end_cut();
      break;
    }
  }
}

void CaptureWriter::Core::report_data_thread() {
  if (data_thread_reported) return;
  const unsigned long thread = data_thread.load(std::memory_order_acquire);
  if (thread == 0) return;
  data_thread_reported = true;
  // PipeWire starts its data thread from the capture thread, whose name it
  // would carry; it is named here, off the real-time thread.
  (void)pthread_setname_np(static_cast<pthread_t>(thread), "capture-rt");
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(static_cast<pthread_t>(thread), &policy, &param) != 0) return;
  TAMSU_INFO(kCaptureTarget, "{}", describe_data_thread_scheduling(policy, param.sched_priority));
}

// ---- commands --------------------------------------------------------------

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
          // Taken now: the new files start at this instant, the old ones
          // end at it, however long the writer takes to get there.
          ChunkJob job{.kind = ChunkJob::Kind::Open,
                       .cut_ns = monotonic_now_ns(),
                       .chunk_index = variant.chunk_index,
                       .mic_target = WavFrameWriter::Target(variant.mic_path),
                       .system_target = WavFrameWriter::Target(variant.system_path),
                       .reply = std::move(variant.reply),
                       .answer = std::nullopt};
          streams.chunk_job(std::move(job));
        } else if constexpr (std::is_same_v<T, CaptureCommand::CloseChunk>) {
          streams.chunk_job(ChunkJob{.kind = ChunkJob::Kind::Close,
                                     .cut_ns = monotonic_now_ns(),
                                     .chunk_index = 0,
                                     .mic_target = std::nullopt,
                                     .system_target = std::nullopt,
                                     .reply = std::nullopt,
                                     .answer = std::move(variant.answer)});
        } else if constexpr (std::is_same_v<T, CaptureCommand::Stop>) {
          tracks.mic->stop.store(true);
          tracks.system->stop.store(true);
          streams.chunk_job(ChunkJob{.kind = ChunkJob::Kind::Stop,
                                     .cut_ns = monotonic_now_ns(),
                                     .chunk_index = 0,
                                     .mic_target = std::nullopt,
                                     .system_target = std::nullopt,
                                     .reply = std::nullopt,
                                     .answer = std::nullopt});
          streams.quit();
        } else if constexpr (std::is_same_v<T, CaptureCommand::SetMicFrames>) {
          set_frame_sender(*tracks.mic, std::move(variant.sender));
        } else if constexpr (std::is_same_v<T, CaptureCommand::SetSystemFrames>) {
          set_frame_sender(*tracks.system, std::move(variant.sender));
        } else if constexpr (std::is_same_v<T, CaptureCommand::SwitchMic>) {
          const bool rebuilt = streams.switch_mic(variant.source);
          if (variant.rebuilt) (void)variant.rebuilt->try_send(rebuilt);
        } else if constexpr (std::is_same_v<T, CaptureCommand::ReopenSystem>) {
          const bool rebuilt = streams.reopen_system();
          if (variant.rebuilt) (void)variant.rebuilt->try_send(rebuilt);
        } else if constexpr (std::is_same_v<T, CaptureCommand::SetMicMuted>) {
          tracks.mic->muted.store(variant.muted);
        }
      },
      command.value);
}

void run_capture_commands(CommandQueue& queue, CaptureTracks& tracks,
                          CaptureStreamControl& streams) {
  std::deque<CaptureCommand> batch;
  {
    std::lock_guard lock(queue.mutex);
    std::uint8_t wake = 0;
    (void)::read(queue.read_end.get(), &wake, 1);
    batch.swap(queue.commands);
  }
  // Carried out in order, outside the lock: a command sent meanwhile comes
  // with the next wake-up, after this batch, and its sender never waits
  // for a stream to be rebuilt.
  for (CaptureCommand& command : batch) {
    carry_out_capture_command(std::move(command), tracks, streams);
  }
}

}  // namespace detail
}  // namespace tamsu::audio
