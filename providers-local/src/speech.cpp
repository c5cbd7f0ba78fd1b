/*
 * Holds small helpers for the speech clients: counters for live decoding, a trace switch, and the
 * model name, thread count and prompt for whisper. It also has the SpeechAnalyzer client's run(),
 * which here drops its channels and returns an error.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/runtime/cpu_budget.hpp"
#include "whisper_text.hpp"
#include <tamsu/providers-local/speech.hpp>

namespace tamsu::providers_local {

std::string EngineError::display() const { return "recording: " + message; }

boost::asio::awaitable<StreamResult> SpeechAnalyzerClient::run(
    runtime::Receiver<AudioFrame> audio, runtime::Sender<StreamEvent> events) {
  // Both ends go at the first resume, so the pipeline sees the event channel
  // close and stops feeding audio.
  events.reset();
  { const runtime::Receiver<AudioFrame> released = std::move(audio); }
  co_return std::unexpected(std::string("SpeechAnalyzer is macOS-only"));
}

// Each counter is stored on its own, so a concurrent reader may see old and new values together.
void LiveAsrCounters::reset() {
  for (auto* counter : {&backlog_ms, &peak_backlog_ms, &decode_ms, &window_ms, &decode_count,
                        &wait_ms, &hop_ms, &load_pct, &behind}) {
    counter->store(0);
  }
}

void LiveAsrCounters::store_backlog(std::uint64_t ms) {
  backlog_ms.store(ms);
  std::uint64_t peak = peak_backlog_ms.load();
  // A failed exchange reloads `peak`. Storing 500 over 300 retries until it succeeds, or stops if
  // another thread has stored 600 meanwhile.
  while (peak < ms && !peak_backlog_ms.compare_exchange_weak(peak, ms)) {
  }
}

LiveAsrCounters& live_asr_counters() {
  // Process-wide: the telemetry banner and every live client read one set.
  static LiveAsrCounters counters;
  return counters;
}

bool live_trace_enabled() {
  // Read once on the first call; later changes to the environment have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("TAMSU_LIVE_TRACE");
    return value != nullptr && !common::check_utf8(value).has_value();
  }();
  return enabled;
}

std::string whisper_model_name(std::string_view path) {
  const std::filesystem::path file = std::filesystem::path(path).filename();
  // A path ending in a slash has no file name. Otherwise "/m/ggml-tiny.bin" gives "ggml-tiny".
  if (file.empty() || file == "." || file == "..") return "whisper";
  return file.stem().string();
}

std::int32_t finalize_whisper_threads() {
  return static_cast<std::int32_t>(std::min<std::size_t>(runtime::finalize_thread_count(), 8));
}

std::optional<std::string> whisper_initial_prompt(const std::vector<std::string>& hint_terms) {
  // Without terms there is no prompt at all, rather than a sentence with nothing in it.
  if (hint_terms.empty()) return std::nullopt;
  return fmt::format("Meeting context \u2014 {}.", fmt::join(hint_terms, ", "));
}

}  // namespace tamsu::providers_local
