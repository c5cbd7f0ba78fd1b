// What every part of the library takes: the profile it works on, the few
// answers it needs from layers above it (passed in, never reached for), and
// its error.
//
//   library::LibraryContext ctx{.profile_dir = dir,
//                               .awaits_content_key = vault_answer};
//   auto rows = library::load_library_index(ctx);
//   if (!rows) return app_error_from_library(rows.error());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {
class RecordingError;
}
namespace tamsu::sessions {
struct SessionError;
}

namespace tamsu::library {

struct LibraryError {
  enum class Kind : std::uint8_t {
    Io,
    Config,
    // No content key is held.
    VaultLocked,
    // `text` is the session id.
    SessionNotFound,
    // A tag that sessions still carry, deleted without force.
    TagInUse,
  };
  Kind kind = Kind::Config;
  std::string text;

  static LibraryError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  static LibraryError io(std::string text) { return of(Kind::Io, std::move(text)); }
  static LibraryError config(std::string text) { return of(Kind::Config, std::move(text)); }
  static LibraryError vault_locked() { return of(Kind::VaultLocked, "vault is locked"); }
  static LibraryError session_not_found(std::string id) {
    return of(Kind::SessionNotFound, std::move(id));
  }
  // The I/O error's own text ("No such file or directory (os error 2)").
  static LibraryError from_io(const syncsafe::IoError& error);
  // The reader's message with its position.
  static LibraryError from_json(const json::JsonError& error);
  static LibraryError from_session(const sessions::SessionError& error);
  static LibraryError from_recording(const recording::RecordingError& error);

  bool operator==(const LibraryError&) const = default;
};

template <class T>
using Result = std::expected<T, LibraryError>;

// Whether this machine still awaits the content key a locked session's
// key.json is wrapped to (none: any of the profile's keys); the vault's
// answer, shown on the session's row.
using AwaitsContentKey = std::function<bool(const std::optional<sealfile::ContentPublicKey>&)>;

// Splits a tag's vocabulary into its terms (commas and line breaks, trimmed,
// repeats by letter case dropped, first form and order kept).
using VocabularySplitter = std::function<std::vector<std::string>(std::string_view)>;

struct LibraryContext {
  std::filesystem::path profile_dir;
  // Unset: no session is shown as waiting.
  AwaitsContentKey awaits_content_key;
  // Unset: the tag suggestions find no vocabulary term.
  VocabularySplitter split_vocabulary_terms;
  // Every time the library stamps.
  const common::Clock* clock = &common::real_clock();

  std::filesystem::path sessions_root() const { return profile_dir / "sessions"; }
  // Whole seconds since 1970, 0 before.
  std::int64_t now() const;
};

}  // namespace tamsu::library
