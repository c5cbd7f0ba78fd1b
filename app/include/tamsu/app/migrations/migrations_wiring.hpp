// The library migrations as the running program holds them: one runner,
// registered as a state, which the vault lifecycle runs after every
// opening and every change of the content keys.
#pragma once

#include <chrono>
#include <memory>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/migrations/runner.hpp"

namespace tamsu::profile {
class AppState;
}
namespace tamsu::recording {
class AudioSourceGraph;
}

namespace tamsu::app {

// Builds the runner over the registered vault and hands it to the
// registered lifecycle; null when either is missing (a core without a
// vault) or no profile state is given.
std::shared_ptr<migrations::MigrationRunner> wire_migrations(
    ShellPort& shell, std::shared_ptr<profile::AppState> state,
    std::shared_ptr<recording::AudioSourceGraph> audio_graph);

// The exit's step: the passes stop, each given up to `bound` to end.
void stop_migrations(ShellPort& shell, std::chrono::milliseconds bound = std::chrono::seconds(3));

}  // namespace tamsu::app
