// fake-tamsu-llm: the built-in model worker's stand-in for tests; its modes
// are told in fake_tamsu_llm.hpp.
#include "fake_tamsu_llm.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tamsu/json/json.hpp"

namespace {

namespace fake = tamsu::testing::fake_llm;
namespace json = tamsu::json;

// A variable that is set but empty counts as set: with FAKE_TAMSU_LLM_TEXT="" the reply carries an
// empty text, not "ready".
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// Opens, appends and closes for each line, so the line can be read back as soon as this returns;
// probe() counts on that. Copies of the program that run one after another add to the same file.
// Without the variable, or when the file cannot be opened, the line is dropped.
void append_log(const std::string& line) {
  const char* path = std::getenv(fake::kLogEnv);
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

// The flush matters: stdout into a pipe is block-buffered, so a short reply would otherwise stay
// in this process while the reader waits for it.
void put_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Logs itself first, so the count for a later hang includes this probe, and writes and flushes the
// report before hanging, so the parent can hold a whole report from a process that does not end.
int probe() {
  append_log("probe " + std::to_string(::getpid()));
  const char* report = std::getenv(fake::kProbeEnv);
  if (report == nullptr) {
    put_line(fake::probe_report("gpu", 8589934592));
  } else {
    std::fputs(report, stdout);
    std::fflush(stdout);
  }
  if (const char* err = std::getenv(fake::kProbeStderrEnv)) {
    std::fputs(err, stderr);
    std::fflush(stderr);
  }
  // With "3" the first two probes exit and the third, finding three "probe " lines, stays. Without
  // a log the count is 0, so just "1" hangs. Text that is no number reads as 0: no hang.
  if (const int hang_from = std::atoi(env_or(fake::kProbeHangEnv, "0").c_str()); hang_from > 0) {
    int probes = 0;
    if (const char* log = std::getenv(fake::kLogEnv)) {
      for (const auto& line : fake::log_lines(log)) probes += line.starts_with("probe ") ? 1 : 0;
    }
    if (hang_from == 1 || probes >= hang_from) {
      while (true) ::pause();
    }
  }
  return std::atoi(env_or(fake::kProbeExitEnv, "0").c_str());
}

struct Request {
  std::string id;
  std::uint64_t max_tokens = 0;
  bool readable = false;
};

// The id decides whether a request is readable: a line that fails to parse, or whose id is
// missing, empty or not a string, comes back with readable false. A missing max_tokens stays 0.
Request read_request(const std::string& line) {
  Request request;
  json::Reader reader(line);
  const json::JsonValue value = reader.read_value();
  if (!reader.finish()) return request;
  if (const auto* id = value.find("id"); id != nullptr && id->as_string() != nullptr) {
    request.id = *id->as_string();
  }
  if (const auto* max = value.find("max_tokens"); max != nullptr && max->as_u64()) {
    request.max_tokens = *max->as_u64();
  }
  request.readable = !request.id.empty();
  return request;
}

// Modes without a branch here get the plain text reply; serve() relies on that for the real answer
// in "foreign-first" and "not-json-once".
std::string reply_line(const Request& request, std::string_view mode) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("id", request.id);
  const std::string text = env_or(fake::kTextEnv, "ready");
  if (mode == fake::kReplyError) {
    w.member("error", env_or(fake::kTextEnv, "the model failed"));
  } else if (mode != fake::kReplyEmpty) {
    w.member("text", text);
    w.member("prompt_tokens", std::uint64_t{12});
    w.member("completion_tokens",
             mode == fake::kReplyAtLimit ? request.max_tokens : std::uint64_t{1});
    w.member("seconds", 0.25);
  }
  w.end_object();
  return std::move(w).finish().value_or("{}");
}

int serve(int argc, char** argv) {
  std::string started = "start " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) started += std::string(" ") + argv[i];
  append_log(started);
  if (const char* err = std::getenv(fake::kStderrEnv)) {
    std::fprintf(stderr, "%s\n", err);
    std::fflush(stderr);
  }
  const std::string asked = env_or(fake::kReplyEnv, fake::kReplyText);
  const char* once = std::getenv(fake::kOnceEnv);
  const auto delay = std::chrono::milliseconds(std::atoi(env_or(fake::kDelayEnv, "0").c_str()));
  bool not_json_sent = false;
  if (asked == fake::kReplyDeaf) {
    while (true) ::pause();
  }
  for (std::string line; std::getline(std::cin, line);) {
    // Logged before the mode is looked at, so a request that gets no answer still shows in the
    // log.
    append_log("request " + std::to_string(::getpid()) + " " + line);
    const Request request = read_request(line);
    // Once the marker is there (left by this copy or an earlier one), the
    // answers are plain.
    std::string mode = asked;
    // The request that creates the marker keeps the asked mode; the next one finds the file and
    // turns to plain text. A file is used because the state must outlive a process that exits.
    if (once != nullptr) {
      if (::access(once, F_OK) == 0) {
        mode = fake::kReplyText;
      } else if (std::FILE* marker = std::fopen(once, "w")) {
        std::fclose(marker);
      }
    }
    if (mode == fake::kReplySilent) continue;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (mode == fake::kReplyExit) return 0;
    if (mode == fake::kReplyPartialExit) {
      const std::string start = R"({"id":")" + request.id + R"(","text":"rea)";
      std::fwrite(start.data(), 1, start.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    // Comes after the exit modes, which therefore act on unreadable lines too.
    if (!request.readable) {
      put_line(R"({"id":"","error":"unreadable request"})");
      continue;
    }
    if (mode == fake::kReplyForeignForever) {
      for (int n = 0;; ++n) {
        put_line(R"({"id":"other-)" + std::to_string(n) + R"(","text":"not yours"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The flag lives in this process, so a restarted copy sends the bad line again unless the
    // marker file stops it.
    if (mode == fake::kReplyNotJsonOnce && !not_json_sent) {
      not_json_sent = true;
      put_line("this is not json");
      continue;
    }
    if (mode == fake::kReplyLongLine) {
      put_line(R"({"id":")" + request.id + R"(","text":")" + std::string(9 << 20, 'x') + "\"}");
      continue;
    }
    if (mode == fake::kReplyJustOverLine) {
      std::string reply = R"({"id":")" + request.id + R"(","text":")";
      // The 2 stands for the closing quote and brace. For the id "a" the start is 18 bytes, so
      // 8388589 x's follow and the line comes to 8388609 bytes without its line feed.
      reply += std::string((std::size_t{8} << 20) + 1 - reply.size() - 2, 'x') + "\"}";
      // Sends exactly 8 MiB without a line feed; the closing brace then follows through put_line.
      std::fwrite(reply.data(), 1, reply.size() - 1, stdout);
      std::fflush(stdout);
      put_line(reply.substr(reply.size() - 1));
      continue;
    }
    if (mode == fake::kReplyForeignFirst) put_line(R"({"id":"other","text":"not yours"})");
    put_line(reply_line(request, mode));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--probe") return probe();
  return serve(argc, argv);
}
