// The paths the user picked in the core's own dialogs: one audio file to
// import, and one folder per purpose ("profile-new", "profile-switch",
// "profile-move", "workflow-output"). A path named by the page is trusted
// only when it is the one the user picked, so page content cannot steer a
// command to a file or folder of its choice. Registered at start-up (state
// "DialogPicks"); the picker commands record each pick, a command forgets
// its pick once it succeeded, and a closing vault forgets them all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/app/app_error.hpp"

namespace tamsu::app {

// A picked audio file taken for one import: the remembered canonical path,
// which is the one to open, and which pick it was.
struct AudioClaim {
  std::filesystem::path file;
  std::uint64_t pick = 0;
};

class DialogPicks {
 public:
  static constexpr std::string_view state_name = "DialogPicks";

  void remember(std::string_view purpose, const std::filesystem::path& folder);
  // Config "the folder was not chosen in the folder picker" unless `given`,
  // canonical where it can be, equals the remembered folder component by
  // component.
  [[nodiscard]] std::expected<void, AppError> check(std::string_view purpose,
                                                    std::string_view given) const;
  void take(std::string_view purpose);

  void remember_audio(const std::filesystem::path& file);
  // Config "the audio file was not chosen in the file picker" unless `given`
  // is the picked file, or the text the picker's reply gave for it: a name
  // that is not UTF-8 reaches the page with its stray bytes replaced, and
  // comes back so.
  [[nodiscard]] std::expected<void, AppError> check_audio(std::string_view given) const;
  void take_audio();
  // Check and take in one step, so two imports cannot both pass with one
  // pick. A caller whose work then fails gives it back with restore_audio.
  [[nodiscard]] std::expected<AudioClaim, AppError> claim_audio(std::string_view given);
  // Puts a claimed pick back while it is still the latest: not once a
  // newer pick was made, nor once the picks were forgotten (the vault
  // closed while the import ran).
  void restore_audio(const AudioClaim& claimed);

  // Forgets every pick: the audio file first, then the folders, never under
  // both locks at once.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> picks_;
  mutable std::mutex audio_mutex_;
  std::optional<std::filesystem::path> audio_;
  // The reply's text of the picked file, kept only when it differs from
  // the file's own name.
  std::optional<std::string> audio_reply_;
  // Counts the audio picks made and forgotten, so a claim knows whether
  // its pick is still the latest.
  std::uint64_t audio_pick_ = 0;
  bool is_audio_pick(std::string_view given, const std::filesystem::path& wanted) const;
};

// Config "unknown folder purpose: {}" for anything but the four purposes
// (compared exactly).
[[nodiscard]] std::expected<void, AppError> check_folder_purpose(std::string_view purpose);

// Whether a folder of the purpose may be picked while the vault is locked
// (the profile choices made before it can open).
bool folder_purpose_allowed_locked(std::string_view purpose);

}  // namespace tamsu::app
