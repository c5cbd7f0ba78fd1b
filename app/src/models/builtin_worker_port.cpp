/*
 * Runs a local model as a child process, exchanging JSON lines with it over pipes, and derives the
 * readiness state for the AI features. The port returned at the end hands out both as callables.
 * The first chat request starts the process and later ones reuse it; a broken pipe or a missed
 * deadline drops it, so the next request starts another. One mutex puts requests in line, while a
 * second is held briefly around the process and its flags, which lets a stop cut into a running
 * request.
 */
#include "tamsu/app/models/builtin_worker_port.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/app/models/builtin_model.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/models/builtin_model.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReplyTimeout{600};

std::unexpected<std::string> failed(std::string_view message) {
  return std::unexpected(fmt::format("Built-in model failed: {}", message));
}

// Builds one request as a single line. The compact layout matters because the newline added at the
// end marks where the request stops; line breaks inside a message are escaped by JSON and cannot
// split it.
std::string request_line(std::string_view id, std::string_view system,
                         std::span<const ChatMessage> messages, std::uint32_t max_tokens) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("id", id);
  w.member("system", system);
  w.key("messages");
  w.begin_list();
  for (const auto& message : messages) {
    w.begin_object();
    w.member("role", message.role);
    w.member("content", message.content);
    w.end_object();
  }
  w.end_list();
  w.member("max_tokens", max_tokens);
  w.end_object();
  return std::move(w).finish().value_or("{}") + "\n";
}

// A pipe may take part of the data, so the loop drops what was accepted and offers the rest: if 4
// of 10 bytes go through, the next call offers 6. A signal interruption is retried; false means
// the request may have been sent in part.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The interim worker: one process, one request at a time, no idle limit.
class InterimWorker final : public BuiltinWorker {
 public:
  InterimWorker(fs::path program, fs::path model, std::uint32_t context_tokens)
      : program_(std::move(program)), model_(std::move(model)), context_(context_tokens) {}
  ~InterimWorker() override { stop(); }

  const fs::path& program_path() const override { return program_; }
  const fs::path& model_path() const override { return model_; }

