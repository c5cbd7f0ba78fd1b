// The shipped program's start in a private X server and session bus: the
// profile it makes on a fresh account, what its first lines say, how it
// hands the environment on, and the question it asks when the chosen
// profile folder cannot be used.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/profile_dir.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell {
namespace {

using testing::ChildProcess;
using testing::DesktopSession;
using testing::Environment;

// A file that is missing or cannot be opened reads as an empty string. The lock file checks below
// rely on this.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A missing `logs` folder gives an empty string, so this can be polled while the program is still
// making its profile.
std::string profile_logs(const std::filesystem::path& profile) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(profile / "logs", ec))
    all += read_whole(entry.path());
  return all;
}

// Polls until `done` holds or 15 s have passed.
template <typename Fn>
bool eventually(Fn done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more check after the last pause, so that a condition met during that pause still counts.
  return done();
}

// The line of `text` that contains `part`, without its end; empty when none.
std::string line_with(const std::string& text, const std::string& part) {
  // Only the first occurrence is looked at. In "a\nbc\nd" the part "c" is at 3, with line ends at
  // 1 and 4, so the result is the 2 characters from 2: "bc". A line end missing on either side is
  // replaced by the start or end of the text.
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, (end == std::string::npos ? text.size() : end) - from);
}

// Gives each test its own home folder and desktop session. Tests start the program themselves and
// end it with `kill_now`, or wait for it to exit.
class ProgramStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path());
    // A failure returns from this function with `desktop_` still null, so a derived set-up has to
    // check for it before going on.
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  // The account's own environment: nothing names a profile folder.
  Environment fresh_account() const {
    Environment env = desktop_->environment();
    env.erase("XDG_DATA_HOME");
    return env;
  }

  // Holds for the environment of `fresh_account`. With the desktop's unchanged environment the
  // default is `data/tamsu` under the home folder, as the dialog tests expect.
  std::filesystem::path default_profile() const { return home_ / ".local" / "share" / "tamsu"; }

  // Starts `program` and waits for its logging line in `profile`'s log.
  std::optional<ChildProcess> start_logged(const Environment& env,
                                           const std::filesystem::path& profile,
                                           const std::string& program = TAMSU_PROGRAM) {
    auto started = ChildProcess::spawn({program}, env, output_);
    // Not an ASSERT, because those can only be used in functions returning void. Callers therefore
    // assert on the returned optional.
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    // The program logs this line when its start-up finds no open vault. If the wait times out the
    // test is marked failed, but the child is still returned so that the caller can end it.
    EXPECT_TRUE(eventually([&] {
      return profile_logs(profile).find("waiting for the vault to be unlocked") !=
             std::string::npos;
    })) << read_whole(output_);
    return std::move(*started);
  }

  // Runs the tool in the session's environment, so its keys go to the private display. `args` must
  // not be empty, since the failure text uses the last one.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto tool = ChildProcess::spawn(argv, desktop_->environment());
    ASSERT_TRUE(tool) << tool.error();
    // Its own status says little: a key that closes the dialog may leave
    // it nothing to finish on. The program's answer is what counts.
    EXPECT_TRUE(tool->wait_exit(std::chrono::seconds(20)).has_value()) << args.back();
  }

  // Declared first because `output_` is built from it, and so that the session, declared last, is
  // destroyed before the folder it runs in.
  tamsu::testing::TempDir home_{"tamsu-desktop"};
  std::filesystem::path output_ = home_ / "program.out";
  std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(ProgramStart, AFreshAccountGetsItsPrivateProfileAndSaysHowItRuns) {
  auto program = start_logged(fresh_account(), default_profile());
  ASSERT_TRUE(program);
  struct stat info {};
  ASSERT_EQ(::stat(default_profile().c_str(), &info), 0);
  // The mask drops the file type bits. What remains must be access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(default_profile() / "sessions"));

  const std::string logs = profile_logs(default_profile());
  const std::string logging = line_with(logs, "logging: file=");
  EXPECT_TRUE(logging.ends_with("level=Off verbose=false")) << logging;
  // Skips the 5 characters of "file=" and cuts before " level=", so a path with spaces stays
  // whole. In "logging: file=/h/a.log level=Off" the path starts at 14 and is 22 - 14 = 8
  // characters long.
  const std::size_t file_at = logging.find("file=") + 5;
  const std::string file = logging.substr(file_at, logging.find(" level=") - file_at);
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  EXPECT_NE(logs.find("tamsu build sha: "), std::string::npos);
  EXPECT_NE(read_whole(output_).find("[startup] webkit compositor: hardware (dmabuf/GBM, "
                                     "WebKit-default)\n"),
            std::string::npos)
      << read_whole(output_);

  // SIGPIPE (13) is ignored: a closed pipe is an error of the write.
  const std::string status = read_whole("/proc/" + std::to_string(program->pid()) + "/status");
  const std::string ignored = line_with(status, "SigIgn:");
  ASSERT_FALSE(ignored.empty()) << status;
  // The kernel prints the mask in hexadecimal, with signal n at bit n - 1. SIGPIPE is thus bit 12,
  // and a mask of 0000000000001000 has it set.
  const unsigned long long mask = std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16);
  EXPECT_TRUE(mask & (1ULL << (13 - 1))) << ignored;
  program->kill_now();
}

