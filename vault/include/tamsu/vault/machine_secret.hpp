// The machine passphrase of a machine-mode vault: the machine prefix, then
// the hex HMAC-SHA256 of this computer's machine id keyed with a random
// 256-bit secret. The secret lives outside the profile, in the per-user
// configuration folder, so a copied profile does not open on another
// computer, nor on this one under another account; the machine id alone
// (readable by every user) opens nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/secret.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::vault {

inline constexpr std::string_view kMachineSecretName = "vault-machine.secret";

// Where this computer's identity is read from; tests point both elsewhere.
struct MachineIdentity {
  // The per-user configuration folder ("tamsu" of XDG_CONFIG_HOME); empty
  // when it could not be found, and then machine mode has no secret.
  std::filesystem::path config_dir;
  // The machine-id files, first readable wins; empty: the system's.
  std::vector<std::filesystem::path> machine_id_files;
};

std::string read_identity_machine_id(const MachineIdentity& identity);

// The stored secret; none when the file is missing. A file that is there
// but not 64 lower-case hex digits is InvalidData: it is never replaced
// silently, since a new secret would lock the vault for good.
[[nodiscard]] std::expected<std::optional<sealfile::SecretKey32>, syncsafe::IoError>
read_machine_secret(const std::filesystem::path& config_dir);
// The stored secret, or a new one written 0600 (and flushed) when none is.
// A secret another caller stores meanwhile is never replaced: the later
// caller gets the stored one.
[[nodiscard]] std::expected<sealfile::SecretKey32, syncsafe::IoError> load_or_create_machine_secret(
    const std::filesystem::path& config_dir);

// prefix + hex(HMAC-SHA256(key = secret, message = machine id)).
sealfile::SecretBytes machine_passphrase_from(std::string_view machine_id,
                                              const sealfile::SecretKey32& secret);

enum class MachinePassphraseFault { NoMachineId, NoConfigFolder, NoSecret, SecretUnreadable };

struct MachinePassphraseError {
  MachinePassphraseFault fault = MachinePassphraseFault::NoMachineId;
  // SecretUnreadable: the I/O error's text.
  std::string detail;
};

// "machine ID unavailable", the sentence for a configuration folder that
// could not be found, "the machine secret is missing", "the machine secret
// cannot be read: {}".
std::string describe(const MachinePassphraseError& error);

// The machine passphrase of this computer. With `create_secret` a missing
// secret is made (entering machine mode); without, it is NoSecret (opening
// a vault made earlier). A configuration folder that is empty or relative
// is NoConfigFolder, and nothing is read or written: the secret would land
// in whatever folder the program runs in.
[[nodiscard]] std::expected<sealfile::SecretBytes, MachinePassphraseError> machine_passphrase(
    const MachineIdentity& identity, bool create_secret);

}  // namespace tamsu::vault
