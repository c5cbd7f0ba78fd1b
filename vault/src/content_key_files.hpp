// What the content-key operations share about the key files.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/sealfile/keys.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "vault_internal.hpp"

namespace tamsu::vault::detail {

inline bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

inline std::string_view text_of(const sealfile::SecretBytes& bytes) {
  return syncsafe::as_text(bytes.span());
}

[[nodiscard]] std::expected<void, VaultError> write_synced(const std::filesystem::path& path,
                                                           std::string_view bytes);

// The Base64 text of a "pub" file, with its line feed.
std::string pub_file_text(const sealfile::ContentPublicKey& key);

// The key's id, else the id of its public key, else "content".
std::string label_of(const sealfile::ContentKeyEntry& key);

// "{label}:{length}:{mtime ns}" of the key's vault copy; none when it
// cannot be inspected. A copy that changes (a newer one synced in) is tried
// again.
std::optional<std::string> vault_copy_fingerprint(const sealfile::ContentKeyEntry& key);

// A vault file that could not be read, which says nothing of the
// passphrase or the words typed.
inline VaultError unreadable_file(std::string_view file, std::string_view why) {
  return VaultError::io(fmt::format("{} could not be read ({})", file, why));
}

// A file a passphrase change or mode switch must seal again that could not
// be read: the change stops there, before anything is written.
inline VaultError unread_before_change(std::string_view file, const VaultError& error) {
  VaultError stopped = unreadable_file(file, error.text);
  stopped.text += "; nothing was changed";
  return stopped;
}

}  // namespace tamsu::vault::detail
