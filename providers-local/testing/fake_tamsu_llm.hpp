// For tests: `fake-tamsu-llm`, a stand-in for the built-in model's worker
// program `tamsu-llm`. It speaks the worker's two faces, each shaped by
// environment variables that the starting test sets (the child inherits
// them):
//
//   fake-tamsu-llm --probe
//     prints the probe report: FAKE_TAMSU_LLM_PROBE exactly as given (empty:
//     nothing), or when unset one "gpu" device of 8 GiB; then writes
//     FAKE_TAMSU_LLM_PROBE_STDERR to standard error, and exits with
//     FAKE_TAMSU_LLM_PROBE_EXIT (0 when unset), or never when
//     FAKE_TAMSU_LLM_PROBE_HANG is "1"; a number N above 1 hangs only from
//     the Nth probe on, as FAKE_TAMSU_LLM_LOG counts them.
//
//   fake-tamsu-llm --model M --ctx N
//     reads one request line at a time ({"id","system","messages",
//     ["schema",]"max_tokens"}) and answers each with one reply line, after
//     FAKE_TAMSU_LLM_DELAY_MS; FAKE_TAMSU_LLM_REPLY picks the answer
//     (`kReply...` below); the text is FAKE_TAMSU_LLM_TEXT, "ready" when
//     unset. It writes FAKE_TAMSU_LLM_STDERR (when set) to standard error at
//     start and ends at the end of its input. With FAKE_TAMSU_LLM_ONCE
//     naming a file, the reply mode acts on one request only: the first
//     request that finds no such file creates it, and every request after
//     it, also of a copy started later (after an "exit"), is answered
//     plainly.
//
// With FAKE_TAMSU_LLM_LOG naming a file, every probe appends "probe {pid}",
// every other start "start {pid} {args...}" and every request "request
// {pid} {the line}", so a test sees what was started and sent.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::testing::fake_llm {

#ifdef TAMSU_FAKE_TAMSU_LLM
inline constexpr const char* kProgram = TAMSU_FAKE_TAMSU_LLM;
#endif

inline constexpr const char* kProbeEnv = "FAKE_TAMSU_LLM_PROBE";
inline constexpr const char* kProbeStderrEnv = "FAKE_TAMSU_LLM_PROBE_STDERR";
inline constexpr const char* kProbeExitEnv = "FAKE_TAMSU_LLM_PROBE_EXIT";
inline constexpr const char* kProbeHangEnv = "FAKE_TAMSU_LLM_PROBE_HANG";
inline constexpr const char* kReplyEnv = "FAKE_TAMSU_LLM_REPLY";
inline constexpr const char* kTextEnv = "FAKE_TAMSU_LLM_TEXT";
inline constexpr const char* kDelayEnv = "FAKE_TAMSU_LLM_DELAY_MS";
inline constexpr const char* kStderrEnv = "FAKE_TAMSU_LLM_STDERR";
inline constexpr const char* kLogEnv = "FAKE_TAMSU_LLM_LOG";
inline constexpr const char* kOnceEnv = "FAKE_TAMSU_LLM_ONCE";

// FAKE_TAMSU_LLM_REPLY values; unset is kReplyText.
// {"id","text","prompt_tokens","completion_tokens":1,"seconds"}
inline constexpr std::string_view kReplyText = "text";
// "completion_tokens" equal to the request's "max_tokens".
inline constexpr std::string_view kReplyAtLimit = "limit";
// {"id","error":TEXT}, TEXT "the model failed" when unset.
inline constexpr std::string_view kReplyError = "error";
// {"id"} alone: neither text nor error.
inline constexpr std::string_view kReplyEmpty = "empty";
// A reply to another id first, then the real one.
inline constexpr std::string_view kReplyForeignFirst = "foreign-first";
// Replies to other ids, every 10 ms, never the real one.
inline constexpr std::string_view kReplyForeignForever = "foreign-forever";
// "this is not json" for the first request, real replies after it.
inline constexpr std::string_view kReplyNotJsonOnce = "not-json-once";
// Exits (status 0) on reading a request, after the delay, without a reply.
inline constexpr std::string_view kReplyExit = "exit";
// Writes the start of its reply line, without its end or line feed, and
// exits: a worker that dies in the middle of a reply.
inline constexpr std::string_view kReplyPartialExit = "partial-exit";
// Reads requests and never answers.
inline constexpr std::string_view kReplySilent = "silent";
// A reply line of 9 MiB.
inline constexpr std::string_view kReplyLongLine = "long-line";
// A reply line one byte over 8 MiB, its last byte and line feed sent in a
// write of their own after the rest.
inline constexpr std::string_view kReplyJustOverLine = "just-over-line";
// Never reads its input (nor ends at its end): a writer to it blocks once
// the pipe is full.
inline constexpr std::string_view kReplyDeaf = "deaf";

// A report of one device.
inline std::string probe_report(std::string_view kind, std::uint64_t memory_bytes) {
  return std::string(R"({"devices":[{"name":"Fake device","backend":"vulkan","kind":")") +
         std::string(kind) + R"(","memory_bytes":)" + std::to_string(memory_bytes) +
         R"(}],"ram_bytes":17179869184})";
}

// The lines of a FAKE_TAMSU_LLM_LOG file.
inline std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tamsu::testing::fake_llm
