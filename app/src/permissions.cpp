/*
 * Decides which window may call which command. Module commands carry keys such as
 * plugin:window|theme and are resolved ahead of time: permission_catalogue lists what could be
 * permitted, application_capability names what is, and build_grant_tables turns the two into the
 * grant and deny tables that PermissionAuthority::check consults. The application's own commands
 * lack that prefix, pass that check untouched and are restricted by check_window_command, which
 * looks only at the two small windows. Both checks return an empty success or a refusal text.
 */
#include "tamsu/app/permissions.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "tamsu/app/app_error.hpp"

namespace tamsu::app {
namespace {

using Names = std::vector<std::string_view>;

// Every command of a module, and the commands its default set allows.
struct ModuleCommands {
  std::string_view manifest;
  Names commands;
  // Empty with `all_default`: the default set allows every command.
  Names defaults;
  // Tells apart the two meanings of an empty default list: core:event sets this and allows its
  // whole command list, while clipboard-manager leaves it false and gets an empty default set.
  bool all_default = false;
};

// Turns underscores into hyphens, so allow with internal_toggle_maximize gives
// allow-internal-toggle-maximize. The result is only a catalogue key; the command's real spelling
// is stored beside it.
std::string permission_id(std::string_view kind, std::string_view command) {
  std::string id = fmt::format("{}-{}", kind, command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// Gives each command two permissions, one that allows it and one that denies it. The default set
// receives allow ids only, without the manifest name, which Resolver::add puts in front later. A
// default that is not also in commands would name a permission that does not exist, and resolving
// the set would fail.
ModuleManifest manifest_of(const ModuleCommands& module) {
  ModuleManifest manifest;
  for (std::string_view command : module.commands) {
    manifest.permissions[permission_id("allow", command)].allow.emplace_back(command);
    manifest.permissions[permission_id("deny", command)].deny.emplace_back(command);
  }
  // The default set keeps the written order of whichever list applies. For dialog that is
  // allow-message, allow-save, allow-open.
  for (std::string_view command : module.all_default ? module.commands : module.defaults) {
    manifest.default_set.push_back(permission_id("allow", command));
  }
  return manifest;
}

// "core:window" -> "window"; plug-ins keep their own name.
std::string_view module_of_manifest(std::string_view manifest) {
  constexpr std::string_view kCore = "core:";
  if (manifest.starts_with(kCore)) manifest.remove_prefix(kCore.size());
  return manifest;
}

// Turns permission ids into table rows for one capability. It holds references, so the catalogue,
// the capability and the tables must outlive it. Rows are written while the ids are walked, so a
// failed add can leave earlier rows behind; build_grant_tables discards the tables in that case.
struct Resolver {
  const PermissionCatalogue& catalogue;
  const Capability& capability;
  GrantTables& out;

  // Resolves one id, either a single permission or a set named default, and calls itself for the
  // members of a set. On failure the error is the id that could not be resolved, which may be a
  // member deep inside a set and not the id the capability named.
  std::expected<void, std::string> add(std::string_view id, int depth) {
    // Sets refer to sets only a level or two deep; a cycle is a broken
    // catalogue, not a reason to recurse forever.
    if (depth > 8) return std::unexpected(std::string(id));
    // The last colon separates manifest from permission, since manifest names may contain one
    // themselves: core:window:allow-theme becomes core:window and allow-theme. Splitting at the
    // first colon would look in the manifest core.
    std::size_t colon = id.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(id));
    std::string_view manifest_name = id.substr(0, colon);
    std::string_view local = id.substr(colon + 1);
    auto manifest = catalogue.find(std::string(manifest_name));
    if (manifest == catalogue.end()) return std::unexpected(std::string(id));

    // An empty default set succeeds and adds nothing, as clipboard-manager:default does.
    if (local == "default") {
      for (const std::string& member : manifest->second.default_set) {
        // Members with a colon are complete ids, as in the core manifest; the others are local to
        // this manifest. In core:event the member allow-emit becomes core:event:allow-emit.
        std::string full = member.find(':') != std::string::npos
                               ? member
                               : fmt::format("{}:{}", manifest_name, member);
        // The deepest chain in the built-in catalogue has three steps: core:default at depth 0,
        // core:event:default at 1 and core:event:allow-emit at 2.
        if (auto added = add(full, depth + 1); !added) return added;
      }
      return {};
    }
    auto permission = manifest->second.permissions.find(std::string(local));
    if (permission == manifest->second.permissions.end()) return std::unexpected(std::string(id));
    // The catalogue is searched by the full manifest name, but the tables use the short module
    // name, so set_theme of core:window is stored under plugin:window|set_theme.
    std::string_view module = module_of_manifest(manifest_name);
    // An id that is named directly and also reached through a set adds a second, equal entry under
    // the same key. PermissionAuthority::check stops at the first entry that serves, so the
    // repetition does not change its answer.
    for (const std::string& command : permission->second.allow) {
      out.grants[module_command_key(module, command)].push_back(entry());
    }
    for (const std::string& command : permission->second.deny) {
      out.denies[module_command_key(module, command)].push_back(entry());
    }
    return {};
  }

  // Each entry carries the capability's origin and its whole window list, whichever permission led
  // to it. The webview list stays empty, so entry_serves can match such an entry by window label
  // only.
  GrantEntry entry() const {
    return GrantEntry{capability.origin, capability.windows, {}, std::nullopt};
  }
};

// The origin must be equal, and then one label is enough, the window's or the webview's. Labels
// are compared whole, with no patterns. An entry with both lists empty serves nobody.
bool entry_serves(const GrantEntry& entry, CallerOrigin origin, std::string_view window,
                  std::string_view webview) {
  if (entry.origin != origin) return false;
  auto names = [](const std::vector<std::string>& labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  return names(entry.windows, window) || names(entry.webviews, webview);
}

// Application commands the small windows may call: what their views use,
// and nothing else, so a command added later is refused there until it is
// added here on purpose. Both views follow the appearance and the reduced
// transparency (machine settings, reduce_transparency) and show the build
// stamp (build_info).
constexpr std::string_view kSmallWindowCommands[] = {
    "build_info",
    "machine_settings",
    "reduce_transparency",
};
// The recording bar: follow and control the recording, start one, and read
// the lines said before its page was loaded again.
constexpr std::string_view kMiniCommands[] = {
    "finish_recording",   "list_audio_sources", "pause_recording",  "read_live_transcript",
    "recording_snapshot", "resume_recording",   "show_main_window", "start_recording",
};
// The meeting prompt: what it asks, and the user's answer.
constexpr std::string_view kReminderCommands[] = {
    "reminder_action",
    "reminder_payload",
};

bool listed(std::span<const std::string_view> names, std::string_view command) {
  return std::find(names.begin(), names.end(), command) != names.end();
}

}  // namespace

bool is_module_command(std::string_view key) { return key.starts_with(kModuleCommandPrefix); }

// The tables are searched by plain equality, so this must spell a key just as callers present it
// to check: the module window and the command theme give plugin:window|theme.
std::string module_command_key(std::string_view module, std::string_view command) {
  return fmt::format("{}{}|{}", kModuleCommandPrefix, module, command);
}

// The key comes from the caller and may be of any length. echo_argument shortens a long one, so a
// refusal does not carry a megabyte of input back.
std::string acl_refusal_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", echo_argument(key));
}

// Lists what can be permitted, not what is: a command in here stays refused until a capability
// grants it. Each row gives the manifest name, its commands and its default commands, and a
// trailing true makes the default the full command list. Adding a command to a core row with that
// flag therefore also widens core:default.
PermissionCatalogue permission_catalogue() {
  const std::array<ModuleCommands, 12> modules = {{
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "supports_multiple_windows", "version"},
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}, true},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}, true},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {},
       true},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {},
       true},
      {"core:resources", {"close"}, {}, true},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {},
       true},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"clipboard-manager",
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_secret",
        "write_text"},
       {}},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"global-shortcut",
       {"is_registered", "register", "register_all", "unregister", "unregister_all"},
       {}},
  }};

  PermissionCatalogue catalogue;
  // emplace keeps the first entry when a name occurs twice, so the manifest names above must be
  // unique.
  for (const ModuleCommands& module : modules)
    catalogue.emplace(std::string(module.manifest), manifest_of(module));

  // The core manifest has no commands of its own and only groups the nine module default sets. Its
  // members are full ids because each lives in another manifest. An id such as core:allow-theme
  // therefore does not resolve.
  ModuleManifest core;
  core.default_set = {"core:path:default",      "core:event:default", "core:window:default",
                      "core:webview:default",   "core:app:default",   "core:image:default",
                      "core:resources:default", "core:menu:default",  "core:tray:default"};
  catalogue.emplace("core", std::move(core));
  return catalogue;
}

