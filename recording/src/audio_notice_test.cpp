#include "tamsu/recording/audio_notice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamsu::recording {
namespace {

using audio::CaptureTrack;

TEST(AudioNotice, EveryKindHasItsInterfaceFormAndDebugForm) {
  struct Case {
    AudioNotice notice;
    std::string json;
    std::string debug;
  } cases[] = {
      {{CodecDownshifted{"00_1B_66_AA"}},
       R"({"kind":"codec-downshifted","mac_stem":"00_1B_66_AA"})",
       R"(CodecDownshifted { mac_stem: "00_1B_66_AA" })"},
      {{MicFailedOver{"Desk \"USB\" mic", 42}},
       R"({"kind":"mic-failed-over","to":"Desk \"USB\" mic","id":42})",
       R"(MicFailedOver { to: "Desk \"USB\" mic", id: 42 })"},
      {{MicMutedExternally{}}, R"({"kind":"mic-muted-externally"})", "MicMutedExternally"},
      {{MicVeryQuiet{}}, R"({"kind":"mic-very-quiet"})", "MicVeryQuiet"},
      {{MicRetrying{}}, R"({"kind":"mic-retrying"})", "MicRetrying"},
      {{MicDeadAir{}}, R"({"kind":"mic-dead-air"})", "MicDeadAir"},
      {{MicHeldByCall{}}, R"({"kind":"mic-held-by-call"})", "MicHeldByCall"},
      {{MicRecovered{}}, R"({"kind":"mic-recovered"})", "MicRecovered"},
      {{SystemAudioLost{}}, R"({"kind":"system-audio-lost"})", "SystemAudioLost"},
      {{SystemAudioRecovered{}}, R"({"kind":"system-audio-recovered"})", "SystemAudioRecovered"},
      {{ReconnectFailed{CaptureTrack::System}},
       R"({"kind":"reconnect-failed","track":"System"})",
       "ReconnectFailed { track: System }"},
      {{ReconnectFailed{CaptureTrack::Mic}},
       R"({"kind":"reconnect-failed","track":"Mic"})",
       "ReconnectFailed { track: Mic }"},
      {{CaptureFellBehind{CaptureTrack::System}},
       R"({"kind":"capture-fell-behind","track":"System"})",
       "CaptureFellBehind { track: System }"},
      {{MicUnmuted{}}, R"({"kind":"mic-unmuted"})", "MicUnmuted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_notice_json(c.notice), c.json);
    EXPECT_EQ(fmt::format("{}", c.notice), c.debug);
  }
}

TEST(AudioNotice, RecoveryActionsPrintTheirNames) {
  EXPECT_EQ(fmt::format("{} {} {}", RecoveryAction::RestartSame, RecoveryAction::TryNext,
                        RecoveryAction::RecordOnly),
            "RestartSame TryNext RecordOnly");
}

}  // namespace
}  // namespace tamsu::recording
