// FFTW keeps one planner for the whole process and it is not thread-safe:
// making or destroying a plan while another thread does the same corrupts
// it. Every FFTW user in the program (the denoiser, the transducer's front
// end, the voice filterbank, cross-correlation) makes and destroys its plans
// while holding this one lock; executing a finished plan needs no lock.
//
//   {
//     auto planning = audio::lock_fft_planner();
//     plan = fftwf_plan_dft_r2c_1d(512, in, out, FFTW_ESTIMATE);
//   }
//   fftwf_execute(plan);
#pragma once

#include <mutex>

namespace tamsu::audio {

// Held for the lifetime of the returned lock.
[[nodiscard]] std::unique_lock<std::mutex> lock_fft_planner();

}  // namespace tamsu::audio
