// The update check: one GET of the manifest at the address the user set
// (`update_check_url`), answered as `UpdateInfo`. It only reports; nothing
// is downloaded or installed, and no address is built in.
//
//   auto info = check_for_update(state);             // the profile's address
//   auto info = fetch_update_manifest(url, options);  // a given one
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/http/client.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

inline constexpr std::string_view kUpdateCurrentVersion = "1.3.7";
// Manifests that state a release time before this are not offered.
inline constexpr std::int64_t kUpdateReleaseThreshold = 1795475875;
inline constexpr std::size_t kUpdateManifestLimit = 1 << 20;

struct UpdateInfo {
  std::string current;
  std::string latest;
  bool update_available = false;
  std::string notes;
  // Only an https address; null otherwise.
  std::optional<std::string> url;
  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateCheckOptions {
  http::ClientOptions client;
  std::chrono::milliseconds total{std::chrono::seconds(10)};
};

// Whether the manifest's version is an update over `current`. With a
// release time, the text must differ and the triple must be greater too, so
// a re-published older release is never offered.
bool is_update_newer(std::optional<std::int64_t> released_at, std::string_view latest,
                     std::string_view current);

// The manifest's body read into `UpdateInfo`; Provider errors.
std::expected<UpdateInfo, AppError> parse_update_manifest(std::string_view body);

// One GET of `url`: no redirect followed, 1 MB at most, `options.total` in
// all.
std::expected<UpdateInfo, AppError> fetch_update_manifest(std::string_view url,
                                                          const UpdateCheckOptions& options = {});

// The check against the profile's `update_check_url`; Config "update check:
// no update address is set" without one, and then nothing is sent.
std::expected<UpdateInfo, AppError> check_for_update(profile::AppState& state,
                                                     const UpdateCheckOptions& options = {});

JsonText update_info_json(const UpdateInfo& info);

std::vector<CommandDef> update_check_command_rows();

}  // namespace tamsu::app
