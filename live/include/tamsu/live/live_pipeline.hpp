// The live pipeline of a recording: on a private runtime of three workers
// ("tamsu-live-pipeline") it meters both captured tracks, keeps the
// microphone's input volume out of clipping, watches capture health, runs
// one streaming recognizer per track under a supervisor that restarts,
// falls back or gives up to record-only, filters what they say, appends
// it to `live_transcript.jsonl` and sends events for the interface.
//
// The recorder starts it through a `LivePipelineStarter`; the streaming
// clients are built by the caller's factory once the runtime exists (they
// run on it), from whatever plan `LiveEngines::clients` carries:
//
//   config.start_live_pipeline = live::live_pipeline_starter(
//       [](runtime::Runtime& rt, const recording::LiveEngines& engines) {
//         return live::LiveClients{make_client(rt, engines.clients), {}};
//       });
//
// Without engines, or when the factory gives no primary client, the
// pipeline runs in mode Off: the auto-gain, the health watch and the system
// meter only, and no live transcript file is opened.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::live {

struct LiveClients {
  std::shared_ptr<providers_local::StreamingClient> primary;
  std::vector<std::shared_ptr<providers_local::StreamingClient>> fallbacks;
};

// Builds the clients of a recording on the pipeline's runtime; none (or no
// primary) runs the recording without live transcription.
using ClientFactory = std::function<std::optional<LiveClients>(runtime::Runtime& runtime,
                                                               const recording::LiveEngines&)>;

// Starts the pipeline. Errors: the runtime could not be built, or (with
// live transcription) the live transcript could not be opened; nothing is
// left running then.
[[nodiscard]] std::expected<std::unique_ptr<recording::LivePipeline>, syncsafe::IoError>
start_live_pipeline(recording::LivePipelineConfig config, const ClientFactory& clients);

recording::LivePipelineStarter live_pipeline_starter(ClientFactory clients);

}  // namespace tamsu::live
