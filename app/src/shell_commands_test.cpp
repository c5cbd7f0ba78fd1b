/*
 * Checks open_external against a stub opener, a shell script found through PATH that logs what it
 * was given. The fixture changes PATH before a test and puts it back afterwards; PATH belongs to
 * the whole process, so these tests cannot share it with others running at the same time. The stub
 * runs on its own, so tests wait for its log before reading it.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/app/commands.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stub xdg-open first on PATH that records its arguments, one a line.
class StubOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_ / "args.log";
    fs::path stub = dir_ / "xdg-open";
    // The lines are gathered in "partial" and renamed to args.log at the end, so once the log
    // exists its content is complete.
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                        << (dir_ / "partial").string() << "'; done\n"
                        << "echo \"$#\" >> '" << (dir_ / "partial").string() << "'\n"
                        << "mv '" << (dir_ / "partial").string() << "' '" << log_.string() << "'\n";
    fs::permissions(stub, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The stub's lines: each argument, then the argument count.
  std::string wait_for_log() {
    // Waits at most 400 times 5 ms, about two seconds. If no log appears the result is empty and
    // the caller's comparison fails.
    for (int i = 0; i < 400 && !fs::exists(log_); ++i) std::this_thread::sleep_for(5ms);
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  tamsu::testing::TempDir temp_{"tamsu-open"};
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
  fs::path log_;
  std::string old_path_;
};

TEST_F(StubOpener, OpensWebLinksAsOneArgumentWithoutAShell) {
  const std::string url = "https://example.org/a b?q=\"x\"&y='z';$(touch nope)";
  ASSERT_TRUE(open_external(url).has_value());
  // The trailing 1 is the argument count; splitting at the space would have raised it.
  EXPECT_EQ(wait_for_log(), url + "\n1\n");
  EXPECT_FALSE(fs::exists("nope"));
}

TEST_F(StubOpener, BareHttpSchemeIsPassedOn) {
  ASSERT_TRUE(open_external("http://").has_value());
  EXPECT_EQ(wait_for_log(), "http://\n1\n");
}

TEST_F(StubOpener, RefusedLinksStartNothing) {
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "", "http:/x", " https://a",
                          "HTTPS://a", "mailto:a@b.c", "http"}) {
    auto opened = open_external(url);
    ASSERT_FALSE(opened.has_value()) << url;
    EXPECT_EQ(opened.error(), AppError::config("only http(s) URLs may be opened"));
  }
  // A stub started by mistake gets a moment to leave a trace, and "partial" would betray one that
  // has not yet renamed its file.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(dir_ / "partial"));
}

TEST(OpenExternal, MissingOpenerIsReported) {
  const char* old = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-tamsu-dir", 1);
  auto opened = open_external("https://example.org");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(fmt_app_error(opened.error()), "config: open browser: No such file or directory");
}

}  // namespace
}  // namespace tamsu::app
