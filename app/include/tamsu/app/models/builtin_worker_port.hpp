// What the built-in model's management needs of the language-model clients:
// a handle of the worker process `tamsu-llm` that answers one plain request
// at a time, and the AI readiness report of the providers page.
//
// The clients' own worker and readiness take this port over once they
// exist; until then `interim_worker_port` serves: a worker that starts the
// program at its first request (`--model M --ctx N`), writes one request
// line and reads lines until the reply with its id, and the readiness rules
// of the built-in provider and of the providers that need no key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/records/key_set.hpp"
#include "tamsu/records/provider_kind.hpp"

namespace tamsu::app {

struct ChatMessage {
  std::string role;
  std::string content;
};

// One worker program with one model file; shared by its users.
class BuiltinWorker {
 public:
  virtual ~BuiltinWorker() = default;
  virtual const std::filesystem::path& program_path() const = 0;
  virtual const std::filesystem::path& model_path() const = 0;
  // For good: every later request fails with "the built-in model was
  // stopped"; a running process is killed and waited for.
  virtual void stop() = 0;
  // The reply's text, or the failure's display text ("Built-in model
  // failed: {}"); starts the process when none runs.
  [[nodiscard]] virtual std::expected<std::string, std::string> chat_text(
      std::string_view system, std::span<const ChatMessage> messages, std::uint32_t max_tokens) = 0;
};

struct ReadinessInputs {
  std::optional<records::ProviderKind> selected;
  // The vault's key set; null while the vault is locked.
  const records::DecryptedKeys* keys = nullptr;
  bool builtin_installed = false;
  bool builtin_unsupported = false;
  bool builtin_downloading = false;
};

// {"state", "provider", "hint"}: state one of "None", "Unsupported",
// "Missing", "Configured", "Installing", "VaultLocked".
struct AiReadiness {
  std::string state;
  std::optional<records::ProviderKind> provider;
  std::optional<std::string> hint;
  bool operator==(const AiReadiness&) const = default;
};

struct BuiltinWorkerPort {
  // Starts no process.
  std::function<std::shared_ptr<BuiltinWorker>(const std::filesystem::path& program,
                                               const std::filesystem::path& model,
                                               std::uint32_t context_tokens)>
      new_local_worker;
  std::function<AiReadiness(const ReadinessInputs&)> ai_readiness;
};

BuiltinWorkerPort interim_worker_port();

}  // namespace tamsu::app
