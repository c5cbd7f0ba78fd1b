// A program without whisper.cpp's engines. tamsu_whisper_engines, linked
// into a program as an object file, defines the same function and wins
// over this one.
#include "tamsu/providers-local/whisper_engines.hpp"

namespace tamsu::providers_local {

[[gnu::weak]] const WhisperEngines* linked_whisper_engines() { return nullptr; }

}  // namespace tamsu::providers_local