// The three windows share one permission list; differences between them exist only for application
// commands, in check_window_command. An id added here must exist in the catalogue, or
// application_permission_authority aborts the process.
Capability application_capability() {
  // Exactly the module commands the interface calls, and no module's
  // default set: every other grant would let a page reach parts of the
  // shell (menus, tray, paths, images) it never needs.
  return Capability{
      .windows = {"main", "mini", "reminder"},
      .origin = CallerOrigin::Local,
      .permissions = {"core:event:allow-listen", "core:event:allow-unlisten",
                      "core:window:allow-theme", "core:window:allow-set-theme",
                      "core:window:allow-start-dragging",
                      "core:window:allow-internal-toggle-maximize",
                      "core:webview:allow-set-webview-zoom", "clipboard-manager:allow-write-text"},
  };
}

// Resolves the ids in order and stops at the first that fails, with the unresolved id as the
// error. The tables are local, so nothing partial comes out. An empty permission list gives empty
// tables, with which check refuses every module command.
std::expected<GrantTables, std::string> build_grant_tables(const PermissionCatalogue& catalogue,
                                                           const Capability& capability) {
  GrantTables tables;
  Resolver resolver{catalogue, capability, tables};
  for (const std::string& id : capability.permissions) {
    if (auto added = resolver.add(id, 0); !added) return std::unexpected(added.error());
  }
  return tables;
}

