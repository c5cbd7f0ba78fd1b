#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/lock_order.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;
using vault::VaultError;

namespace {

constexpr std::string_view kTarget = "tamsu::phone_sync";

constinit common::RankedMutex loader_mutex{common::LockRank::SyncIdentityLoader};
constinit common::RankedMutex cache_mutex{common::LockRank::SyncIdentityCache};

struct Cached {
  fs::path path;
  std::shared_ptr<const records::SyncIdentity> identity;
};
// Guarded by cache_mutex.
Cached& cache() {
  static Cached cached;
  return cached;
}

std::shared_ptr<const records::SyncIdentity> cached_for(const fs::path& path) {
  std::lock_guard lock(cache_mutex);
  if (cache().identity && cache().path == path) return cache().identity;
  return nullptr;
}

void store_in_cache(const fs::path& path, std::shared_ptr<const records::SyncIdentity> identity) {
  // The record goes (and its secrets are wiped) outside the lock.
  std::shared_ptr<const records::SyncIdentity> old;
  std::lock_guard lock(cache_mutex);
  old = std::exchange(cache().identity, std::move(identity));
  cache().path = path;
}

VaultError io_error(const syncsafe::IoError& error) { return VaultError::io(error.display()); }

// Whether a regular file is there. Only "no such file" (or something that
// is not a file) is absence: a path that cannot be examined is an error, so
// a folder that refuses a look never makes a new identity replace the one
// it holds.
std::expected<bool, VaultError> identity_file_present(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  const int code = errno;
  if (code == ENOENT) return false;
  return std::unexpected(io_error(syncsafe::IoError::from_errno(code, path)));
}

constexpr std::string_view kOwner = "sync identity";

// Seals, writes and caches, after any pending set that would put a staged
// copy over the file later; the caller holds the loader lock and the
// vault's writer mutex.
std::expected<void, VaultError> write_identity(
    const fs::path& path, std::string_view passphrase,
    std::shared_ptr<const records::SyncIdentity> identity, syncsafe::Sleeper& sleeper) {
  if (auto finished = vault::finish_set_naming(path.parent_path(), path); !finished) {
    return std::unexpected(io_error(finished.error()));
  }
  auto json = records::encode_sync_identity(*identity);
  if (!json) return std::unexpected(VaultError::config(json.error().to_string()));
  auto sealed = vault::seal_to_passphrase_json(syncsafe::as_bytes(*json), passphrase, kOwner);
  sealfile::wipe_string(*json);
  if (!sealed) return std::unexpected(sealed.error());
  // A lost identity unpairs every phone: the write reaches the disk.
  if (auto written = syncsafe::write_atomic_synced(path, syncsafe::as_bytes(*sealed), sleeper);
      !written) {
    return std::unexpected(io_error(written.error()));
  }
  store_in_cache(path, std::move(identity));
  return {};
}

std::expected<std::shared_ptr<const records::SyncIdentity>, VaultError> make_identity(
    const fs::path& path, std::string_view passphrase, syncsafe::Sleeper& sleeper) {
  auto made = create_sync_identity();
  if (!made) return std::unexpected(VaultError::config(made.error()));
  auto identity = std::make_shared<const records::SyncIdentity>(std::move(*made));
  if (auto written = write_identity(path, passphrase, identity, sleeper); !written) {
    return std::unexpected(written.error());
  }
  TAMSU_INFO(kTarget, "sync: new sync identity made");
  return identity;
}

// "sync.{slug}.vault.json", the slug as `machine_name_slug` makes it: the
// identity file of a computer that shares the profile folder.
bool is_identity_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "sync.";
  constexpr std::string_view kSuffix = ".vault.json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view slug =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::ranges::all_of(slug, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The names of the other computers' identity files in the profile folder,
// regular files only.
std::expected<std::vector<std::string>, syncsafe::IoError> other_identity_names(
    const profile::AppState& state) {
  const std::string own = sync_identity_path(state).filename().string();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(state.profile_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == own || !is_identity_file_name(name)) continue;
    std::error_code type_ec;
    if (fs::is_regular_file(it->symlink_status(type_ec))) names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(syncsafe::IoError::from_errno(ec.value(), state.profile_dir()));
  return names;
}

// The identity files of the other computers sharing the profile folder:
// sealed under the same vault passphrase, they follow it as this
// computer's does. Left behind, the other computer's identity would not
// open at its next unlock, and every change of the passphrase made there
// would stop on it. One that does not open with the old passphrase was not
// sealed under it and stays as it is; one that cannot be read stops the
// change, as this computer's does.
std::expected<std::vector<vault::SetFile>, VaultError> reseal_other_identities(
    const profile::AppState& state, std::string_view old_passphrase,
    std::string_view new_passphrase) {
  auto names = other_identity_names(state);
  if (!names) return std::unexpected(io_error(names.error()));
  std::vector<vault::SetFile> files;
  std::size_t left = 0;
  for (const std::string& name : *names) {
    const fs::path path = state.profile_dir() / name;
    auto plain = vault::open_passphrase_file(path, old_passphrase, kOwner);
    if (!plain) {
      if (plain.error().kind == vault::VaultErrorKind::Io) return std::unexpected(plain.error());
      ++left;
      continue;
    }
    auto sealed = vault::seal_to_passphrase_json(plain->span(), new_passphrase, kOwner);
    if (!sealed) return std::unexpected(sealed.error());
    files.push_back({path, std::vector<std::uint8_t>(sealed->begin(), sealed->end())});
  }
  if (left > 0) {
    TAMSU_WARN(kTarget,
               "sync identity: {} identity file(s) of other computers do not open with the "
               "current passphrase; left as they are",
               left);
  }
  return files;
}

}  // namespace

