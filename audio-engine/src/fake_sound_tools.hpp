// For tests: fake `pactl` and `wpctl` put first on PATH. Each logs one line
// per run, "{program} [{arg}]... LC_ALL={value or unset}", to calls.log,
// and answers from files the test writes: "{program}.{first arg}.out" to
// standard output, ".err" to standard error, ".status" as its exit status,
// and ".sleep" makes it sleep that many seconds afterwards (as its own
// process, so it can be killed by pid). An answer for the n-th run of a key
// alone ("{program}.{first arg}.out.{n}", ".err.{n}", ".status.{n}") comes
// before the general one.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio::testing {

class FakeSoundTools {
 public:
  FakeSoundTools() {
    // Shell built-ins only, but for the `cat` of an answer that has text:
    // some tests run these hundreds of times, and a process per step
    // (basename, cat, command substitutions) made one test take 20 s.
    const std::string script =
        "#!/bin/sh\n"
        "name=${0##*/}\n"
        "{ printf '%s' \"$name\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;\n"
        "  printf ' LC_ALL=%s\\n' \"${LC_ALL-unset}\"; } >> \"$FAKE_SOUND_DIR/calls.log\"\n"
        "key=\"$FAKE_SOUND_DIR/$name.$1\"\n"
        "n=0; [ -f \"$key.count\" ] && read -r n < \"$key.count\"\n"
        "n=$((n + 1)); echo $n > \"$key.count\"\n"
        "pick() { if [ -f \"$key.$1.$n\" ]; then picked=\"$key.$1.$n\"; "
        "else picked=\"$key.$1\"; fi; }\n"
        "pick out; [ -s \"$picked\" ] && cat \"$picked\"\n"
        "pick err; [ -s \"$picked\" ] && cat \"$picked\" >&2\n"
        "if [ -f \"$key.sleep\" ]; then read -r s < \"$key.sleep\"; exec sleep \"$s\"; fi\n"
        "pick status; if [ -f \"$picked\" ]; then read -r status < \"$picked\"; "
        "exit \"$status\"; fi\n"
        "exit 0\n";
    for (const char* program : {"pactl", "wpctl"}) {
      const auto path = dir_.path() / "bin" / program;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << script;
      ::chmod(path.c_str(), 0755);
    }
    const char* old_path = ::getenv("PATH");
    old_path_ = old_path != nullptr ? old_path : "";
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_SOUND_DIR", dir_.path().c_str(), 1);
    // Inherited by the runs that do not ask for the C locale.
    ::setenv("LC_ALL", "xx_TEST", 1);
  }
  ~FakeSoundTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_SOUND_DIR");
    ::unsetenv("LC_ALL");
  }

  // What "{program} {first arg}" prints and how it exits.
  void answer(const std::string& program_and_arg, const std::string& out,
              const std::string& err = "", int status = 0) {
    write(program_and_arg + ".out", out);
    write(program_and_arg + ".err", err);
    write(program_and_arg + ".status", std::to_string(status));
  }
  // What the `nth` run (from 1) of "{program} {first arg}" prints and how it
  // exits, in place of the general answer.
  void answer_nth(const std::string& program_and_arg, int nth, const std::string& out,
                  const std::string& err = "", int status = 0) {
    const std::string suffix = "." + std::to_string(nth);
    write(program_and_arg + ".out" + suffix, out);
    write(program_and_arg + ".err" + suffix, err);
    write(program_and_arg + ".status" + suffix, std::to_string(status));
  }
  void sleep_after(const std::string& program_and_arg, int seconds) {
    write(program_and_arg + ".sleep", std::to_string(seconds));
  }

  std::vector<std::string> calls() const {
    std::ifstream in(dir_.path() / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_calls() { std::filesystem::remove(dir_.path() / "calls.log"); }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary | std::ios::trunc) << text;
  }

  tamsu::testing::TempDir dir_{"tamsu-fake-sound"};
  std::string old_path_;
};

}  // namespace tamsu::audio::testing
