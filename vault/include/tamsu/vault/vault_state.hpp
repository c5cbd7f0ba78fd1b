// The open vault in memory: the decrypted key set and the passphrase it is
// sealed with, each in its own slot, and the two mutexes that keep every
// change of them in one line.
//
//   auto lifecycle = vault.lock_lifecycle();
//   if (auto opened = unlock_vault(lifecycle, profile, vault, passphrase); !opened) ...
//   vault.hooks().run_opened({profile, vault});
//
//   // A change of the key set, sealed and written before it returns; a
//   // failed save leaves memory as it was before the edit.
//   auto added = update_vault_keys<bool>(profile, vault, [&](records::DecryptedKeys& keys)
//       -> std::expected<bool, VaultError> { keys.mcp_token = token; return true; });
//
// Lock order, outermost first: the lifecycle mutex (unlock, lock, reset,
// create, mode switch and passphrase change), the writer mutex (every
// change of the key set from snapshot through seal and write, and every
// change of the passphrase slot), the key-set lock, the passphrase lock.
// Readers take only the slot lock they read, for a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {
class SealingState;
}

namespace tamsu::vault {

// Every passphrase the program builds from a machine's id begins with it;
// a user's passphrase never may. The version mark lets a later scheme tell
// its vaults apart.
inline constexpr std::string_view kMachinePrefix = "tamsu-machine-v1:";
static_assert(kMachinePrefix.size() == 17 && kMachinePrefix.back() == ':');

inline constexpr std::string_view kVaultFileName = "keys.vault.json";
inline constexpr std::string_view kVaultKindFileName = "keys.vault.kind";
inline constexpr std::string_view kVaultOwnerFileName = "keys.vault.owner";

// Failures of the vault, mapped to the command layer's error one to one:
// Locked is "vault is locked", the others carry their text.
enum class VaultErrorKind : std::uint8_t { Locked, Config, Io };

struct VaultError {
  VaultErrorKind kind = VaultErrorKind::Config;
  std::string text;

  static VaultError locked() { return {VaultErrorKind::Locked, {}}; }
  static VaultError config(std::string text) { return {VaultErrorKind::Config, std::move(text)}; }
  static VaultError io(std::string text) { return {VaultErrorKind::Io, std::move(text)}; }
  bool operator==(const VaultError&) const = default;
};

class VaultState;

// What a lifecycle step sees.
struct VaultHookContext {
  const std::filesystem::path& profile_dir;
  VaultState& vault;
};

// A step of opening or closing; its failure is logged with its name and the
// next step still runs.
using VaultStep = std::function<std::expected<void, std::string>(const VaultHookContext&)>;

// The steps other subsystems run after the vault opened (content keys,
// migrations, sync, MCP) and after it closed (dialog picks, playback copies,
// sync, MCP), in the order they were added. Steps run on the caller's
// thread with the lifecycle mutex held, so they must not take it.
class VaultHooks {
 public:
  void add_opened_step(std::string name, VaultStep step);
  void add_closed_step(std::string name, VaultStep step);
  // The vault's own steps (the lifecycle's): ahead of every step added
  // before or after them, whenever they are added, so the content keys are
  // in before another owner's step needs them and gone before its closing
  // step runs.
  void add_first_opened_step(std::string name, VaultStep step);
  void add_first_closed_step(std::string name, VaultStep step);
  void run_opened(const VaultHookContext& context) const;
  // The opened steps, unless they already ran for this opening of the
  // vault (an unlock of a vault that is open, or start-up after an unlock
  // from the window): each step runs once an opening. The caller holds the
  // lifecycle lock, so no other entrance runs them meanwhile.
  void run_opened_once(const VaultHookContext& context) const;
  void run_closed(const VaultHookContext& context) const;

  // Another subsystem's file of the profile folder, sealed under the
  // passphrase, that a reset moves aside with the vault's own (the sync
  // identity): its name, and what a failure to move it is called.
  struct ResetFile {
    std::string name;
    std::string what;
  };
  void add_reset_file(ResetFile file);
  // Files known only when the reset runs (the sync identities of every
  // computer sharing the profile folder), listed then by `list`, which
  // reads the folder and takes no lock of the vault's.
  void add_reset_files(std::function<std::vector<ResetFile>()> list);
  // The named files, then what each lister gives now.
  std::vector<ResetFile> reset_files() const;

 private:
  struct Named {
    std::string name;
    VaultStep step;
  };
  static void run(std::string_view event, const std::vector<Named>& steps,
                  const VaultHookContext& context);