void forget_cached_sync_identity() { store_in_cache({}, nullptr); }

std::expected<std::shared_ptr<const records::SyncIdentity>, VaultError> load_sync_identity(
    const profile::AppState& state, vault::VaultState& vault) {
  std::lock_guard loader(loader_mutex);
  const fs::path path = sync_identity_path(state);
  // A locked vault refuses even a cached identity. The open vault always
  // holds its passphrase (unlock and lock set and clear both), so the
  // cached answer needs no copy of it: a copy is a locked page, which would
  // cost each request more than the whole lookup.
  if (!vault::vault_is_unlocked(vault)) return std::unexpected(VaultError::locked());
  if (auto cached = cached_for(path)) return cached;

  // A passphrase change holds the writer mutex from its re-seal to the new
  // passphrase in the slot, so the file and the passphrase read here agree.
  auto writer = vault.lock_writer();
  auto passphrase = vault::vault_passphrase_bytes(vault);
  if (!passphrase) return std::unexpected(passphrase.error());
  // A passphrase change whose renames failed may still have this file
  // staged beside it, sealed under the passphrase now held: it lands first.
  if (auto finished = vault::finish_set_naming(path.parent_path(), path); !finished) {
    return std::unexpected(io_error(finished.error()));
  }
  auto present = identity_file_present(path);
  if (!present) return std::unexpected(present.error());
  // The vault's own waits between retries serve its sealed files.
  syncsafe::Sleeper& sleeper = *vault.options().sleeper;
  if (!*present) return make_identity(path, text_of(*passphrase), sleeper);

  auto plain = vault::open_passphrase_file(path, text_of(*passphrase), kOwner, sleeper);
  if (!plain) return std::unexpected(plain.error());
  auto decoded = records::decode_sync_identity(text_of(*plain));
  if (!decoded) {
    return std::unexpected(
        VaultError::config(fmt::format("sync identity payload: {}", decoded.error().to_string())));
  }
  if (decoded->schema_version > records::kSyncIdentitySchema) {
    return std::unexpected(VaultError::config(
        fmt::format("sync identity schema {} is from a newer Tamsu", decoded->schema_version)));
  }
  if (decoded->schema_version < records::kSyncIdentitySchema) {
    TAMSU_WARN(kTarget, "sync identity schema {} replaced; every phone re-pairs",
               decoded->schema_version);
    return make_identity(path, text_of(*passphrase), sleeper);
  }
  auto identity = std::make_shared<const records::SyncIdentity>(std::move(*decoded));
  store_in_cache(path, identity);
  return identity;
}

std::expected<void, VaultError> save_sync_identity(const profile::AppState& state,
                                                   vault::VaultState& vault,
                                                   const records::SyncIdentity& identity) {
  std::lock_guard loader(loader_mutex);
  auto writer = vault.lock_writer();
  auto passphrase = vault::vault_passphrase_bytes(vault);
  if (!passphrase) return std::unexpected(passphrase.error());
  return write_identity(sync_identity_path(state), text_of(*passphrase),
                        std::make_shared<const records::SyncIdentity>(identity),
                        *vault.options().sleeper);
}

std::expected<std::optional<vault::SetFile>, VaultError> open_sync_identity(
    const profile::AppState& state, std::string_view old_passphrase,
    std::string_view new_passphrase) {
  const fs::path path = sync_identity_path(state);
  auto present = identity_file_present(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  auto plain = vault::open_passphrase_file(path, old_passphrase, kOwner);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = vault::seal_to_passphrase_json(plain->span(), new_passphrase, kOwner);
  if (!sealed) return std::unexpected(sealed.error());
  return vault::SetFile{path, std::vector<std::uint8_t>(sealed->begin(), sealed->end())};
}

vault::ResealFiles sync_identity_reseal(const profile::AppState& state) {
  return [&state](std::string_view old_passphrase, std::string_view new_passphrase)
             -> std::expected<std::vector<vault::SetFile>, VaultError> {
    auto file = open_sync_identity(state, old_passphrase, new_passphrase);
    if (!file) return std::unexpected(file.error());
    auto files = reseal_other_identities(state, old_passphrase, new_passphrase);
    if (!files) return std::unexpected(files.error());
    if (*file) files->push_back(std::move(**file));
    // The next load reads the committed file under the new passphrase.
    forget_cached_sync_identity();
    return std::move(*files);
  };
}

void wire_sync_identity(const profile::AppState& state, vault::VaultState& vault) {
  // Every computer's: a reset forgets the passphrase all of them are
  // sealed under, and one left in place could never open again there.
  vault.hooks().add_reset_files([&state] {
    std::vector<vault::VaultHooks::ResetFile> files = {
        {sync_identity_path(state).filename().string(), "move sync identity aside"}};
    // A folder that cannot be listed leaves the others where they are; the
    // reset's own moves then meet the same folder.
    auto others = other_identity_names(state);
    if (!others) return files;
    for (std::string& name : *others)
      files.push_back({std::move(name), "move another computer's sync identity aside"});
    return files;
  });
  vault.hooks().add_closed_step("sync identity", [](const vault::VaultHookContext&) {
    forget_cached_sync_identity();
    return std::expected<void, std::string>{};
  });
}

}  // namespace tamsu::phone_sync
