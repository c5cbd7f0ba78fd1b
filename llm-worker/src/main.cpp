// tamsu-llm: the built-in language model's worker.
//
//   tamsu-llm --probe
//       one line: the devices this build can run on and the machine's memory
//   tamsu-llm --model FILE --ctx N [--threads N]
//       loads the model, then answers one request line at a time until its
//       input ends (exit 0); a model it cannot load: exit 2
//
// Standard output carries only the protocol's lines; diagnostics go to
// standard error, those for the user's log beginning "tamsu-llm:". No
// prompt or reply text is ever written there.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine.hpp"
#include "tamsu/llm-worker/protocol.hpp"

namespace {

namespace worker = tamsu::llm_worker;
using Steady = std::chrono::steady_clock;

constexpr int kUsage = 64;
constexpr int kModelUnusable = 2;

void diagnose(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool put_line(std::FILE* out, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), out) == line.size() &&
         std::fputc('\n', out) != EOF && std::fflush(out) == 0;
}

// Standard output as the protocol's own stream, and descriptor 1 pointed at
// standard error: whatever else writes there joins the diagnostics. As it
// aborts, llama.cpp has a debugger print its backtrace to descriptor 1, and
// the application would read those lines as bad replies from a worker still
// alive. The stream's descriptor is not handed to programs it starts.
// None (errno says why) when the descriptors cannot be set so.
std::FILE* protocol_stream() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return ::fdopen(fd, "w");
}

// The input is read on a thread of its own, so that its end is seen at once
// even while a request is generated: the worker stops and exits.
class Input {
 public:
  Input() : reader_([this] { read(); }) {}
  ~Input() { reader_.join(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  worker::LineReader::Item next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  const std::atomic<bool>& ended() const { return ended_; }

 private:
  void read() {
    worker::LineReader lines(STDIN_FILENO);
    while (true) {
      auto item = lines.next();
      const bool end = item.kind == worker::LineReader::Kind::End;
      if (end) ended_.store(true);
      {
        std::lock_guard lock(mutex_);
        // At the end the requests not yet begun are not answered.
        if (end) items_.clear();
        items_.push_back(std::move(item));
      }
      ready_.notify_one();
      if (end) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<worker::LineReader::Item> items_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

int serve(std::FILE* out, const worker::EngineOptions& options) {
  const auto start = Steady::now();
  auto engine = worker::Engine::load(options);
  if (!engine) {
    diagnose(
        fmt::format("tamsu-llm: cannot load the model {}: {}", options.model_path, engine.error()));
    return kModelUnusable;
  }
  diagnose(fmt::format(
      "tamsu-llm: model loaded: {} ({} bytes, {}) on {} in {:.1f} s, context {}",
      options.model_path, (*engine)->model_bytes(), (*engine)->description(), (*engine)->backend(),
      std::chrono::duration<double>(Steady::now() - start).count(), options.context_tokens));
  Input input;
  while (true) {
    auto item = input.next();
    if (item.kind == worker::LineReader::Kind::End) break;
    worker::Reply reply;
    if (item.kind == worker::LineReader::Kind::TooLong) {
      reply = worker::refusal_reply(
          {worker::id_at_start(item.line), "the request line is longer than 16 MiB"});
    } else if (item.line.find_first_not_of(" \t") == std::string::npos) {
      continue;
    } else if (auto request = worker::read_request(item.line); !request) {
      reply = worker::refusal_reply(request.error());
    } else {
      reply = (*engine)->answer(*request, input.ended());
      if (input.ended().load()) break;
    }
    if (reply.error) {
      diagnose(fmt::format("tamsu-llm: request {} refused: {}", reply.id, *reply.error));
    } else {
      diagnose(fmt::format("tamsu-llm: reply {}: {} prompt, {} output tokens in {:.2f} s", reply.id,
                           reply.prompt_tokens, reply.completion_tokens, reply.seconds));
    }
    if (!put_line(out, tamsu::records::worker_reply_line(reply))) break;
  }
  return 0;
}

std::optional<std::uint32_t> count_of(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* out = protocol_stream();
  if (out == nullptr) {
    diagnose(fmt::format("tamsu-llm: no standard output: {}",
                         std::error_code(errno, std::generic_category()).message()));
    return 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--probe") {
    return put_line(out, worker::probe_line()) ? 0 : 1;
  }
  worker::EngineOptions options;
  bool have_model = false;
  bool have_context = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--model") {
      options.model_path = std::string(value);
      have_model = true;
    } else if (flag == "--ctx" && count_of(value) && *count_of(value) > 0) {
      options.context_tokens = *count_of(value);
      have_context = true;
    } else if (flag == "--threads" && count_of(value)) {
      options.threads = static_cast<int>(*count_of(value));
    } else {
      have_model = false;
      break;
    }
  }
  if (!have_model || !have_context || argc % 2 == 0) {
    diagnose("usage: tamsu-llm --probe | tamsu-llm --model FILE --ctx N [--threads N]");
    return kUsage;
  }
  return serve(out, options);
}
