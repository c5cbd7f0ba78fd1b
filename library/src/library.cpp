#include "tamsu/library/library.hpp"

#include "tamsu/common/unix_now.hpp"
#include "tamsu/recording/errors.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::library {

LibraryError LibraryError::from_io(const syncsafe::IoError& error) { return io(error.display()); }

LibraryError LibraryError::from_json(const json::JsonError& error) {
  return config(error.to_string());
}

LibraryError LibraryError::from_session(const sessions::SessionError& error) {
  using SessionKind = sessions::SessionError::Kind;
  switch (error.kind) {
    case SessionKind::SessionNotFound:
      return session_not_found(error.text);
    case SessionKind::Io:
      return io(error.text);
    case SessionKind::VaultLocked:
      return vault_locked();
    case SessionKind::Config:
    case SessionKind::Transcript:
    case SessionKind::Recording:
    // The library runs no session edits.
    case SessionKind::Busy:
      break;
  }
  return config(error.text);
}

LibraryError LibraryError::from_recording(const recording::RecordingError& error) {
  return config(error.to_string());
}

std::int64_t LibraryContext::now() const {
  return static_cast<std::int64_t>(common::unix_now_secs(*clock));
}

}  // namespace tamsu::library