TEST_F(ProgramStart, ABasicDebugLevelMakesTheRunVerbose) {
  std::filesystem::create_directories(default_profile());
  // The settings file carries the machine's name, so the test builds it with the program's own
  // functions.
  const std::string slug = app::machine_name_slug(app::host_name());
  std::ofstream(default_profile() / ("settings." + slug + ".json"))
      << R"({"debug_level": "basic"})";
  auto program = start_logged(fresh_account(), default_profile());
  ASSERT_TRUE(program);
  const std::string logging = line_with(profile_logs(default_profile()), "logging: file=");
  EXPECT_TRUE(logging.ends_with("level=Basic verbose=true")) << logging;
  program->kill_now();
}

TEST_F(ProgramStart, AnInstalledCopyExportsItsModelFoldersUnlessTheUserSetThem) {
  const std::filesystem::path install = home_ / "install";
  std::filesystem::create_directories(install / "bin");
  const std::filesystem::path built(TAMSU_PROGRAM);
  for (const auto& entry : std::filesystem::directory_iterator(built.parent_path())) {
    const std::string name = entry.path().filename().string();
    // The program and the libraries shipped beside it.
    if (name == "tamsu" || (name.starts_with("lib") && name.find(".so") != std::string::npos))
      std::filesystem::copy(entry.path(), install / "bin" / name);
  }
  const std::filesystem::path resources = install / "share" / "tamsu";
  std::filesystem::create_directories(resources / "models" / "whisper");
  // A plain file where a model folder would be: the first start must not export TAMSU_EMBED_DIR
  // for it.
  std::ofstream(resources / "models" / "embeddings") << "a file, not a folder";

  const std::string program = (install / "bin" / "tamsu").string();
  auto first = start_logged(fresh_account(), default_profile(), program);
  ASSERT_TRUE(first);
  std::string logs = profile_logs(default_profile());
  EXPECT_NE(logs.find("TAMSU_WHISPER_MODEL_DIR: " + (resources / "models" / "whisper").string()),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("TAMSU_EMBED_DIR"), std::string::npos);
  first->kill_now();

  // Without this the second start would be checked against the first one's log: the wait would end
  // at once on the old line, and the old TAMSU_WHISPER_MODEL_DIR line would fail the last check.
  std::filesystem::remove_all(default_profile() / "logs");
  Environment env = fresh_account();
  env["TAMSU_WHISPER_MODEL_DIR"] = (home_ / "own models").string();
  auto second = start_logged(env, default_profile(), program);
  ASSERT_TRUE(second);
  EXPECT_EQ(profile_logs(default_profile()).find("TAMSU_WHISPER_MODEL_DIR"), std::string::npos);
  second->kill_now();
}

