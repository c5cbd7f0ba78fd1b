// The built-in model, which runs in a worker program of its own
// (`tamsu-llm`): started by the first request that needs it, kept while
// requests come, ended after it has been idle for a while, after a failure
// or on demand. One JSON line per request goes to its standard input and one
// JSON line per reply comes back on its standard output; its standard error
// goes to the log.
//
//   auto model = providers_http::new_local_model(program, model_file, 20480);
//   auto text = providers_http::local_chat_text(*model, "", {{"user", "Reply with the word
//   ready."}}, 1); auto value = providers_http::local_structured_reply(*model, system, user,
//   schema, 5120); providers_http::stop_local_model(*model);       // every later request fails
//
// A worker serves one request at a time; concurrent first requests start
// one process, and a request queued behind one whose worker died or was
// given up goes to a new process. A worker whose output ends between
// requests is reaped at the watchdog's next look. The process is started
// on the normal-priority runner, so it neither inherits a background
// thread's lowered priority nor dies with the thread of the request that
// started it. Each worker owns two threads,
// "tamsu-llm-out" (its replies) and "tamsu-llm-err" (its standard error),
// and a model owns at most one "tamsu-llm-idle" watchdog; all are joined when
// their owner goes. Failures are `ProviderError`s of the built-in kind
// ("Built-in model failed: {}"), except a structured reply that is not JSON
// (the parse kind, "worker json: {}").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/worker_reply.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::providers_http {

// One message of a conversation.
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// The worker's reply line (read with `records::read_worker_reply`).
using records::read_worker_reply;
using records::WorkerReply;
// The compact request line without its line feed: "id", "system",
// "messages", "schema" (left out when none), "max_tokens".
[[nodiscard]] json::Result<std::string> worker_request_line(
    std::string_view id, std::string_view system, const std::vector<ChatMessage>& messages,
    const json::JsonValue* schema, std::uint32_t max_tokens);

inline constexpr std::uint32_t kBuiltinContextTokens = 20480;
inline constexpr std::uint32_t kBuiltinOutputCap = 5120;
// The longest reply line read; beyond it the line is a read failure.
inline constexpr std::size_t kLongestWorkerLine = std::size_t{8} << 20;
// Standard error lines are logged at most this long (characters), well
// inside the log's own cap on a message.
inline constexpr std::size_t kLongestLoggedWorkerLine = 1000;

struct LocalModelOptions {
  // From the moment a request's line is written until its reply has come;
  // lines answering other requests do not extend it.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(600);
  // How long an unused worker is kept; it is looked at every quarter of it
  // (at least every 20 ms).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  // Set for the worker on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

class LocalModel;

// No process is started until the first request.
std::shared_ptr<LocalModel> new_local_model(std::string program_path, std::string model_path,
                                            std::uint32_t context_tokens,
                                            LocalModelOptions options = {});

const std::string& local_model_program(const LocalModel& model);
const std::string& local_model_path(const LocalModel& model);
// The process id of the worker that runs now; none when none does.
std::optional<int> local_worker_pid(const LocalModel& model);

// One exchange: the reply whose "id" is this request's ("q1", "q2", ... for
// the model's life, across worker restarts). Its "error" is not looked at.
// `cancelled`, when given, is looked at while the request waits for the
// worker or its reply: once it answers true the request fails with
// "cancelled", and a worker already given the request is killed (the next
// request starts another).
[[nodiscard]] std::expected<WorkerReply, summarize::ProviderError> local_request(
    LocalModel& model, std::string_view system, const std::vector<ChatMessage>& messages,
    const json::JsonValue* schema, std::uint32_t max_tokens,
    const std::function<bool()>& cancelled = {});

// The reply's text as it is (an empty one too); its "error" as the failure;
// "empty reply" when it has neither.
[[nodiscard]] std::expected<std::string, summarize::ProviderError> local_chat_text(
    LocalModel& model, std::string_view system, const std::vector<ChatMessage>& messages,
    std::uint32_t max_tokens);

// One "user" message; the reply's text read as one JSON value, not checked
// against the schema. A reply that used all of `max_tokens` is logged and
// still read.
[[nodiscard]] std::expected<json::JsonValue, summarize::ProviderError> local_structured_reply(
    LocalModel& model, std::string_view system, std::string_view user,
    const json::JsonValue* schema, std::uint32_t max_tokens,
    const std::function<bool()>& cancelled = {});

// For good: the worker is killed and reaped, a request waiting on it fails
// with "the worker exited before replying", every later one with "the
// built-in model was stopped". The watchdog is woken and joined.
void stop_local_model(LocalModel& model);

// The built-in model as a `ChatTransport`: the tool name is not used, the
// output cap is always its own; `cancelled` (the job's flag) ends a request
// as it does `local_request`'s.
class BuiltinTransport final : public summarize::ChatTransport {
 public:
  explicit BuiltinTransport(std::shared_ptr<LocalModel> model,
                            std::uint32_t output_cap = kBuiltinOutputCap,
                            std::function<bool()> cancelled = {})
      : model_(std::move(model)), output_cap_(output_cap), cancelled_(std::move(cancelled)) {}

  std::expected<json::JsonValue, summarize::ProviderError> complete(
      std::string_view system, std::string_view user, std::string_view tool,
      const json::JsonValue& schema) override;

  const std::shared_ptr<LocalModel>& model() const { return model_; }
  std::uint32_t output_cap() const { return output_cap_; }

 private:
  std::shared_ptr<LocalModel> model_;
  std::uint32_t output_cap_;
  std::function<bool()> cancelled_;
};

}  // namespace tamsu::providers_http
