// The user's acceptance of the terms and of the consent page: `eula.json`
// and `consent.json` in the per-user configuration folder (outside every
// profile, so one acceptance holds for all of the user's profiles).
//
//   if (!profile::load_eula(config_dir)) show_terms();
//   auto saved = profile::save_eula(config_dir, clock);
//
// A file that is missing, unreadable, damaged or of an older version reads
// as "not accepted"; the reasons are never logged (the next acceptance
// replaces the file). Writes replace the file atomically and durably, 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::profile {

inline constexpr std::uint32_t kConsentVersion = 1;
inline constexpr std::uint32_t kTosVersion = 1;
inline constexpr std::uint32_t kPrivacyVersion = 1;
inline constexpr std::string_view kConsentFile = "consent.json";
inline constexpr std::string_view kEulaFile = "eula.json";

struct Consent {
  std::uint32_t version = 0;
  std::int64_t accepted_at_unix_seconds = 0;
  bool operator==(const Consent&) const = default;
};

struct Eula {
  std::uint32_t tos_version = 0;
  std::uint32_t privacy_version = 0;
  std::int64_t accepted_at_unix_seconds = 0;
  bool operator==(const Eula&) const = default;
};

// Pretty JSON without a trailing newline; every key must be there when read,
// unknown keys are skipped, only white space may follow the object.
std::string serialize_consent(const Consent& consent);
std::optional<Consent> parse_consent(std::string_view text);
std::string serialize_eula(const Eula& eula);
std::optional<Eula> parse_eula(std::string_view text);

// True when the record in `config_dir` is in place at the current version
// or a later one.
bool load_consent(const std::filesystem::path& config_dir);
bool load_eula(const std::filesystem::path& config_dir);

// Records acceptance of the current versions now (0 before 1970).
[[nodiscard]] std::expected<void, syncsafe::IoError> save_consent(
    const std::filesystem::path& config_dir, const common::Clock& clock);
[[nodiscard]] std::expected<void, syncsafe::IoError> save_eula(
    const std::filesystem::path& config_dir, const common::Clock& clock);

}  // namespace tamsu::profile
