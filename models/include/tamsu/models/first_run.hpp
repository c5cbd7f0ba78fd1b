// What the first run learns of this machine's models, and which speech
// model it sets up. The profile's first-run commands render the facts; the
// program fills them from the capability probe, the models folder and the
// queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/models/catalogue.hpp"

namespace tamsu::models {

inline constexpr std::string_view kAiBlockedReason =
    "needs a graphics card with 6 GB of memory or more";

struct FirstRunSpeechModel {
  std::string id;
  bool installed = false;
  bool downloadable = false;
  std::string display_name;
  bool operator==(const FirstRunSpeechModel&) const = default;
};

struct ReadinessFacts {
  std::filesystem::path profile_dir;
  // The built-in model cannot run here (kAiBlockedReason); none: it can.
  std::optional<std::string> ai_blocked;
  bool builtin_installed = false;
  // A copy of the streaming transducer ships with the program (its
  // override folder holds it).
  bool transducer_ships = false;
  bool transducer_installed = false;
  // The speech model the first run sets up (`first_run_speech_model`).
  FirstRunSpeechModel speech;
  bool operator==(const ReadinessFacts&) const = default;
};

// The row's files can be fetched: every one pinned and the address set.
bool downloadable(const Catalogue& catalogue, const ModelRegistryEntry& row);

// The streaming transducer when it is installed or this build can download
// it; else an installed Whisper model; else the best Whisper model this
// build can download and verify, in the order "ggml-base.en.bin",
// "ggml-base.bin", the small and the tiny ones, then the catalogue's; so
// the first run never sets up a model that can never arrive. With nothing
// installed and nothing that can come: "ggml-base.en.bin", neither
// installed nor downloadable.
FirstRunSpeechModel first_run_speech_model(const Catalogue& catalogue,
                                           const std::filesystem::path& models_dir,
                                           const ModelDirOverrides& overrides);

}  // namespace tamsu::models
