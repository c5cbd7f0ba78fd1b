// The one lock on the voice models. Diarization, voiceprint matching and
// enrolment take it before they load the voice encoder, so at most one of
// them uses the models at a time; diarization and matching hold it to their
// end, writes included. It is an engine lock: after the background pass
// lock, before every session lock (recording/session_locks.hpp).
//
//   std::lock_guard models(voice_model_lock());
#pragma once

#include "tamsu/common/lock_order.hpp"

namespace tamsu::diarize {

common::RankedMutex& voice_model_lock();

}  // namespace tamsu::diarize
