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

// The pins an object of strings holds; none for any other text.
std::optional<Pins> parse_pins(std::string_view text) {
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

// The pins file as read: its pins (none when it is missing), or that it is
// there and damaged (its bytes kept, to be set aside) or not read.
struct PinsRead {
  enum class State { Read, Damaged, Unread };
  State state = State::Read;
  Pins pins;
  syncsafe::Bytes bytes;
};

PinsRead read_pins(const fs::path& path) {
  PinsRead read;
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    if (bytes.error().kind() != syncsafe::IoErrorKind::NotFound)
      read.state = PinsRead::State::Unread;
    return read;
  }
  read.bytes = std::move(*bytes);
  if (auto pins = parse_pins(syncsafe::as_text(read.bytes)))
    read.pins = std::move(*pins);
  else
    read.state = PinsRead::State::Damaged;
  return read;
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
  return read_pins(bt_prefs_path(profile_dir, machine_slug)).pins;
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
  PinsRead read = read_pins(path);
  // Not damaged but unread: the pins it holds stay where they are read.
  if (read.state == PinsRead::State::Unread) {
    TAMSU_WARN(kTarget, "bt prefs: {} could not be read; the new pin is not saved",
               path.filename().string());
    return;
  }
  if (read.state == PinsRead::State::Damaged) {
    // Each damaged copy under a name of its own: one damaged again later
    // must not take the place of the copy whose pins the user may recover.
    auto aside =
        syncsafe::keep_aside(path, static_cast<std::int64_t>(common::unix_now_secs()), read.bytes);
    if (!aside) {
      // Still in its place, it would be written over by the one new pin.
      TAMSU_WARN(kTarget,
                 "bt prefs: keeping damaged file aside failed; the new pin is not saved: {}",
                 aside.error().display());
      return;
    }
    TAMSU_WARN(kTarget, "bt prefs: {} is damaged; kept aside as {}", path.filename().string(),
               aside->filename().string());
  }
  std::string& codec = read.pins[std::string(stem)];
  if (codec == "cvsd") return;
  codec = "cvsd";
  if (auto written = syncsafe::write_atomic(path, syncsafe::as_bytes(render(read.pins)));
      !written) {
    TAMSU_WARN(kTarget, "bt prefs: write failed: {}", written.error().display());
  }
}

}  // namespace tamsu::recording
