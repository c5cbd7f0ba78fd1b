// A hook into re-wrapping, re-keying and re-sealing: called once a copy is
// written and flushed, before it is read back, so the library's tests can
// damage the copy or change the source at the moment that matters. The
// public overloads run without one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "tamsu/sealfile/rekey.hpp"

namespace tamsu::sealfile {

struct CopyHooks {
  CopyHooks() = default;
  explicit CopyHooks(std::function<void(const std::filesystem::path& copy)> after)
      : after_copy_written(std::move(after)) {}

  std::function<void(const std::filesystem::path& copy)> after_copy_written;
  // The longest re-sealed stream whose plaintext is kept for the check
  // (unset: the library's own limit), so tests reach the check of long
  // streams with short ones.
  std::optional<std::uint64_t> keep_plaintext_up_to;
};

[[nodiscard]] std::expected<bool, SealError> rewrap_session_keys(
    SealingState& state, const std::filesystem::path& folder, const CopyHooks& hooks);
[[nodiscard]] std::expected<bool, syncsafe::IoError> rekey_session_file(
    const std::filesystem::path& path, const CopyHooks& hooks);
[[nodiscard]] std::expected<void, syncsafe::IoError> reseal_session_file(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const CopyHooks& hooks);
// ResealBatch::reseal with a hook (none when null).
[[nodiscard]] std::expected<void, syncsafe::IoError> reseal_in_batch(
    const ResealBatch& batch, const std::filesystem::path& source,
    const std::filesystem::path& target, const CopyHooks* hooks, const std::atomic<bool>* cancel);

}  // namespace tamsu::sealfile
