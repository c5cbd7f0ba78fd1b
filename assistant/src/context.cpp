/*
 * Translates file, session and AI provider errors into AssistantError, keeping missing sessions,
 * locked vaults, I/O and provider failures apart and turning the rest into config errors, and
 * tells whether the vault's keys can be read.
 */
#include "tamsu/assistant/context.hpp"

#include "tamsu/sessions/store.hpp"

namespace tamsu::assistant {

AssistantError AssistantError::from_io(const syncsafe::IoError& error) {
  return io(error.display());
}

AssistantError AssistantError::from_session(const sessions::SessionError& error) {
  using Kind = sessions::SessionError::Kind;
  // There is no default case, so compilers that warn about unhandled enum values point here when a
  // kind is added.
  switch (error.kind) {
    case Kind::SessionNotFound:
      return session_not_found(error.text);
    case Kind::Io:
      return io(error.text);
    case Kind::VaultLocked:
      return vault_locked();
    case Kind::Config:
    case Kind::Transcript:
    case Kind::Recording:
    // The assistant runs no session edits.
    case Kind::Busy:
      break;
  }
  return config(error.text);
}

AssistantError AssistantError::from_ai(const providers_http::AiError& error) {
  switch (error.kind) {
    case providers_http::AiErrorKind::Provider:
      return provider(error.message);
    case providers_http::AiErrorKind::VaultLocked:
      return vault_locked();
    case providers_http::AiErrorKind::Config:
      break;
  }
  return config(error.message);
}

// Tries a real read with a callback that ignores the keys; an unset reader counts as closed.
bool vault_is_open(const AssistantContext& ctx) {
  return ctx.resolution.read_keys && ctx.resolution.read_keys([](const records::DecryptedKeys&) {});
}

}  // namespace tamsu::assistant
