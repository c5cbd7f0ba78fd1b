// The folders the user picked in the native folder dialog, one per purpose
// ("profile-new", "profile-switch", "profile-move"). A folder named by the
// page is trusted only when it is the one the user picked for that purpose,
// so page content cannot steer a profile command to a folder of its choice.
// Registered at start-up (state "DialogPicks"); the folder-picker command
// records each pick, and a command forgets its pick once it succeeded.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tamsu/app/app_error.hpp"

namespace tamsu::app {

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

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> picks_;
};

}  // namespace tamsu::app
