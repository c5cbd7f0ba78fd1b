// For the crash test: records from the PipeWire capture engine until it is
// killed. Every frame the capture loop wrote and counted reaches this
// program on the live pipeline's frame channels; each is logged at once,
// with write(2) and no buffer in between, as "{monotonic ns} {track}
// {chunk}\n" (track "m" or "s", 320 samples each) to the counts file, so
// what the file says survives the kill. Chunks rotate every second.
//
//   recorder_crash_child SESSION_DIR COUNTS_FILE MIC_NODE SYSTEM_NODE [PROFILE PUBLIC_KEY_FILE]
//
// With a profile, the session is sealed to the public key in the file
// (base64); no secret is needed to record. Prints "recording" on standard
// output once chunk 1 is open.
//
// With TAMSU_CRASH_CHILD_FULL_DISK="FULL_MS LIFTED_MS STOP_MS" it is no
// crash but a full disk: one chunk only; FULL_MS after chunk 1 opened, no
// file may grow past 16 KiB (RLIMIT_FSIZE; SIGXFSZ is ignored, so a write
// past the limit fails as on a full disk), LIFTED_MS after it the limit is
// lifted, and at STOP_MS the recording is stopped and finalised. The limit's
// moves are printed as they are made, "full {ms}" and "lifted {ms}" (the
// time since chunk 1 opened: a loaded machine makes them late). Every
// notice is printed as "notice {json}", then "stopped {ms} {whole_ms}":
// the time from the return of the start to the stop's start, and the time
// from before the start to the stop's return, between which the recorded
// length lies (capture runs a little before the first and until the stop
// has drained it).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/sealfile/session_keys.hpp"

namespace {

using namespace tamsu;

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

void write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Logs the written frames of both tracks as they arrive.
class CountingPipeline final : public recording::LivePipeline {
 public:
  CountingPipeline(int fd, runtime::Receiver<recording::CapturedFrame> mic,
                   runtime::Receiver<recording::CapturedFrame> system)
      : mic_(count(fd, 'm', std::move(mic))), system_(count(fd, 's', std::move(system))) {}
  ~CountingPipeline() override { stop(); }
  void stop() override {
    stopping_ = true;
    if (mic_.joinable()) mic_.join();
    if (system_.joinable()) system_.join();
  }
  void shutdown() override { stop(); }

 private:
  std::thread count(int fd, char track, runtime::Receiver<recording::CapturedFrame> frames) {
    return std::thread([this, fd, track, frames = std::move(frames)]() mutable {
      while (!stopping_) {
        auto frame = frames.recv_timeout(std::chrono::milliseconds(100));
        if (!frame) {
          if (frame.error().kind == runtime::ErrorKind::closed) return;
          continue;
        }
        if (!frame->written) continue;
        write_line(fd, fmt::format("{} {} {}\n", monotonic_ns(), track, frame->chunk_index));
      }
    });
  }

  std::atomic<bool> stopping_{false};
  std::thread mic_;
  std::thread system_;
};

std::uint32_t parse_node(const char* text) {
  std::uint32_t value = 0;
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

bool seal_to(const std::filesystem::path& profile, const std::filesystem::path& public_key_file) {
  std::ifstream in(public_key_file);
  std::string text;
  std::getline(in, text);
  auto bytes = common::base64_decode(text);
  if (!bytes || bytes->size() != 32) return false;
  sealfile::ContentPublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  sealfile::sealing_state().set_sealing_profile(profile, std::nullopt);
  sealfile::sealing_state().set_active_content_key(key);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fputs("usage: recorder_crash_child SESSION COUNTS MIC SYSTEM [PROFILE KEY]\n", stderr);
    return 2;
  }
  if (argc == 7 && !seal_to(argv[5], argv[6])) {
    std::fputs("cannot read the public key\n", stderr);
    return 2;
  }
  const int counts = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (counts < 0) return 2;

  recording::RecorderConfig config;
  config.session_dir = argv[1];
  config.session_id = config.session_dir.filename().string();
  config.mic_source_key = "crash-mic";
  config.mic_source_id = parse_node(argv[3]);
  config.system_source_id = parse_node(argv[4]);
  config.capture_main = recording::pipewire_capture_main();
  config.chunk_interval = std::chrono::seconds(1);
  config.aec_mode_override = recording::AecOverride::Never;
  config.start_live_pipeline = [counts](recording::LivePipelineConfig live)
      -> std::expected<std::unique_ptr<recording::LivePipeline>, syncsafe::IoError> {
    return std::make_unique<CountingPipeline>(counts, std::move(live.mic_frames),
                                              std::move(live.system_frames));
  };
  int full_ms = 0;
  int lifted_ms = 0;
  int stop_ms = 0;
  const char* full_disk = std::getenv("TAMSU_CRASH_CHILD_FULL_DISK");
  const bool filling = full_disk != nullptr &&
                       std::sscanf(full_disk, "%d %d %d", &full_ms, &lifted_ms, &stop_ms) == 3;
  if (filling) {
    ::signal(SIGXFSZ, SIG_IGN);
    config.chunk_interval = std::chrono::seconds(600);
  }
  const auto starting = std::chrono::steady_clock::now();
  auto recorder = recording::start_recorder(std::move(config));
  if (!recorder) {
    std::fprintf(stderr, "start failed: %s\n", recorder.error().to_string().c_str());
    return 1;
  }
  write_line(STDOUT_FILENO, "recording\n");
  if (filling) {
    const auto opened = std::chrono::steady_clock::now();
    const auto at = [&](int ms) { return opened + std::chrono::milliseconds(ms); };
    const auto since_opened = [&opened] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - opened)
          .count();
    };
    bool full = false;
    bool lifted = false;
    while (std::chrono::steady_clock::now() < at(stop_ms)) {
      const auto now = std::chrono::steady_clock::now();
      if (!full && now >= at(full_ms)) {
        const rlimit limit{16384, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        full = true;
        write_line(STDOUT_FILENO, fmt::format("full {}\n", since_opened()));
      }
      if (!lifted && now >= at(full_ms + lifted_ms)) {
        const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        lifted = true;
        write_line(STDOUT_FILENO, fmt::format("lifted {}\n", since_opened()));
      }
      for (const auto& notice : recording::drain_recorder_notices(**recorder)) {
        write_line(STDOUT_FILENO, "notice " + recording::audio_notice_json(notice) + "\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto stopping = std::chrono::steady_clock::now();
    for (const auto& notice : recording::drain_recorder_notices(**recorder)) {
      write_line(STDOUT_FILENO, "notice " + recording::audio_notice_json(notice) + "\n");
    }
    auto stopped = recording::stop_recorder(std::move(*recorder), true);
    if (!stopped) {
      std::fprintf(stderr, "stop failed: %s\n", stopped.error().to_string().c_str());
      return 1;
    }
    const auto ms = [](auto span) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    };
    write_line(STDOUT_FILENO, fmt::format("stopped {} {}\n", ms(stopping - opened),
                                          ms(std::chrono::steady_clock::now() - starting)));
    return 0;
  }
  // The watch task of a real recording, until the kill.
  for (;;) {
    if (auto rotated = recording::rotate_chunk(**recorder); !rotated) {
      std::fprintf(stderr, "rotation failed: %s\n", rotated.error().to_string().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
