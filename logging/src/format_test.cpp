/*
 * Checks the text helpers behind the log outputs against fixed inputs: machine labels, level caps,
 * the ggml probe filter, line forms and the daily file name. The tests open no file and install no
 * logger, so they do not depend on each other's order. Where a time is needed it is passed in
 * rather than read from a clock, which makes the expected text exact down to the millisecond.
 */
#include "format.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

// An absent name and a name with nothing usable in it end differently: null or invalid UTF-8 gives
// "unknown-machine", while valid text that leaves no letters, the empty string included, gives
// "host".
TEST(MachineLabel, FollowsTheHostName) {
  struct Case {
    std::optional<std::string_view> host;
    const char* label;
  };
  // Trimming comes before the cut to 24 characters: in the case ending in ".xyz", 23 letters and
  // the dot's "-" fill the 24, and that "-" stays.
  const Case cases[] = {
      {"Office PC.local", "office-pc-local"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrstuvwx"},  // 30 letters cut to 24
      {"...---!!!", "host"},
      {"", "host"},
      {std::nullopt, "unknown-machine"},
      {"bad\xff"
       "name",
       "unknown-machine"},              // not UTF-8
      {"-Ünïcode-Box-", "n-code-box"},  // one "-" per character, then trimmed
      {"abcdefghijklmnopqrstuvw.xyz", "abcdefghijklmnopqrstuvw-"},  // a cut label may end with "-"
      {"WS-42", "ws-42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_label(c.host), c.label) << (c.host ? *c.host : "<none>");
  }
}

// A cap reaches the named target and what follows it after "::". The name has to stand at the
// start, so "tamsu::http" is not covered by "http".
TEST(FileLevelCap, CoversTargetsBelowTheNamedOne) {
  EXPECT_EQ(file_level_cap("http"), Level::Info);
  EXPECT_EQ(file_level_cap("http::conn"), Level::Info);
  EXPECT_EQ(file_level_cap("shell::webview"), Level::Info);
  EXPECT_EQ(file_level_cap("ggml"), Level::Warn);
  EXPECT_EQ(file_level_cap("denoise_engine::linalg"), Level::Warn);
  EXPECT_EQ(file_level_cap("httpd"), std::nullopt);  // a prefix of letters is another target
  EXPECT_EQ(file_level_cap("tamsu::http"), std::nullopt);
  EXPECT_EQ(file_level_cap("tamsu_app"), std::nullopt);
}

// The two messages match differently. The compile error must be the whole line once outer white
// space is gone, Unicode spaces included, so ": more" defeats it; the tensor API text may have
// other words around it.
TEST(HarmlessGgmlLine, MatchesTheTwoProbeMessages) {
  EXPECT_TRUE(is_harmless_ggml_line("ggml_metal_library_init_from_source: error compiling source"));
  EXPECT_TRUE(is_harmless_ggml_line(
      " \t\u00a0ggml_metal_library_init_from_source: error compiling source\n\u3000"));
  EXPECT_TRUE(is_harmless_ggml_line(
      "ggml: note: the tensor API is not supported in this environment (probe)\n"));
  EXPECT_FALSE(
      is_harmless_ggml_line("ggml_metal_library_init_from_source: error compiling source: more"));
  EXPECT_FALSE(is_harmless_ggml_line("failed to allocate buffer"));
}

const common::CivilTime kAt{2026, 3, 14, 9, 12, 3, 517};

TEST(FormatLine, FileAndConsoleForms) {
  Record info{Level::Info, "tamsu_app", "main.cpp", 1,
              "tamsu profile: /home/user/.local/share/tamsu"};
  EXPECT_EQ(
      format_file_line(info, kAt),
      "2026-03-14T09:12:03.517 [INFO  tamsu_app] tamsu profile: /home/user/.local/share/tamsu");
  EXPECT_EQ(format_console_line(info),
            "[INFO tamsu_app] tamsu profile: /home/user/.local/share/tamsu");

  // Small numbers show the zero padding: year 987 becomes "0987" and 6 milliseconds ".006". The
  // file form also pads the level to five characters, so "INFO" is followed by two spaces and
  // "ERROR" by one.
  Record error{Level::Error, "tamsu::syncsafe", "x.cpp", 2, "disk full"};
  EXPECT_EQ(format_file_line(error, common::CivilTime{987, 1, 2, 3, 4, 5, 6}),
            "0987-01-02T03:04:05.006 [ERROR tamsu::syncsafe] disk full");
  EXPECT_EQ(format_console_line(error), "[ERROR tamsu::syncsafe] disk full");
}

TEST(FormatLine, HarmlessGgmlLineIsAnnotatedInTheFileAndHiddenOnTheConsole) {
  Record ggml{Level::Warn, kTargetGgml, "", 0,
              "  x: the tensor API is not supported in this environment y\n"};
  EXPECT_EQ(format_file_line(ggml, kAt),
            "2026-03-14T09:12:03.517 [WARN  ggml] x: the tensor API is not supported in this "
            "environment y "
            "[tensor-capability probe only; standard Metal backend still engages]");
  EXPECT_EQ(format_console_line(ggml), std::nullopt);

  // The same text from another target is an ordinary line.
  Record other{Level::Warn, "tamsu::app", "", 0,
               "the tensor API is not supported in this environment"};
  EXPECT_EQ(format_console_line(other),
            "[WARN tamsu::app] the tensor API is not supported in this environment");
}

// The time of day in kAt leaves no trace in the name, so all records of one local day share a
// file.
TEST(LogFileName, UsesLabelAndLocalDate) {
  EXPECT_EQ(log_file_name("office-pc", kAt), "tamsu-office-pc-2026-03-14.log");
}

}  // namespace
}  // namespace tamsu::log
