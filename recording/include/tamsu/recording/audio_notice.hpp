// What the capture supervisor and the live echo canceller tell the user about
// the recorded audio, and the decision a live transcription task takes when
// its streaming backend fails. Notices travel on the recording's notice
// channel; the recording watch logs each in its debugging form and sends its
// JSON form to the interface as "audio-warning".
//
//   AudioNotice notice{MicFailedOver{"USB headset", 42}};
//   audio_notice_json(notice);  // {"kind":"mic-failed-over","to":"USB headset","id":42}
//   fmt::format("{}", notice);  // MicFailedOver { to: "USB headset", id: 42 }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tamsu/audio/device_event.hpp"

namespace tamsu::json {
class Writer;
}

namespace tamsu::recording {

// The variants, in declaration order.
struct CodecDownshifted {
  std::string mac_stem;  // the Bluetooth device part of the node name
  bool operator==(const CodecDownshifted&) const = default;
};
struct MicFailedOver {
  std::string to;        // the new source's description
  std::uint32_t id = 0;  // its node id
  bool operator==(const MicFailedOver&) const = default;
};
struct MicMutedExternally {
  bool operator==(const MicMutedExternally&) const = default;
};
struct MicVeryQuiet {
  bool operator==(const MicVeryQuiet&) const = default;
};
struct MicRetrying {
  bool operator==(const MicRetrying&) const = default;
};
struct MicDeadAir {
  bool operator==(const MicDeadAir&) const = default;
};
// Nothing sends it; the interface still knows the kind.
struct MicHeldByCall {
  bool operator==(const MicHeldByCall&) const = default;
};
struct MicRecovered {
  bool operator==(const MicRecovered&) const = default;
};
struct SystemAudioLost {
  bool operator==(const SystemAudioLost&) const = default;
};
struct SystemAudioRecovered {
  bool operator==(const SystemAudioRecovered&) const = default;
};
struct ReconnectFailed {
  audio::CaptureTrack track = audio::CaptureTrack::Mic;
  bool operator==(const ReconnectFailed&) const = default;
};

// The recording's writer fell further behind than a track's ring holds:
// the samples that did not fit are silence in the file, so the track keeps
// its time line but lost that audio.
struct CaptureFellBehind {
  audio::CaptureTrack track = audio::CaptureTrack::Mic;
  bool operator==(const CaptureFellBehind&) const = default;
};

// The end of a mute made outside Tamsu.
struct MicUnmuted {
  bool operator==(const MicUnmuted&) const = default;
};

struct AudioNotice {
  using Variant =
      std::variant<CodecDownshifted, MicFailedOver, MicMutedExternally, MicVeryQuiet, MicRetrying,
                   MicDeadAir, MicHeldByCall, MicRecovered, SystemAudioLost, SystemAudioRecovered,
                   ReconnectFailed, CaptureFellBehind, MicUnmuted>;
  Variant value;

  // "codec-downshifted", "mic-failed-over", ...: the interface's name.
  std::string_view kind() const;
  // "CodecDownshifted", "MicFailedOver", ...
  std::string_view name() const;
  bool operator==(const AudioNotice&) const = default;
};

// `{"kind":...}` then the variant's fields in declaration order.
void write_audio_notice(json::Writer& writer, const AudioNotice& notice);
std::string audio_notice_json(const AudioNotice& notice);
// Unit variants by name; the others as `Name { field: value, ... }`.
std::string debug_string(const AudioNotice& notice);

// What a live transcription task does when its streaming backend fails.
enum class RecoveryAction : std::uint8_t { RestartSame, TryNext, RecordOnly };
// "RestartSame", "TryNext", "RecordOnly".
std::string_view recovery_action_name(RecoveryAction action);

}  // namespace tamsu::recording

template <>
struct fmt::formatter<tamsu::recording::AudioNotice> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tamsu::recording::AudioNotice& notice, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tamsu::recording::debug_string(notice), ctx);
  }
};

template <>
struct fmt::formatter<tamsu::recording::RecoveryAction> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(tamsu::recording::RecoveryAction action, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tamsu::recording::recovery_action_name(action),
                                                    ctx);
  }
};
