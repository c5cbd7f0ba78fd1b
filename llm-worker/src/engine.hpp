// The model side of the worker, on llama.cpp: the model and one context
// loaded once, then one request at a time from a clean context.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tamsu/llm-worker/protocol.hpp"

namespace tamsu::llm_worker {

struct EngineOptions {
  std::string model_path;
  std::uint32_t context_tokens = 4096;
  int threads = 0;  // 0: half the processors this process may run on, at most 4
};

class Engine {
 public:
  // Fails with the reason the model cannot be used.
  static std::expected<std::unique_ptr<Engine>, std::string> load(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One reply; `stop` turning true ends generation early (the input
  // closed), with what was generated so far.
  Reply answer(const Request& request, const std::atomic<bool>& stop);

  // For the load line: the model's size in bytes, its description, the
  // back end it runs on.
  std::uint64_t model_bytes() const;
  std::string description() const;
  std::string backend() const;

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The devices this build's back ends see, and the machine's memory, as
// the application's probe reader takes them: one JSON line.
std::string probe_line();

}  // namespace tamsu::llm_worker
