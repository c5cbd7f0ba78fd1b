#include <fmt/format.h>

#include "format.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

// ggml_log_level values.
constexpr int kNone = 0;
constexpr int kDebug = 1;
constexpr int kInfo = 2;
constexpr int kWarn = 3;
constexpr int kError = 4;
constexpr int kCont = 5;

std::optional<Level> map_level(int ggml_level) {
  switch (ggml_level) {
    case kNone:
      return Level::Trace;
    case kDebug:
      return Level::Debug;
    case kInfo:
      return Level::Info;
    case kWarn:
      return Level::Warn;
    case kError:
      return Level::Error;
    case kCont:
      return Level::Trace;
    default:
      return std::nullopt;
  }
}

}  // namespace

void route_library_line(LibrarySource source, int ggml_level, const char* text) {
  std::string_view target = source == LibrarySource::Whisper ? kTargetWhisper : kTargetGgml;
  if (text == nullptr) {
    TAMSU_ERROR(target, "log callback called without text (level {})", ggml_level);
    return;
  }
  // The libraries end their lines with "\n"; the outputs add their own.
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A line feed or control character inside the line (a quoted model path,
  // a model's own metadata) is escaped, so it cannot start a line of its own.
  const std::string message = common::shown_text(line);

  std::optional<Level> level = map_level(ggml_level);
  if (!level) {
    TAMSU_WARN(target, "log level {}: {}", ggml_level, message);
    return;
  }
  TAMSU_LOG_AT(*level, target, "{}", message);
}

}  // namespace tamsu::log
