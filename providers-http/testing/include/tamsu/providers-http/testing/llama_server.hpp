// llama-server on 127.0.0.1 with a generated two-layer model that speaks
// nonsense: a real OpenAI-compatible inference server for tests of the
// protocol (statuses, limits, streaming) and for the transports' benchmark.
//
//   auto server = providers_http::testing::LlamaServer::start(dir);
//   ASSERT_TRUE(server) << server.error();
//   auto client = new_openai_compat_client(std::nullopt, (*server)->base_url(), "tiny", false);
//
// Every reply runs to its token limit and is valid UTF-8; a JSON object in
// a reply never closes (tiny_gguf.py says why).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tamsu/common/child_process.hpp"

namespace tamsu::providers_http::testing {

class LlamaServer {
 public:
  // Writes the model into `dir`, starts the server and waits (at most a
  // minute) until it answers; the error says what failed and ends with the
  // server's log.
  static std::expected<std::unique_ptr<LlamaServer>, std::string> start(
      const std::filesystem::path& dir);

  // "http://127.0.0.1:{port}/v1".
  const std::string& base_url() const { return base_url_; }

 private:
  LlamaServer() = default;
  common::ChildProcess process_;
  std::string base_url_;
};

}  // namespace tamsu::providers_http::testing