// A record hot-key another X client holds (here the first copy, on a
// profile of its own) is warned about, and the window opens all the same.
TEST_F(ProgramStart, AHotkeyHeldElsewhereIsWarnedAndTheWindowOpens) {
  // Has to keep running until the checks are done, since it is the client that holds the hot-key
  // on the shared X server.
  auto holder = start_logged(fresh_account(), default_profile());
  ASSERT_TRUE(holder);
  Environment env = fresh_account();
  const std::filesystem::path second = home_ / "second profile";
  // A separate profile keeps the two copies' logs apart, so the warning can be told from the
  // holder's success line.
  env["TAMSU_PROFILE_DIR"] = second.string();
  auto program = start_logged(env, second);
  ASSERT_TRUE(program);
  EXPECT_TRUE(eventually([&] {
    return profile_logs(second).find("[startup] first paint after ") != std::string::npos;
  })) << profile_logs(second);
  // If no such line was logged, this is empty and the next check fails.
  const std::string warned = line_with(profile_logs(second), "record hotkey: ");
  EXPECT_NE(warned.find("WARN"), std::string::npos) << warned;
  EXPECT_NE(profile_logs(default_profile()).find("record hotkey: registered Control+Alt+R"),
            std::string::npos);
  program->kill_now();
  holder->kill_now();
}

class UnusableProfileFolder : public ProgramStart {
 protected:
  void SetUp() override {
    ProgramStart::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the set-up would carry on without a desktop.
    if (HasFatalFailure()) return;
    const std::filesystem::path config = home_ / "config" / "tamsu";
    std::filesystem::create_directories(config);
    // Under a plain file: no folder can be made there.
    std::ofstream(home_ / "a file") << "x";
    // The first literal ends with the quote that opens the path and the last piece closes it. The
    // path goes in unescaped, so it must hold no quote or backslash.
    std::ofstream(config / "bootstrap.json") << R"({"schema_version": 1, "profile_dir": ")"
                                             << (home_ / "a file" / "profile").string() << "\"}";
  }

  // Answers the dialog with a key once it shows.
  void answer(const std::string& key) {
    // The first `--sync` waits for the window to appear, so this can be called right after the
    // spawn. The second waits for the focus, without which the key could go elsewhere.
    xdotool({"search", "--sync", "--name", "Tamsu profile folder unusable", "windowfocus", "--sync",
             "key", key});
  }
};

TEST_F(UnusableProfileFolder, UsingTheDefaultStartsThereAndSaysWhy) {
  Environment env = desktop_->environment();
  // Spawned directly, because `start_logged` would wait for a log line while the program waits for
  // an answer to its dialog.
  auto program = ChildProcess::spawn({TAMSU_PROGRAM}, env, output_);
  ASSERT_TRUE(program) << program.error();
  answer("Return");
  const std::filesystem::path fallback = home_ / "data" / "tamsu";
  // A lock file with content shows that the program has taken up the default folder. A missing one
  // reads as empty and keeps the wait going.
  EXPECT_TRUE(eventually([&] { return !read_whole(fallback / "tamsu.lock").empty(); }))
      << read_whole(output_);
  EXPECT_NE(profile_logs(fallback).find("profile: the chosen profile folder is unusable ("),
            std::string::npos);
  EXPECT_NE(profile_logs(fallback).find("; using the default folder instead"), std::string::npos);
  program->kill_now();
}

TEST_F(UnusableProfileFolder, QuittingEndsWithStatusOne) {
  auto program = ChildProcess::spawn({TAMSU_PROGRAM}, desktop_->environment(), output_);
  ASSERT_TRUE(program) << program.error();
  answer("Escape");
  // No exit within the 15 s fails this too, as an empty result does not equal 1.
  EXPECT_EQ(program->wait_exit(std::chrono::seconds(15)), 1) << read_whole(output_);
  // Holds for a missing lock file as well as an empty one: quitting must not start the program on
  // the default folder.
  EXPECT_TRUE(read_whole(home_ / "data" / "tamsu" / "tamsu.lock").empty());
}

}  // namespace
}  // namespace tamsu::shell
