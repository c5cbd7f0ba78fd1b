// What the shipped program's binary holds: none of the WebDriver hook or
// the window tests' rows, which only `tamsu-automation` links.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string read_binary(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Names that only the automation unit brings in: the WebKit call that lets
// a WebDriver session in (a dynamic symbol, so its name is in the binary
// whenever it is called), the command rows a test page calls and the
// variables only the test program reads.
constexpr const char* kAutomationOnly[] = {
    "webkit_web_context_set_automation_allowed",
    "automation_emit",
    "automation_hold_content_key",
    "automation_stall_writes",
    "automation_session_audio",
    "automation_compress_session",
    // The built-in model's worker named by the environment, which would
    // run any program.
    "TAMSU_LLM_BIN",
    // The built-in model's verdict passing without a graphics card.
    "TAMSU_LLM_ON_CPU",
    // The built-in model's worker ending sooner than it does for users.
    "TAMSU_LLM_IDLE_SECONDS",
};

TEST(ShippedProgram, HoldsNoAutomationCode) {
  const std::string shipped = read_binary(TAMSU_PROGRAM);
  const std::string automation = read_binary(TAMSU_AUTOMATION_PROGRAM);
  ASSERT_GT(shipped.size(), 1000000u);
  for (const char* name : kAutomationOnly) {
    EXPECT_EQ(shipped.find(name), std::string::npos) << name;
    // The search would see them if they were there.
    EXPECT_NE(automation.find(name), std::string::npos) << name;
  }
  // The interface's policy allows no origin this shell does not serve, and
  // of its own origin only the playback path.
  EXPECT_EQ(shipped.find("http://ipc.localhost"), std::string::npos);
  EXPECT_NE(shipped.find("connect-src ipc: tamsu://localhost/playback/;"), std::string::npos);
}

// The audio import decodes on FFmpeg: the program names its demuxer library
// among those it needs, which a linker that drops unused libraries keeps
// only when the import is linked in.
TEST(ShippedProgram, NeedsTheImportDecoder) {
  const std::string shipped = read_binary(TAMSU_PROGRAM);
  EXPECT_NE(shipped.find("libavformat.so."), std::string::npos);
  EXPECT_NE(shipped.find("libavcodec.so."), std::string::npos);
}

}  // namespace