  // Final for this object, since nothing sets stopped_ back to false. It takes mutex_ and not
  // request_mutex_, so it doesn't wait for a running request to finish.
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (!child_) return;
    child_->kill();
    // A request in flight sees the output end and lets the process go.
    if (!busy_) child_.reset();
  }

  std::expected<std::string, std::string> chat_text(std::string_view system,
                                                    std::span<const ChatMessage> messages,
                                                    std::uint32_t max_tokens) override {
    // Taken before mutex_ and kept until the reply is in. Callers that arrive meanwhile wait here,
    // then see the current stopped_ and child_ state below.
    std::lock_guard request(request_mutex_);
    int in = -1;
    int out = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return failed("the built-in model was stopped");
      if (!child_) {
        common::ChildCommand command{
            .program = program_.string(),
            .args = {"--model", model_.string(), "--ctx", std::to_string(context_)},
            .stdin_mode = common::ChildStream::Pipe,
            .stdout_mode = common::ChildStream::Pipe,
            .stderr_mode = common::ChildStream::Null,
            // The thread that starts it (a warm-up) ends long before the
            // worker should; the process ends with its input instead.
            .die_with_parent = false,
        };
        auto started = common::spawn_child(command);
        if (!started) {
          return failed(fmt::format("start {}: {}", program_.string(), started.error().display()));
        }
        child_ = std::move(*started);
        // Bytes left over from an earlier process must not be read as the start of this one's
        // first reply.
        pending_.clear();
      }
      // Set under the same lock that hands out the descriptors. From here until it is cleared,
      // stop() leaves child_ in place, because exchange uses the raw descriptors without holding
      // mutex_.
      busy_ = true;
      in = child_->stdin_pipe().get();
      out = child_->stdout_pipe().get();
    }
    bool retire = false;
    auto result = exchange(in, out, system, messages, max_tokens, retire);
    std::lock_guard lock(mutex_);
    busy_ = false;
    // Drops the process when the exchange found it unusable, or when stop() ran meanwhile and left
    // the cleanup to this call. After a retire alone, the next request finds child_ empty and
    // spawns again.
    if (retire || stopped_) child_.reset();
    return result;
  }

 private:
  // Expects request_mutex_ to be held, as it changes pending_ and next_id_ without a lock of its
  // own. It sets retire when the process can't be used further; an error reply or a malformed line
  // ends this request alone and keeps the process.
  std::expected<std::string, std::string> exchange(int in, int out, std::string_view system,
                                                   std::span<const ChatMessage> messages,
                                                   std::uint32_t max_tokens, bool& retire) {
    const std::string id = fmt::format("q{}", ++next_id_);
    if (!write_all(in, request_line(id, system, messages, max_tokens))) {
      retire = true;
      return failed(fmt::format("worker went away: {}", std::strerror(errno)));
    }
    const auto deadline = Clock::now() + kReplyTimeout;
    while (true) {
      // Complete lines already buffered are handled before waiting for more. With "A\nB" in
      // pending_, "A" is parsed now and "B" stays until its newline arrives.
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        json::Reader reader(line);
        const json::JsonValue reply = reader.read_value();
        const json::JsonValue* reply_id = reply.find("id");
        if (auto done = reader.finish();
            !done || reply_id == nullptr || reply_id->as_string() == nullptr) {
          return failed(fmt::format("bad reply line: {}", done ? std::string("missing field `id`")
                                                               : done.error().to_string()));
        }
        // Ids are not reused within this object, so a line with another id belongs to a different
        // request and is skipped.
        if (*reply_id->as_string() != id) continue;
        if (const auto* error = reply.find("error"); error && error->as_string()) {
          return failed(*error->as_string());
        }
        if (const auto* text = reply.find("text"); text && text->as_string()) {
          return *text->as_string();
        }
        return failed("empty reply");
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        retire = true;
        return failed(fmt::format("no reply within {} s", kReplyTimeout.count()));
      }
      // Waits at most a second at a time, or less near the deadline: 600000 ms left gives a 1000
      // ms wait, 250 ms left gives 250. A timeout or a signal returns to the top, where the
      // deadline is checked again.
      pollfd watch{out, POLLIN, 0};
      const int ready =
          ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) {
        retire = true;
        return failed(fmt::format("read: {}", std::strerror(errno)));
      }
      if (ready <= 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file: the worker's output has closed, which is also how a kill from stop()
      // ends this wait.
      if (n <= 0) {
        retire = true;
        return failed("the worker exited before replying");
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  const fs::path program_;
  const fs::path model_;
  const std::uint32_t context_;
  // Held for a whole exchange, so a worker serves one request at a time.
  std::mutex request_mutex_;
  // Guards child_, stopped_ and busy_. It is not held during the exchange, or stop() would block
  // for as long as a reply takes.
  std::mutex mutex_;
  std::optional<common::ChildProcess> child_;
  bool stopped_ = false;
  bool busy_ = false;
  std::string pending_;
  std::uint64_t next_id_ = 0;
};

const std::string kSettingsPlace = "Settings → Providers";

// The order of the checks decides the answer. A null keys pointer stands for a locked vault and
// outranks the provider's own state, so a selected Local provider reports VaultLocked even with
// its model installed.
AiReadiness interim_readiness(const ReadinessInputs& in) {
  using records::ProviderKind;
  if (!in.selected) {
    if (in.keys != nullptr && in.builtin_downloading) {
      return {"Installing", ProviderKind::Local, "Tamsu's model is still downloading."};
    }
    return {"None", std::nullopt,
            fmt::format("No AI provider selected. Set one up in {} — or use the Copy buttons to "
                        "paste into an LLM yourself.",
                        kSettingsPlace)};
  }
  const ProviderKind kind = *in.selected;
  if (in.keys == nullptr) return {"VaultLocked", kind, "Unlock the vault to use AI."};
  switch (kind) {
    case ProviderKind::Local:
      // Tested before the installed flag, so a model already on disk still reports Unsupported on
      // a machine that can't run it.
      if (in.builtin_unsupported) {
        return {"Unsupported", kind, std::string(models::kNeedsGraphicsCardText)};
      }
      if (in.builtin_installed) return {"Configured", kind, std::nullopt};
      if (in.builtin_downloading)
        return {"Installing", kind, "Tamsu's model is still downloading."};
      return {"Missing", kind, builtin_not_downloaded_message()};
    // These report Configured without a look at the stored keys; the three kinds below break out
    // of the switch to the key check.
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
    case ProviderKind::TamsuGateway:
      return {"Configured", kind, std::nullopt};
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::Anthropic:
      break;
  }
  // A stored but empty key counts as missing, the same as no entry for the provider.
  if (auto it = in.keys->providers.find(kind);
      it != in.keys->providers.end() && it->second.api_key && !it->second.api_key->empty()) {
    return {"Configured", kind, std::nullopt};
  }
  return {"Missing", kind,
          fmt::format("Add an API key for {} in {}.", records::provider_kind_text(kind),
                      kSettingsPlace)};
}

}  // namespace

BuiltinWorkerPort interim_worker_port() {
  BuiltinWorkerPort port;
  port.new_local_worker = [](const fs::path& program, const fs::path& model,
                             std::uint32_t context_tokens) -> std::shared_ptr<BuiltinWorker> {
    return std::make_shared<InterimWorker>(program, model, context_tokens);
  };
  port.ai_readiness = interim_readiness;
  return port;
}

}  // namespace tamsu::app
