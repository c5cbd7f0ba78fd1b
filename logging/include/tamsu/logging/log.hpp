// The one logging facade. Every record has a level, a target (the module
// path of the code that wrote it, such as "tamsu::syncsafe") and a message.
// Records go to whatever the process installed (see init.hpp); before that,
// and in tests, they go only to the registered observers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamsu::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
};

// True when some output would take a record of this level and target, so
// callers can skip formatting.
bool enabled(Level level, std::string_view target);

// The longest message a record carries: a longer one is cut (with its
// size), so a line with its time, level and target stays under 2 KiB.
inline constexpr std::size_t kMaxMessageBytes = 1536;

// Hands a record to the installed outputs and to every observer.
void write(const Record& record);

inline void write(Level level, std::string_view target, const char* file, int line,
                  std::string_view message) {
  write(Record{level, target, file, line, message});
}

}  // namespace tamsu::log

#define TAMSU_LOG_AT(level, target, ...)                                                      \
  do {                                                                                        \
    if (::tamsu::log::enabled((level), (target))) {                                           \
      ::tamsu::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                         \
  } while (0)

#define TAMSU_ERROR(target, ...) TAMSU_LOG_AT(::tamsu::log::Level::Error, target, __VA_ARGS__)
#define TAMSU_WARN(target, ...) TAMSU_LOG_AT(::tamsu::log::Level::Warn, target, __VA_ARGS__)
#define TAMSU_INFO(target, ...) TAMSU_LOG_AT(::tamsu::log::Level::Info, target, __VA_ARGS__)
#define TAMSU_DEBUG(target, ...) TAMSU_LOG_AT(::tamsu::log::Level::Debug, target, __VA_ARGS__)
#define TAMSU_TRACE(target, ...) TAMSU_LOG_AT(::tamsu::log::Level::Trace, target, __VA_ARGS__)
