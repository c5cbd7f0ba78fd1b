#include "tamsu/providers-http/testing/llama_server.hpp"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tamsu/http/client.hpp"

namespace tamsu::providers_http::testing {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool healthy(const std::string& origin) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(2);
  auto head = http::get(options, http::GetRequest{origin + "/health", {}}, {});
  return head && head->status == 200;
}

}  // namespace

std::expected<std::unique_ptr<LlamaServer>, std::string> LlamaServer::start(
    const std::filesystem::path& dir) {
  const auto model = dir / "tiny.gguf";
  const auto log = dir / "llama-server.log";
  common::ChildCommand generate{.program = TAMSU_PYTHON,
                                .args = {TAMSU_TINY_GGUF_SCRIPT, model.string()},
                                .env = {{"PYTHONPATH", TAMSU_LLAMA_GGUF_PY}}};
  auto written = common::run_child(generate, std::chrono::minutes(1));
  if (!written || !written->status.success()) {
    return std::unexpected(fmt::format("tiny_gguf.py failed: {}",
                                       written ? written->stderr_bytes : written.error().message));
  }
  // No Jinja: its chat parser refuses replies that follow no template's
  // format, and this model's replies follow none. A fixed seed: sampled
  // at a random one, this model's reply now and then closes its JSON object
  // within a few tokens, before the tests' cap of 8 (seed 36 does so every
  // time, seed 1 never).
  common::ChildCommand serve{
      .program = TAMSU_LLAMA_SERVER_PROGRAM,
      .args = {"-m", model.string(), "--host", "127.0.0.1", "--port", "0", "-t", "1", "-c", "4096",
               "-np", "1", "--no-jinja", "--seed", "1"},
      .stdout_mode = common::ChildStream::Null,
      .stderr_mode = common::ChildStream::Null,
      .output_file = log};
  auto process = common::spawn_child(serve);
  if (!process) return std::unexpected(fmt::format("llama-server: {}", process.error().message));
  std::unique_ptr<LlamaServer> server(new LlamaServer());
  server->process_ = std::move(*process);

  const std::regex listening(R"(listening on (http://127\.0\.0\.1:[0-9]+))");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string origin;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server->process_.try_wait()) break;
    if (origin.empty()) {
      std::smatch found;
      const std::string text = read_text(log);
      if (std::regex_search(text, found, listening)) origin = found[1];
    }
    if (!origin.empty() && healthy(origin)) {
      server->base_url_ = origin + "/v1";
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(fmt::format("llama-server did not come up:\n{}", read_text(log)));
}

}  // namespace tamsu::providers_http::testing
