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
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tamsu/audio/capture.hpp"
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
  std::uint64_t lost_ms = 0;  // the audio lost since the last such notice
  bool operator==(const CaptureFellBehind&) const = default;
};

// The recording's files cannot take its audio (the disk is full, or it went
// read-only or failed): the recording goes on, and the time it could not
// save is silence in its files once they can be written again.
struct CaptureWriteFailed {
  audio::CaptureTrack track = audio::CaptureTrack::Mic;  // the first track that failed
  std::string reason;   // "disk-full", "read-only", "no-permission", "file-too-large", "disk-error"
  std::string folder;   // the session folder
  std::string message;  // the user's sentence: what failed, where, what to do
  bool operator==(const CaptureWriteFailed&) const = default;
};
// Every track's file takes its audio again.
struct CaptureWriteResumed {
  bool operator==(const CaptureWriteResumed&) const = default;
};
// The end of a mute made outside Tamsu.
struct MicUnmuted {
  bool operator==(const MicUnmuted&) const = default;
};

struct AudioNotice {
  using Variant =
      std::variant<CodecDownshifted, MicFailedOver, MicMutedExternally, MicVeryQuiet, MicRetrying,
                   MicDeadAir, MicHeldByCall, MicRecovered, SystemAudioLost, SystemAudioRecovered,
                   ReconnectFailed, CaptureFellBehind, CaptureWriteFailed, CaptureWriteResumed,
                   MicUnmuted>;
  Variant value;

  // "codec-downshifted", "mic-failed-over", ...: the interface's name.
  std::string_view kind() const;
  // "CodecDownshifted", "MicFailedOver", ...
  std::string_view name() const;
  bool operator==(const AudioNotice&) const = default;
};

// The notice for a track file that failed as `trouble` says, in the
// session folder `session_dir`.
CaptureWriteFailed capture_write_failed(audio::CaptureTrack track,
                                        const audio::TrackWriteTrouble& trouble,
                                        const std::filesystem::path& session_dir);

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
