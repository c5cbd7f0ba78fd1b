// What the summarization engine drives and what drives it, without any
// transport: a `ChatTransport` answers one schema-constrained completion, a
// `SummaryBackend` turns a whole meeting into a summary (through
// `summarize_meeting` over its own transport), and `ProviderError` is the one
// failure of both. The HTTP transports and the built-in model implement them
// in the layers above.
//
//   class MyTransport final : public summarize::ChatTransport {
//     std::expected<json::JsonValue, summarize::ProviderError> complete(
//         std::string_view system, std::string_view user, std::string_view tool,
//         const json::JsonValue& schema) override {
//       ...
//       return std::unexpected(summarize::ProviderError::http(client_error_text));
//     }
//   };
//
// A `ProviderError` reaches the user only as its display text (`to_string`,
// or `{}` in a format string); the texts are fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/request.hpp"

namespace tamsu::summarize {

class ProviderError {
 public:
  // In declaration order; the display templates are beside the factories.
  enum class Kind : std::uint8_t {
    MissingEnvVar,
    Http,
    Failed,
    Parse,
    Validation,
    ContextTooSmall,
    BuiltIn,
  };

  // "missing env var {}", with the name of the key's variable.
  static ProviderError missing_env_var(std::string variable);
  // "http error: {}", with the HTTP client's own error text.
  static ProviderError http(std::string client_error);
  // The message alone: the provider's refusal as the user reads it, with the
  // HTTP status it came with.
  static ProviderError failed(std::string message, std::uint16_t status);
  // "could not parse provider response: {}"
  static ProviderError parse(std::string description);
  // A description of an unreadable reply that the model stopped at its
  // output cap (finish reason "length", stop reason "max_tokens"): the
  // reader's words, then this in brackets, so the user is told to change
  // the model rather than to try again.
  static constexpr std::string_view kCutOff = "the reply was cut off at its output limit";
  // "model output failed validation after retries: {}"
  static ProviderError validation(std::string description);
  // "the model's context length ({context} tokens) is too small for a summary
  // request: about {needed} tokens are needed. Raise the context length in the
  // provider's settings."
  static ProviderError context_too_small(std::uint32_t context, std::uint64_t needed);
  // "Built-in model failed: {}"
  static ProviderError built_in(std::string description);

  Kind kind() const { return kind_; }
  // What the text kinds carry (the variable of MissingEnvVar, the message of
  // Failed); empty for ContextTooSmall.
  const std::string& text() const { return text_; }
  // The HTTP status of Failed; 0 for the other kinds.
  std::uint16_t status() const { return status_; }
  // The two counts of ContextTooSmall; 0 for the other kinds.
  std::uint32_t context() const { return context_; }
  std::uint64_t needed() const { return needed_; }

  std::string to_string() const;
  bool operator==(const ProviderError&) const = default;

 private:
  static ProviderError with_text(Kind kind, std::string text);

  Kind kind_ = Kind::Parse;
  std::string text_;
  std::uint16_t status_ = 0;
  std::uint32_t context_ = 0;
  std::uint64_t needed_ = 0;
};

// One schema-constrained completion. `system` is the role instruction, `user`
// the task's input, `tool` names the expected output (also the label of the
// transport's log lines and failure texts), `schema` is the JSON Schema the
// reply must follow. The result is the reply's JSON value as the provider
// gave it: checking it against the schema is the caller's work. Blocks the
// calling thread. The transports above allow calls from several threads at
// once (the polishing pass asks up to five chunks together); the built-in
// model's serves them one after another.
class ChatTransport {
 public:
  virtual ~ChatTransport() = default;
  virtual std::expected<json::JsonValue, ProviderError> complete(std::string_view system,
                                                                 std::string_view user,
                                                                 std::string_view tool,
                                                                 const json::JsonValue& schema) = 0;
};

// A whole meeting summary through one provider. Created per task and owned
// by the caller; dropped (with its transport) when the task ends.
class SummaryBackend {
 public:
  virtual ~SummaryBackend() = default;
  // The provider name: recorded with the summary and mixed into its inputs
  // hash.
  virtual std::string provider() const = 0;
  // The model name, used the same way.
  virtual std::string model() const = 0;
  // Calls `summarize_meeting` with the backend's transport, names, context
  // length (absent when unknown) and reply hint.
  virtual std::expected<records::SessionSummary, ProviderError> summarize(
      const SummaryRequest& request, std::int64_t generated_at_unix_seconds) = 0;
};

}  // namespace tamsu::summarize

template <>
struct fmt::formatter<tamsu::summarize::ProviderError> : fmt::formatter<std::string_view> {
  auto format(const tamsu::summarize::ProviderError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
