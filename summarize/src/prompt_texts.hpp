// The fixed texts of the engine's requests, kept in one file of their own.
#pragma once

#include <string_view>

namespace tamsu::summarize {

extern const std::string_view kTamsuDirective;
extern const std::string_view kZoomDirective;
extern const std::string_view kOtterDirective;
extern const std::string_view kPmDirective;
extern const std::string_view kConsultantDirective;
extern const std::string_view kTeamLeadDirective;
extern const std::string_view kChapterSystemPrompt;
extern const std::string_view kPolishSystemPrompt;

}  // namespace tamsu::summarize
