// This machine's Bluetooth codec pins: headsets that had to fall back to the
// narrow-band CVSD codec during a recording are remembered, so later
// recordings and the level meter choose CVSD for them at once. One file per
// machine in the profile folder, "bt_codec_prefs.{machine slug}.json", a
// JSON object from device stem (00_1B_66_AB_CD_EF) to codec name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamsu::recording {

std::filesystem::path bt_prefs_path(const std::filesystem::path& profile_dir,
                                    std::string_view machine_slug);
// The pins; empty when the file is missing or damaged.
std::unordered_map<std::string, std::string> load_bt_prefs(const std::filesystem::path& profile_dir,
                                                           std::string_view machine_slug);
bool bt_prefers_cvsd(const std::filesystem::path& profile_dir, std::string_view machine_slug,
                     std::string_view stem);
// Whether the headset of a BlueZ address ("00:1b:66:ab:cd:ef", normalised
// to the stem "00_1B_66_AB_CD_EF" by `audio::normalize_bt_address`) is pinned.
bool bluez_stem_lookup(const std::filesystem::path& profile_dir, std::string_view machine_slug,
                       std::string_view address);
// Whether the headset behind an audio node name ("bluez_input.…") is pinned
// to CVSD; false for every node that is not a Bluetooth device.
bool bt_node_prefers_cvsd(const std::filesystem::path& profile_dir, std::string_view machine_slug,
                          std::string_view node_name);
// Pins the stem to "cvsd"; a stem pinned already leaves the file alone. A
// damaged file is kept aside as "….corrupt-{unix seconds}" (with "-2", …
// after a copy of the same second) rather than overwritten, so the other
// pins can still be recovered by hand; one that is there but whose read
// fails, or that cannot be set aside, is left as it is and the pin not
// saved. Failures are logged only.
void save_bt_prefs(const std::filesystem::path& profile_dir, std::string_view machine_slug,
                   std::string_view stem);

}  // namespace tamsu::recording