// For a module command the order is deny, then grant, then refusal, so an unknown module, an
// unknown command and one that is merely not granted all get the same form of answer.
std::expected<void, std::string> PermissionAuthority::check(std::string_view key,
                                                            CallerOrigin origin,
                                                            std::string_view window,
                                                            std::string_view webview) const {
  if (!is_module_command(key)) return {};
  // A deny matches on the key alone, whatever the caller's origin or window, and no grant lifts
  // it. It has to come before the grants are searched, or a command with rows in both tables would
  // be allowed.
  if (tables_.denies.find(key) != tables_.denies.end())
    return std::unexpected(acl_refusal_text(key));
  auto granted = tables_.grants.find(key);
  if (granted != tables_.grants.end()) {
    for (const GrantEntry& entry : granted->second) {
      if (entry_serves(entry, origin, window, webview)) return {};
    }
  }
  return std::unexpected(acl_refusal_text(key));
}

PermissionAuthority application_permission_authority() {
  auto tables = build_grant_tables(permission_catalogue(), application_capability());
  // The catalogue and the capability are constants of this file; a missing
  // permission is a programming error that the unit tests catch.
  if (!tables) std::abort();
  return PermissionAuthority(std::move(*tables));
}

// Narrows the two small windows to their lists. Every other label returns success at once, so the
// main window is not limited here.
std::expected<void, std::string> check_window_command(std::string_view window,
                                                      std::string_view command) {
  if (window != "mini" && window != "reminder") return {};
  // The shared list is tried first, then that of the calling window: build_info passes for both,
  // while start_recording passes for mini and is refused for reminder.
  const bool allowed =
      listed(kSmallWindowCommands, command) ||
      (window == "mini" ? listed(kMiniCommands, command) : listed(kReminderCommands, command));
  if (!allowed) return std::unexpected(acl_refusal_text(command));
  return {};
}

}  // namespace tamsu::app
