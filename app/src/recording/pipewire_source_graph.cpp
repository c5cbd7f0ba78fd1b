#include "tamsu/app/recording/audio_source_commands.hpp"
#include "tamsu/audio/source.hpp"

namespace tamsu::app {

namespace {

class PipeWireSourceGraph final : public AudioSourceGraph {
 public:
  std::expected<std::vector<AudioSourceEntry>, std::string> snapshot() override {
    auto sources = audio::snapshot_pipewire_graph();
    if (!sources) return std::unexpected(sources.error().to_string());
    std::vector<AudioSourceEntry> entries;
    entries.reserve(sources->size());
    for (auto& source : *sources) {
      entries.push_back(AudioSourceEntry{std::move(source.key), std::move(source.node_name),
                                         std::move(source.description), source.id,
                                         source.kind == audio::DeviceKind::Monitor});
    }
    return entries;
  }
};

}  // namespace

std::shared_ptr<AudioSourceGraph> make_pipewire_source_graph() {
  return std::make_shared<PipeWireSourceGraph>();
}

}  // namespace tamsu::app
