// Which pages may call which commands of the shell's own modules (windows,
// web views, events, clipboard, ...), and which application commands the
// small windows may call.
//
//   const PermissionAuthority& acl = context.authority;
//   if (auto ok = acl.check("plugin:window|set_size", CallerOrigin::Local, "main", "main"); !ok)
//     reject(ok.error());  // "Command plugin:window|set_size not allowed by ACL"
//
// The data is a catalogue of module manifests (each module's commands as
// allow-/deny- permissions and its default set) and a grant table built
// from the one capability the application gives its three windows: the
// module commands the interface calls, nothing more. It is built once with
// the application context and never changes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::app {

// Module command keys: "plugin:" + module + "|" + command.
inline constexpr std::string_view kModuleCommandPrefix = "plugin:";

bool is_module_command(std::string_view key);
std::string module_command_key(std::string_view module, std::string_view command);

// "Command {} not allowed by ACL".
std::string acl_refusal_text(std::string_view key);

struct PermissionEntry {
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct ModuleManifest {
  // Identifiers of this manifest's permissions ("allow-listen"), or of
  // another manifest's set ("core:path:default").
  std::vector<std::string> default_set;
  std::map<std::string, PermissionEntry> permissions;
};

// Keyed "core", "core:app", ..., "core:window", "clipboard-manager",
// "dialog", "global-shortcut".
using PermissionCatalogue = std::map<std::string, ModuleManifest>;

enum class CallerOrigin : std::uint8_t { Local, Remote };

struct GrantEntry {
  CallerOrigin origin = CallerOrigin::Local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;

  bool operator==(const GrantEntry&) const = default;
};

// In text order of the keys.
using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct Capability {
  std::vector<std::string> windows;
  CallerOrigin origin = CallerOrigin::Local;
  // "core:default", "clipboard-manager:allow-write-text", ...
  std::vector<std::string> permissions;
};

PermissionCatalogue permission_catalogue();
// Windows "main", "mini", "reminder"; local pages; the eight module
// commands the interface calls: listening to events and removing listeners,
// the window's theme (read and set), dragging and the maximize toggle of a
// drag region, the web view's zoom, writing text to the clipboard.
Capability application_capability();

struct GrantTables {
  GrantTable grants;
  GrantTable denies;
};

// Fails with the identifier of a permission the catalogue lacks.
[[nodiscard]] std::expected<GrantTables, std::string> build_grant_tables(
    const PermissionCatalogue& catalogue, const Capability& capability);

class PermissionAuthority {
 public:
  PermissionAuthority() = default;
  explicit PermissionAuthority(GrantTables tables) : tables_(std::move(tables)) {}

  // Keys without the "plugin:" prefix pass unchecked; a module command
  // passes when a grant entry serves the caller's origin and names its
  // window (or web view) label, and no deny entry holds its key. Labels are
  // compared exactly: no pattern of this program holds a wildcard.
  [[nodiscard]] std::expected<void, std::string> check(std::string_view key, CallerOrigin origin,
                                                       std::string_view window,
                                                       std::string_view webview) const;

  const GrantTable& grants() const { return tables_.grants; }
  const GrantTable& denies() const { return tables_.denies; }

 private:
  GrantTables tables_;
};

// The authority of this program: the catalogue and the capability above.
PermissionAuthority application_permission_authority();

// Application commands (no "plugin:" prefix) by window: "main" and any other
// label call every command; the small windows "mini" (a recording bar) and
// "reminder" (a meeting prompt) call only the commands their views use, and
// every other one is refused there with acl_refusal_text.
[[nodiscard]] std::expected<void, std::string> check_window_command(std::string_view window,
                                                                    std::string_view command);

}  // namespace tamsu::app
