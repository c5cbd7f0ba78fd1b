// The program and the Whisper engine run from a copy of the build output
// with some of ggml's back ends taken away: with only the x86-64 baseline
// CPU variant both start and the engine transcribes on it; with no CPU
// back end at all the program still starts and the engine refuses models
// with its error text.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tamsu::shell::testing::ChildProcess;
using tamsu::shell::testing::DesktopSession;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Today's log file of a profile folder, whole.
std::string profile_log(const fs::path& profile) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(profile / "logs", ec)) {
    text += read_file(entry.path());
  }
  return text;
}

class Backends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs_ = new tamsu::testing::TempDir("tamsu-backends-inputs");
    auto written = tamsu::testing::write_whisper_model(*inputs_ / "ggml-minimal.en.bin", {});
    ASSERT_TRUE(written) << written.error();
    auto speech = tamsu::testing::synthesize_speech(inputs_->path(), "Hello everyone, welcome.");
    ASSERT_TRUE(speech) << speech.error();
  }
  static void TearDownTestSuite() { delete inputs_; }

  // The program, the engine's tool and every shipped library in one
  // folder, as an installation would have them, less the CPU variants that
  // `keep` refuses.
  template <typename Keep>
  void copy_build(Keep keep) {
    const fs::path program = TAMSU_PROGRAM;
    const fs::path tool = TAMSU_TRANSCRIBE_TOOL;
    fs::copy_file(program, folder_ / program.filename());
    fs::copy_file(tool, folder_ / tool.filename());
    for (const auto& entry : fs::directory_iterator(program.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("lib") || name.find(".so") == std::string::npos) continue;
      if (name.starts_with("libggml-cpu-") && !keep(name)) continue;
      fs::copy_file(entry.path(), folder_ / name);
    }
  }

  // Starts the copied program in a desktop of its own and waits until its
  // log has the start-up line that names the Whisper back end; the
  // program must still run then (its windows open after it), and end
  // cleanly when asked to. Gives the log.
  std::string start_program() {
    auto desktop = DesktopSession::start(dir_ / "home");
    if (!desktop) {
      ADD_FAILURE() << desktop.error();
      return {};
    }
    auto env = (*desktop)->environment();
    env["TAMSU_PROFILE_DIR"] = (dir_ / "profile").string();
    auto program = ChildProcess::spawn({(folder_ / "tamsu").string()}, env, dir_ / "program.out");
    if (!program) {
      ADD_FAILURE() << program.error();
      return {};
    }
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((log = profile_log(dir_ / "profile")).find("whisper_backend=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (program->wait_exit(std::chrono::milliseconds(100))) break;
    }
    EXPECT_FALSE(program->wait_exit(std::chrono::seconds(3)))
        << read_file(dir_ / "program.out") << log;
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(std::chrono::seconds(20)), 0) << read_file(dir_ / "program.out");
    return profile_log(dir_ / "profile");
  }

  tamsu::testing::ProgramRun transcribe() {
    return tamsu::testing::run_program_capturing({(folder_ / "tamsu-whisper-transcribe").string(),
                                                  (*inputs_ / "ggml-minimal.en.bin").string(),
                                                  (*inputs_ / "speech16k.wav").string()});
  }

  tamsu::testing::TempDir dir_{"tamsu-backends"};
  fs::path folder_ = [this] {
    fs::create_directories(dir_ / "install");
    return dir_ / "install";
  }();
  static inline tamsu::testing::TempDir* inputs_ = nullptr;
};

TEST_F(Backends, BaselineVariantAloneStartsAndTranscribes) {
  copy_build([](const std::string& name) { return name == "libggml-cpu-x64.so"; });

  const std::string log = start_program();
  EXPECT_NE(log.find("whisper_backend=CPU (x64)\n"), std::string::npos) << log;

  const auto tool = transcribe();
  ASSERT_EQ(tool.exit_code, 0) << tool.output;
  EXPECT_NE(tool.output.find("whisper_backend=CPU (x64)\n"), std::string::npos) << tool.output;
  EXPECT_NE(tool.output.find("segments="), std::string::npos) << tool.output;
}

TEST_F(Backends, NoCpuBackEndIsTheEnginesError) {
  copy_build([](const std::string&) { return false; });
  const std::string error = "whisper back end missing: no libggml-cpu-*.so in " + folder_.string() +
                            " runs on this processor";

  const std::string log = start_program();
  EXPECT_NE(log.find(error), std::string::npos) << log;
  EXPECT_NE(log.find("whisper_backend=none\n"), std::string::npos) << log;

  const auto tool = transcribe();
  EXPECT_EQ(tool.exit_code, 1) << tool.output;
  EXPECT_EQ(tool.output, "load whisper model " + (*inputs_ / "ggml-minimal.en.bin").string() +
                             ": " + error + "\n");
}

}  // namespace
