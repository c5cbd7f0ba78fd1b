// The desktop's work on a session just imported from a phone, on the
// import worker's thread: its audio compressed into `meeting.opus` at
// 24 kbit/s, its transcript finished and `transcript.md` written, its
// summary and chapters made, and the session stamped finalized.
//
//   finish_phone_session(folder, id, services, rerender, [&](std::uint8_t stage) {
//     report(stage);          // 2 opus, 3 transcript, 4 summary, 5 chapters
//     return !stopping();     // false ends the run before that stage
//   });
//
// Each failure is logged once and the next stage runs all the same, except
// a transcript that can neither be finished nor re-rendered, which ends the
// run. A session removed meanwhile ends it before the next stage.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tamsu/common/clock.hpp"
#include "tamsu/finalize/cascade.hpp"

namespace tamsu::finalize {

inline constexpr std::uint32_t kPhoneOpusKbps = 24;

// Reported before the stage it names; false asks the run to stop there.
using PhoneFinishProgress = std::function<bool(std::uint8_t stage)>;
// Rebuilds `transcript.md` from the session's transcript; the error's text.
using TranscriptRerender = std::function<std::expected<void, std::string>(
    const std::filesystem::path& session_dir, const std::string& session_id)>;

void finish_phone_session(const std::filesystem::path& session_dir, const std::string& session_id,
                          const FinalizeServices& services, const TranscriptRerender& rerender,
                          const PhoneFinishProgress& progress,
                          const common::Clock& clock = common::real_clock());

}  // namespace tamsu::finalize
