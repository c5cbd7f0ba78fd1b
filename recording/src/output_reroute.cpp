/*
 * Steers applications' output streams into a virtual sink through the audio layer and hands their
 * old targets back as routing entries. capture_sink_reroute builds the object, which owns the sink
 * and remembers the streams it was given as already moved. Streams moved later by sweep or
 * route_stream are reported to the caller instead, who gives them back through restore.
 */
#include <utility>

#include "tamsu/recording/recorder.hpp"

namespace tamsu::recording {
namespace {

class CaptureSinkReroute final : public RerouteRequest {
 public:
  CaptureSinkReroute(audio::VirtualSink sink, std::vector<audio::RoutedStream> moved_at_start)
      : sink_(std::move(sink)), moved_at_start_(std::move(moved_at_start)) {}
  // The user's routing as it was found, before the sink goes.
  ~CaptureSinkReroute() override { audio::restore_routed_streams(moved_at_start_); }
  // A copy would restore the same streams a second time when destroyed, so the object has one
  // owner.
  CaptureSinkReroute(const CaptureSinkReroute&) = delete;
  CaptureSinkReroute& operator=(const CaptureSinkReroute&) = delete;

  std::expected<std::vector<RoutingEntry>, audio::AudioError> sweep(
      std::string_view mic_source) override {
    auto routed = audio::route_app_streams(sink_.name, mic_source);
    if (!routed) return std::unexpected(routed.error());
    std::vector<RoutingEntry> entries;
    entries.reserve(routed->size());
    for (auto& stream : *routed) {
      entries.push_back(RoutingEntry{stream.stream_id, std::move(stream.previous_target)});
    }
    return entries;
  }

  std::expected<void, audio::AudioError> repoint_loopback() override {
    return audio::repoint_loopback(sink_);
  }

  std::expected<std::optional<RoutingEntry>, audio::AudioError> route_stream(
      std::uint32_t stream_id, std::string_view mic_source) override {
    auto previous = audio::route_stream(sink_.name, stream_id, mic_source);
    if (!previous) return std::unexpected(previous.error());
    // No value means the call succeeded without a previous target to report, which is kept apart
    // from an error.
    if (!*previous) return std::nullopt;
    return RoutingEntry{stream_id, std::move(**previous)};
  }

  void restore(const std::vector<RoutingEntry>& entries) override {
    std::vector<audio::RoutedStream> streams;
    streams.reserve(entries.size());
    for (const auto& entry : entries) {
      // The targets are copied, so the caller's entries stay usable.
      streams.push_back(audio::RoutedStream{entry.stream_id, entry.previous_target});
    }
    audio::restore_routed_streams(streams);
  }

  // On an error or a plain false the list is kept, and the destructor still restores from it.
  std::expected<bool, audio::AudioError> restore_sink() override {
    auto remade = audio::restore_virtual_sink(sink_);
    // The streams moved at the start were the old server's: their ids name
    // other streams now.
    if (remade && *remade) moved_at_start_.clear();
    return remade;
  }

 private:
  // Its destructor unloads the loopback, then the null sink, unless they
  // were already released.
  audio::VirtualSink sink_;
  std::vector<audio::RoutedStream> moved_at_start_;
};

}  // namespace

std::unique_ptr<RerouteRequest> capture_sink_reroute(
    audio::VirtualSink sink, std::vector<audio::RoutedStream> moved_at_start) {
  return std::make_unique<CaptureSinkReroute>(std::move(sink), std::move(moved_at_start));
}

}  // namespace tamsu::recording
