/*
 * Builds the phone import's finish callback, which finishes the imported session and translates
 * stage numbers into names for the progress callback.
 */
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "tamsu/app/finalize/finalize_commands.hpp"

namespace tamsu::app {

decltype(phone_sync::ImportPorts::finish) imported_phone_finish_port(
    ShellPort& shell, std::shared_ptr<profile::AppState> state) {
  // The shell is captured by reference and must outlive the returned function; the state is
  // shared.
  return [&shell, state = std::move(state)](std::string_view library,
                                            const std::function<bool(std::string_view)>& progress) {
    // The finishing numbers its stages from 2, after the worker's own two.
    static constexpr std::array<std::string_view, 4> kStages = {"audio", "transcript", "summary",
                                                                "chapters"};
    finish_imported_phone_session(shell, *state, std::string(library),
                                  [&progress](std::uint8_t stage) {
                                    // Stages outside 2 to 5 return true unreported; stage 3
                                    // reports kStages[1], "transcript", and returns the callback's
                                    // answer.
                                    return stage < 2 || stage > 5 || progress(kStages[stage - 2]);
                                  });
  };
}

}  // namespace tamsu::app
