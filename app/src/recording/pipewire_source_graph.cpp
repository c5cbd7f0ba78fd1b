/*
 * Offers PipeWire's audio sources through the AudioSourceGraph interface: each snapshot call reads
 * the graph anew, keeps nothing between calls, and passes a failure on as text.
 */
#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/audio/source.hpp"

namespace tamsu::app {

namespace {

class PipeWireSourceGraph final : public recording::AudioSourceGraph {
 public:
  std::expected<std::vector<recording::AudioSourceEntry>, std::string> snapshot() override {
    auto sources = audio::snapshot_pipewire_graph();
    if (!sources) return std::unexpected(sources.error().to_string());
    std::vector<recording::AudioSourceEntry> entries;
    entries.reserve(sources->size());
    // The list is local, so its strings are moved out. The last field is true just for monitor
    // nodes.
    for (auto& source : *sources) {
      entries.push_back(recording::AudioSourceEntry{
          std::move(source.key), std::move(source.node_name), std::move(source.description),
          source.id, source.kind == audio::DeviceKind::Monitor});
    }
    return entries;
  }
};

}  // namespace

std::shared_ptr<recording::AudioSourceGraph> make_pipewire_source_graph() {
  return std::make_shared<PipeWireSourceGraph>();
}

}  // namespace tamsu::app
