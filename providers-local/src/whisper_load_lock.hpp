// The process-wide lock a Whisper model is read under. Private to the
// engine and its tests: a test holds it to stand where a load waits for
// another one.
#pragma once

#include <mutex>

namespace tamsu::providers_local {

// At most one model is read at a time: loading is memory- and disk-heavy,
// and the finalization and live loaders may ask at the same moment.
std::mutex& whisper_model_load_lock();

}  // namespace tamsu::providers_local
