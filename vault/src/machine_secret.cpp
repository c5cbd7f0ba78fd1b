/*
 * Builds the passphrase of machine mode from the machine ID and a random 32-byte secret stored as
 * hex in the configuration folder. machine_passphrase checks the ID and the folder, reads or
 * creates the secret, and mixes the two with an HMAC. Both must stay the same for the same
 * passphrase to come out again. A missing secret is kept apart from an unreadable one all the way
 * up, and the plain buffers used in between are wiped.
 */
#include "tamsu/vault/machine_secret.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/machine_id.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::vault {

namespace fs = std::filesystem;

std::string read_identity_machine_id(const MachineIdentity& identity) {
  // The default lookup is used only when the identity names no files of its own.
  if (identity.machine_id_files.empty()) return sealfile::read_machine_id();
  return sealfile::read_machine_id_from(identity.machine_id_files);
}

// Has three outcomes: the key, an empty optional when there is no file, and an error for
// everything else, malformed content included.
std::expected<std::optional<sealfile::SecretKey32>, syncsafe::IoError> read_machine_secret(
    const fs::path& config_dir) {
  const fs::path path = config_dir / kMachineSecretName;
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  // The text below is a view into this copy, so it has to live until decoding is done. The plain
  // buffer it came from is wiped at once.
  sealfile::SecretBytes held = sealfile::SecretBytes::copy_of(*bytes);
  sealfile::wipe_secret_map(*bytes);
  // The stored text ends in a newline, which has to go before decoding.
  const std::string_view text = common::trim_white_space(syncsafe::as_text(held.span()));
  auto decoded = common::hex_decode(text);
  // 64 digits give 32 bytes. Valid hex of another length, such as 62 digits for 31 bytes, is
  // refused too, and wiped first.
  if (!decoded || decoded->size() != sealfile::SecretKey32::kSize) {
    if (decoded) sealfile::wipe_secret_map(*decoded);
    return std::unexpected(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::InvalidData, "machine secret is not 64 hex digits", path));
  }
  auto key = sealfile::SecretKey32::from_bytes(*decoded);
  sealfile::wipe_secret_map(*decoded);
  return key;
}

std::expected<sealfile::SecretKey32, syncsafe::IoError> load_or_create_machine_secret(
    const fs::path& config_dir) {
  auto stored = read_machine_secret(config_dir);
  // A damaged or unreadable secret is reported, not replaced by a new one.
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  // Another Tamsu of this account (a second profile) may be making the
  // secret at this moment. The new one is written whole beside the file and
  // put in place only where no secret is yet: a secret that is there may
  // already seal a vault, and replacing it would lock that vault for good.
  // Whoever comes second takes the stored one.
  const fs::path path = config_dir / kMachineSecretName;
  const fs::path staged = syncsafe::temp_sibling_path(path);
  sealfile::SecretKey32 secret = sealfile::SecretKey32::random();
  std::string text = common::hex_encode(secret.bytes()) + "\n";
  auto written = syncsafe::write_atomic_synced(staged, syncsafe::as_bytes(text));
  // Wiped before the result is looked at, so the hex text is cleared whether or not the write
  // worked.
  sealfile::wipe_bytes(text.data(), text.size());
  if (!written) return std::unexpected(written.error());
  auto placed = syncsafe::rename_new_retrying(staged, path);
  if (!placed) {
    (void)syncsafe::remove_file_retrying(staged);
    if (placed.error().kind() != syncsafe::IoErrorKind::AlreadyExists)
      return std::unexpected(placed.error());
    // The new secret is dropped in favour of the stored one. If that file has vanished again by
    // now, the first error is returned.
    auto taken = read_machine_secret(config_dir);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::unexpected(placed.error());
    return std::move(**taken);
  }
  // Syncing the folder makes the new name last through a crash; without it a vault could be sealed
  // with a secret that is then lost. If the sync fails, the file is already in place and the next
  // call reads it.
  if (auto synced = syncsafe::sync_folder_retrying(config_dir); !synced)
    return std::unexpected(synced.error());
  return secret;
}

// HMAC-SHA256 with the secret as key and the machine ID as message. The passphrase is the prefix
// followed by the 32 result bytes as 64 hex digits; changing any part of this form gives another
// passphrase, which won't open vaults sealed with the earlier one.
sealfile::SecretBytes machine_passphrase_from(std::string_view machine_id,
                                              const sealfile::SecretKey32& secret) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), secret.bytes().data(), static_cast<int>(secret.bytes().size()),
         reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), mac.data(),
         &length);
  std::string hex = common::hex_encode(std::span<const std::uint8_t>(mac.data(), length));
  sealfile::wipe_key32(mac);
  sealfile::SecretBytes passphrase;
  passphrase.append(syncsafe::as_bytes(kMachinePrefix));
  passphrase.append(syncsafe::as_bytes(hex));
  sealfile::wipe_bytes(hex.data(), hex.size());
  return passphrase;
}

std::string describe(const MachinePassphraseError& error) {
  switch (error.fault) {
    case MachinePassphraseFault::NoMachineId:
      return "machine ID unavailable";
    case MachinePassphraseFault::NoConfigFolder:
      return "Machine mode keeps its key in your configuration folder, which could not be "
             "found. Set HOME and restart Tamsu, or choose a passphrase instead.";
    case MachinePassphraseFault::NoSecret:
      return "the machine secret is missing";
    case MachinePassphraseFault::SecretUnreadable:
      return fmt::format("the machine secret cannot be read: {}", error.detail);
  }
  // Reached only by a value outside the cases above.
  return "machine passphrase unavailable";
}

std::expected<sealfile::SecretBytes, MachinePassphraseError> machine_passphrase(
    const MachineIdentity& identity, bool create_secret) {
  const std::string machine_id = read_identity_machine_id(identity);
  // Tested before the secret is touched, so without a machine ID no secret file is created.
  if (machine_id.empty()) {
    return std::unexpected(MachinePassphraseError{MachinePassphraseFault::NoMachineId, {}});
  }
  // A relative folder would depend on the working directory, so the secret could be looked for in
  // a different place on each start.
  if (identity.config_dir.empty() || !identity.config_dir.is_absolute()) {
    return std::unexpected(MachinePassphraseError{MachinePassphraseFault::NoConfigFolder, {}});
  }
  std::optional<sealfile::SecretKey32> secret;
  if (create_secret) {
    auto made = load_or_create_machine_secret(identity.config_dir);
    if (!made) {
      // Failures to write or place a new secret arrive here as well; the detail text tells them
      // apart.
      return std::unexpected(
          MachinePassphraseError{MachinePassphraseFault::SecretUnreadable, made.error().display()});
    }
    secret.emplace(std::move(*made));
  } else {
    auto stored = read_machine_secret(identity.config_dir);
    if (!stored) {
      return std::unexpected(MachinePassphraseError{MachinePassphraseFault::SecretUnreadable,
                                                    stored.error().display()});
    }
    if (!*stored)
      return std::unexpected(MachinePassphraseError{MachinePassphraseFault::NoSecret, {}});
    secret.emplace(std::move(**stored));
  }
  return machine_passphrase_from(machine_id, *secret);
}

}  // namespace tamsu::vault