  mutable std::mutex mutex_;
  std::vector<Named> opened_;
  std::vector<Named> closed_;
  std::vector<ResetFile> reset_files_;
  std::vector<std::function<std::vector<ResetFile>()>> reset_listers_;
  // How many of each list's first entries are the vault's own.
  std::size_t first_opened_ = 0;
  std::size_t first_closed_ = 0;
  // The opening (VaultState::opening) the opened steps last ran for.
  mutable std::uint64_t opened_for_ = 0;
};

class VaultState {
 public:
  static constexpr std::string_view state_name = "VaultState";

  struct Options {
    // Stamps the backups a reset leaves. Must outlive the state.
    const common::Clock* clock = &common::real_clock();
    // Waits between retries of the vault's file operations.
    common::Sleeper* sleeper = &common::real_sleeper();
    // Whose cached keys a lock drops; null: the process's.
    sealfile::SealingState* sealing = nullptr;
    // The session folders whose keys survive a lock (the active
    // recording's); unset: none.
    std::function<std::vector<std::filesystem::path>()> keep_session_keys;
  };

  VaultState();
  explicit VaultState(Options options);
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  using LifecycleLock = std::unique_lock<std::mutex>;
  using WriterLock = std::unique_lock<std::mutex>;
  LifecycleLock lock_lifecycle() { return LifecycleLock(lifecycle_mutex_); }
  WriterLock lock_writer() { return WriterLock(writer_mutex_); }

  // Whether the key-set slot holds a set.
  bool is_unlocked() const;
  // How many times the key-set slot went from empty to held: names one
  // opening of the vault.
  std::uint64_t opening() const;
  // How many times a passphrase was put in the slot (each unlock, change
  // and mode switch): what was opened under one names it.
  std::uint64_t passphrase_generation() const;
  // The held passphrase begins with the machine prefix.
  bool is_machine_mode() const;
  // A copy of the held passphrase; Locked when no set is held, Config
  // "vault passphrase not available" when no passphrase is.
  [[nodiscard]] std::expected<sealfile::SecretBytes, VaultError> passphrase_bytes() const;
  // Whether the held passphrase equals this one, compared in constant time;
  // false when none is held.
  bool passphrase_equals(std::string_view passphrase) const;

  // Runs `read` on the held set under its lock; Locked when none is held.
  // For reading only: changes go through update_vault_keys.
  template <class Fn>
  auto read_keys(Fn&& read) const
      -> std::expected<std::invoke_result_t<Fn&, const records::DecryptedKeys&>, VaultError> {
    std::lock_guard lock(keys_mutex_);
    if (!keys_) return std::unexpected(VaultError::locked());
    return read(static_cast<const records::DecryptedKeys&>(*keys_));
  }

  VaultHooks& hooks() { return hooks_; }
  const Options& options() const { return options_; }
  sealfile::SealingState& sealing() const;

  // Slot access for the operations of this library (vault_ops.cpp), which
  // hold the writer mutex when they change a slot.
  struct Slots;
  Slots slots(const WriterLock& writer);

 private:
  friend struct Slots;

  Options options_;
  std::mutex lifecycle_mutex_;
  std::mutex writer_mutex_;
  mutable std::mutex keys_mutex_;
  std::optional<records::DecryptedKeys> keys_;
  std::uint64_t opening_ = 0;
  mutable std::mutex passphrase_mutex_;
  std::optional<sealfile::SecretBytes> passphrase_;
  std::uint64_t passphrase_generation_ = 0;
  VaultHooks hooks_;
};

// The questions other subsystems ask, under the names they know.
inline bool vault_is_unlocked(const VaultState& vault) { return vault.is_unlocked(); }
inline bool is_machine_mode(const VaultState& vault) { return vault.is_machine_mode(); }
[[nodiscard]] inline std::expected<sealfile::SecretBytes, VaultError> vault_passphrase_bytes(
    const VaultState& vault) {
  return vault.passphrase_bytes();
}

// Changes of the two slots, each under its own lock; only with the writer
// mutex held (the lock is the proof).
struct VaultState::Slots {
  VaultState& vault;
  // Replaces the held set (the old one is wiped); none empties the slot.
  void set_keys(std::optional<records::DecryptedKeys> keys);
  // Wipes the held passphrase and stores a copy of this one, or none.
  void set_passphrase(std::optional<std::string_view> passphrase);
  // Runs `fn` on the held set under its lock; false when none is held.
  bool with_keys(const std::function<void(records::DecryptedKeys&)>& fn);
  // Runs `fn` on the held passphrase under its lock; false when none.
  bool with_passphrase(const std::function<void(std::string_view)>& fn) const;
};

}  // namespace tamsu::vault
