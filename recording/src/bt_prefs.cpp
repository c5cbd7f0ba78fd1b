#include "tamsu/recording/bt_prefs.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tamsu/audio/bt_profile.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tamsu::app::bt_prefs";

// Two recordings' watch tasks may pin at once; one lock keeps the second
// from writing over the first one's new pin.
std::mutex& prefs_mutex() {
  // Process-wide: it guards this machine's pins file, shared by every writer.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

using Pins = std::unordered_map<std::string, std::string>;

// None when the file exists but does not hold an object of strings (its
// bytes in `read`), or (`unread` set) when it is there but its read fails.
std::optional<Pins> read_pins(const fs::path& path, bool& missing, bool& unread,
                              syncsafe::Bytes& read) {
  missing = false;
  unread = false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    missing = true;
    return Pins{};
  }
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) {
      missing = true;
      return Pins{};
    }
    unread = true;
    return std::nullopt;
  }
  read = std::move(*bytes);
  const std::string_view text = syncsafe::as_text(read);
  if (common::check_utf8(text)) return std::nullopt;
  auto value = json::parse_json(text);
  if (!value || value->as_object() == nullptr) return std::nullopt;
  Pins pins;
  for (const auto& [key, entry] : *value->as_object()) {
    const std::string* codec = entry.as_string();
    if (codec == nullptr) return std::nullopt;
    pins[key] = *codec;
  }
  return pins;
}

std::string render(const Pins& pins) {
  if (pins.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : pins) {
    if (!first) out += ",\n";
    first = false;
    out += fmt::format("  {}: {}", json::write_json_compact(json::JsonValue(key)),
                       json::write_json_compact(json::JsonValue(value)));
  }
  out += "\n}";
  return out;
}

}  // namespace

fs::path bt_prefs_path(const fs::path& profile_dir, std::string_view machine_slug) {
  return profile_dir / fmt::format("bt_codec_prefs.{}.json", machine_slug);
}

std::unordered_map<std::string, std::string> load_bt_prefs(const fs::path& profile_dir,
                                                           std::string_view machine_slug) {
  bool missing = false;
  bool unread = false;
  syncsafe::Bytes read;
  return read_pins(bt_prefs_path(profile_dir, machine_slug), missing, unread, read)
      .value_or(Pins{});
}

bool bt_prefers_cvsd(const fs::path& profile_dir, std::string_view machine_slug,
                     std::string_view stem) {
  Pins pins = load_bt_prefs(profile_dir, machine_slug);
  auto it = pins.find(std::string(stem));
  return it != pins.end() && it->second == "cvsd";
}

bool bluez_stem_lookup(const fs::path& profile_dir, std::string_view machine_slug,
                       std::string_view address) {
  return bt_prefers_cvsd(profile_dir, machine_slug, audio::normalize_bt_address(address));
}

bool bt_node_prefers_cvsd(const fs::path& profile_dir, std::string_view machine_slug,
                          std::string_view node_name) {
  auto stem = audio::bluez_device_stem(node_name);
  return stem && bt_prefers_cvsd(profile_dir, machine_slug, *stem);
}

void save_bt_prefs(const fs::path& profile_dir, std::string_view machine_slug,
                   std::string_view stem) {
  std::lock_guard lock(prefs_mutex());
  const fs::path path = bt_prefs_path(profile_dir, machine_slug);
  bool missing = false;
  bool unread = false;
  syncsafe::Bytes read;
  std::optional<Pins> pins = read_pins(path, missing, unread, read);
  // Not damaged but unread: the pins it holds stay where they are read.
  if (unread) {
    TAMSU_WARN(kTarget, "bt prefs: {} could not be read; the new pin is not saved",
               path.filename().string());
    return;
  }
  if (!pins) {
    // Each damaged copy under a name of its own: one damaged again later
    // must not take the place of the copy whose pins the user may recover.
    auto aside =
        syncsafe::keep_aside(path, static_cast<std::int64_t>(common::unix_now_secs()), read);
    if (!aside) {
      // Still in its place, it would be written over by the one new pin.
      TAMSU_WARN(kTarget,
                 "bt prefs: keeping damaged file aside failed; the new pin is not saved: {}",
                 aside.error().display());
      return;
    }
    TAMSU_WARN(kTarget, "bt prefs: {} is damaged; kept aside as {}", path.filename().string(),
               aside->filename().string());
    pins.emplace();
  }
  std::string& codec = (*pins)[std::string(stem)];
  if (codec == "cvsd") return;
  codec = "cvsd";
  if (auto written = syncsafe::write_atomic(path, syncsafe::as_bytes(render(*pins))); !written) {
    TAMSU_WARN(kTarget, "bt prefs: write failed: {}", written.error().display());
  }
}

}  // namespace tamsu::recording
