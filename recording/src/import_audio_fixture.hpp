// The fixture of the imported-audio tests: files made with the ffmpeg
// program in one folder for the suite.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording::testing {

namespace fs = std::filesystem;
using tamsu::testing::run_program;

inline constexpr const char* kDecodeFailure =
    "could not decode this audio (unsupported or corrupt file): ";

// Fixtures made with the ffmpeg program when a test first asks for them:
// two seconds of a 440 Hz tone at 44.1 kHz in each format.
class ImportAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new tamsu::testing::TempDir("tamsu-import"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path tone(const std::string& name) {
    const std::pair<const char*, std::vector<std::string>> outputs[] = {
        {"tone.flac", {"-c:a", "flac"}},
        {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"tone.ogg", {"-c:a", "libvorbis"}},
        {"tone.m4a", {"-c:a", "aac", "-b:a", "128k"}},
        {"tone.aac", {"-c:a", "aac", "-b:a", "128k", "-f", "adts"}},
        {"tone.opus", {"-c:a", "libopus"}},
        {"tone.mp2", {"-c:a", "mp2"}},
    };
    for (const auto& [file, codec] : outputs) {
      if (file != name || fs::exists(path(name))) continue;
      EXPECT_TRUE(ffmpeg("sine=frequency=440:sample_rate=44100:duration=2", codec, name)) << name;
    }
    return path(name);
  }

  static bool ffmpeg(const std::string& source, std::vector<std::string> codec,
                     const std::string& name) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                     "-f",     "lavfi",    "-i",        source};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path(name).string());
    return run_program(args);
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  static inline tamsu::testing::TempDir* dir_ = nullptr;
};

}  // namespace tamsu::recording::testing
