// The remembered answer of `stream_mover()`, which the library's tests that
// swap the programs on PATH make it ask again.
#pragma once

namespace tamsu::audio {

// Asks again on the next call.
void forget_stream_mover();

}  // namespace tamsu::audio
