// What every part of the assistant takes: the profile it works on, the
// sealing state its session files are read under, how a task finds its
// language model, and the few answers it needs from the layers above it
// (passed in, never reached for); and its one error.
//
//   assistant::AssistantContext ctx{*state, vault->sealing()};
//   ctx.resolution = resolution_inputs;            // the settings' provider, the vault's keys
//   auto summary = assistant::generate_session_summary(ctx, folder, {.session_id = id});
//   if (!summary) return app_error_from_assistant(summary.error());
//
// Session operations take the session's folder, which the caller resolved
// and checked from the session id.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/providers-http/ai_error.hpp"
#include "tamsu/providers-http/chat_stream.hpp"
#include "tamsu/providers-http/resolution.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::profile {
class AppState;
}
namespace tamsu::sealfile {
class SealingState;
}
namespace tamsu::sessions {
struct SessionError;
}
namespace tamsu::json {
struct JsonError;
}

namespace tamsu::assistant {

struct AssistantError {
  enum class Kind : std::uint8_t {
    // `text` is the session id.
    SessionNotFound,
    Io,
    Config,
    Provider,
    // No content key is held and the session's own key cannot be had, or
    // the vault is locked.
    VaultLocked,
    // Another summary or chapter job runs.
    AiJobBusy,
  };
  Kind kind = Kind::Config;
  std::string text;

  static AssistantError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  static AssistantError config(std::string text) { return of(Kind::Config, std::move(text)); }
  static AssistantError io(std::string text) { return of(Kind::Io, std::move(text)); }
  static AssistantError provider(std::string text) { return of(Kind::Provider, std::move(text)); }
  static AssistantError vault_locked() { return of(Kind::VaultLocked); }
  static AssistantError session_not_found(std::string id) {
    return of(Kind::SessionNotFound, std::move(id));
  }
  // The I/O error's own text ("No such file or directory (os error 2)").
  static AssistantError from_io(const syncsafe::IoError& error);
  static AssistantError from_session(const sessions::SessionError& error);
  static AssistantError from_ai(const providers_http::AiError& error);
  bool operator==(const AssistantError&) const = default;
};

template <class T>
using Result = std::expected<T, AssistantError>;

// A tag as the summary's guidance reads it.
struct GuidanceTag {
  std::string id;
  std::string name;
  std::optional<std::string> prompt_md;
  std::optional<std::string> vocab_md;
};

struct AssistantContext {
  // The profile folder (its `sessions`, `prompts.json`, `settings.json`),
  // the settings' lock and change notice, the clock.
  profile::AppState& state;
  // The held content keys and session keys the session files open with.
  sealfile::SealingState& sealing;
  // How a task finds its provider: the selected kind, the vault's key set,
  // the built-in model, the installation's id.
  providers_http::ResolutionInputs resolution{};
  // Where the clients go; tests point the gateway at a server of their own.
  providers_http::ClientSetup clients{};
  // The client of streamed answers and what their rate-limit waits sleep
  // on; the gateway's address and clock are those of `clients`.
  providers_http::ChatStreamSetup stream{};
  // This computer's sync device id, which marks a summary it made. Empty:
  // none yet ("").
  std::function<std::string()> device_id{};
  // The profile's tags. Empty: none.
  std::function<Result<std::vector<GuidanceTag>>()> tags{};
};

// True while the vault's key set is open.
bool vault_is_open(const AssistantContext& ctx);

}  // namespace tamsu::assistant
