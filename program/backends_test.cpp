// The program and the Whisper engine run from a copy of the build output
// with some of ggml's back ends taken away: with only the x86-64 baseline
// CPU variant both start and the engine transcribes on it; with no CPU
// back end at all the program still starts and the engine refuses models
// with its error text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a program with extra environment entries, its standard output and
// error both captured.
Outcome run(const fs::path& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const fs::path& capture) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  }
  outcome.output = read_file(capture);
  return outcome;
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

  Outcome start_program() {
    return run(folder_ / "tamsu", {}, {"TAMSU_PROFILE_DIR=" + (dir_ / "profile").string()},
               dir_ / "program.out");
  }

  Outcome transcribe() {
    return run(folder_ / "tamsu-whisper-transcribe",
               {(*inputs_ / "ggml-minimal.en.bin").string(), (*inputs_ / "speech16k.wav").string()},
               {}, dir_ / "tool.out");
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

  const Outcome program = start_program();
  EXPECT_EQ(program.status, 0) << program.output;
  EXPECT_NE(profile_log(dir_ / "profile").find("whisper_backend=CPU (x64)"), std::string::npos)
      << profile_log(dir_ / "profile");

  const Outcome tool = transcribe();
  ASSERT_EQ(tool.status, 0) << tool.output;
  EXPECT_NE(tool.output.find("whisper_backend=CPU (x64)\n"), std::string::npos) << tool.output;
  EXPECT_NE(tool.output.find("segments="), std::string::npos) << tool.output;
}

TEST_F(Backends, NoCpuBackEndIsTheEnginesError) {
  copy_build([](const std::string&) { return false; });
  const std::string error = "whisper back end missing: no libggml-cpu-*.so in " + folder_.string() +
                            " runs on this processor";

  const Outcome program = start_program();
  EXPECT_EQ(program.status, 0) << program.output;
  EXPECT_NE(profile_log(dir_ / "profile").find(error), std::string::npos)
      << profile_log(dir_ / "profile");

  const Outcome tool = transcribe();
  EXPECT_EQ(tool.status, 1) << tool.output;
  EXPECT_EQ(tool.output, "load whisper model " + (*inputs_ / "ggml-minimal.en.bin").string() +
                             ": " + error + "\n");
}

}  // namespace
