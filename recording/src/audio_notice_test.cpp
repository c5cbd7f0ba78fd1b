/*
 * Pins down the exact texts that notices and recovery actions produce: the JSON, the debug form
 * and the messages shown to the user. The first two tests run tables of cases through the
 * conversion functions and compare whole strings, so a changed field name, field order or
 * punctuation mark fails. The last one checks the recovery action names through fmt.
 */
#include "tamsu/recording/audio_notice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamsu::recording {
namespace {

using audio::CaptureTrack;

// The cases cover each entry of the kind and name tables, in table order. Swapping two entries in
// either table would make the cases for both fail. ReconnectFailed appears twice to show both
// track names.
TEST(AudioNotice, EveryKindHasItsInterfaceFormAndDebugForm) {
  // One notice with the two texts expected of it. The device name with inner quotes checks the
  // escaping in both forms, and the CaptureWriteFailed case shows that the message appears in the
  // JSON but not in the debug text.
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
      {{CaptureFellBehind{CaptureTrack::System, 1250}},
       R"({"kind":"capture-fell-behind","track":"System","lost_ms":1250})",
       "CaptureFellBehind { track: System, lost_ms: 1250 }"},
      {{CaptureWriteFailed{CaptureTrack::Mic, "disk-full", "/p/s", "Tamsu cannot save"}},
       R"({"kind":"capture-write-failed","track":"Mic","reason":"disk-full","folder":"/p/s","message":"Tamsu cannot save"})",
       R"(CaptureWriteFailed { track: Mic, reason: disk-full, folder: "/p/s" })"},
      {{CaptureWriteResumed{}}, R"({"kind":"capture-write-resumed"})", "CaptureWriteResumed"},
      {{MicUnmuted{}}, R"({"kind":"mic-unmuted"})", "MicUnmuted"},
  };
  // The debug text is taken through fmt rather than debug_string, so the formatter for notices is
  // exercised as well.
  for (const Case& c : cases) {
    EXPECT_EQ(audio_notice_json(c.notice), c.json);
    EXPECT_EQ(fmt::format("{}", c.notice), c.debug);
  }
}

// What the user reads when the recording's files refuse its audio: what
// failed, where, and what to do.
TEST(AudioNotice, AFileThatCannotBeWrittenIsToldInTheUsersWords) {
  // An error kind with the reason code and the full sentence it must lead to. Other stands for the
  // kinds that have no wording of their own and take the default branch.
  struct Case {
    syncsafe::IoErrorKind kind;
    std::string reason;
    std::string message;
  } cases[] = {
      {syncsafe::IoErrorKind::StorageFull, "disk-full",
       "Tamsu cannot save this recording: the disk is full (/home/u/sessions/s1). Free some "
       "space; the recording goes on as soon as it can be saved."},
      {syncsafe::IoErrorKind::ReadOnlyFilesystem, "read-only",
       "Tamsu cannot save this recording: its disk can no longer be written to "
       "(/home/u/sessions/s1). Check the disk; the recording goes on as soon as it can be saved."},
      {syncsafe::IoErrorKind::PermissionDenied, "no-permission",
       "Tamsu cannot save this recording: Tamsu may no longer write into its folder "
       "(/home/u/sessions/s1). Check the folder's permissions; the recording goes on as soon as "
       "it can be saved."},
      {syncsafe::IoErrorKind::FileTooLarge, "file-too-large",
       "Tamsu cannot save this recording: its files may not grow any further on this system "
       "(/home/u/sessions/s1). Check the limits on file sizes; the recording goes on as soon as "
       "it can be saved."},
      {syncsafe::IoErrorKind::Other, "disk-error",
       "Tamsu cannot save this recording: the disk reports an error (Input/output error) at "
       "/home/u/sessions/s1. Check the disk; the recording goes on as soon as it can be saved."},
  };
  // The same error text is given for each kind, yet only the message for Other may contain it; the
  // specific kinds replace it with their own words.
  for (const Case& c : cases) {
    audio::TrackWriteTrouble trouble;
    trouble.kind = c.kind;
    trouble.reason = "Input/output error";
    // The failing file lies two levels below the session folder. The expected folder and messages
    // name only the session folder, which shows that this path is not what the user is told.
    trouble.path = "/home/u/sessions/s1/chunks/0001/mic.wav";
    const CaptureWriteFailed notice =
        capture_write_failed(CaptureTrack::System, trouble, "/home/u/sessions/s1");
    EXPECT_EQ(notice.track, CaptureTrack::System);
    EXPECT_EQ(notice.reason, c.reason);
    EXPECT_EQ(notice.folder, "/home/u/sessions/s1");
    EXPECT_EQ(notice.message, c.message);
  }
}

// Formats the three actions in one string, so a name out of step with its enumerator shows up as a
// wrong order.
TEST(AudioNotice, RecoveryActionsPrintTheirNames) {
  EXPECT_EQ(fmt::format("{} {} {}", RecoveryAction::RestartSame, RecoveryAction::TryNext,
                        RecoveryAction::RecordOnly),
            "RestartSame TryNext RecordOnly");
}

}  // namespace
}  // namespace tamsu::recording
