// The reader's refusals, with the exact texts users and logs see, across
// every record of the transcript, summary and live formats.
#include <functional>

#include <gtest/gtest.h>

#include "tamsu/records/chapters.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/orchestrator_view.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/transcript_json.hpp"

namespace tamsu::records {
namespace {

// The error's message, or "" when the bytes were accepted.
using Decode = std::function<std::string(std::string_view)>;

// Gives readers with different result types one common signature, so that a single table can hold
// cases for all of them. The reader is copied into the lambda, which can therefore outlive the
// argument. Only the message is taken, so the expected texts carry no line or column.
template <class Fn>
Decode message_of(Fn decode) {
  return [decode](std::string_view bytes) -> std::string {
    auto result = decode(bytes);
    return result ? std::string() : result.error().message;
  };
}

// Puts one segment into an otherwise complete transcript, so that the segment is the only possible
// cause of an error. The tail closes, from the inside out, the segments, the track, the tracks,
// the chunk, the chunks and the document. The segment is inserted as raw text, which lets a case
// repeat a member or pass a wrong type.
std::string transcript_with_segment(std::string_view segment) {
  return std::string(R"({"schema_version":1,"session_id":"s","provider":"p","model":"m",)"
                     R"("transcribed_at_unix_seconds":0,"chunks":[{"chunk_index":0,"tracks":[)"
                     R"({"track":"mic","source_wav_relative":"a.wav","segments":[)") +
         std::string(segment) + "]}]}]}";
}

// The extra text is placed right after the last member, so it is either empty or starts with a
// comma. Left empty, the line has no received_at_unix, and one case relies on exactly that.
std::string live_line(std::string_view extra) {
  return std::string(R"({"track":"mic","start_ms":1,"end_ms":2,"text":"t","final":true)") +
         std::string(extra) + "}";
}

// Left open inside the chunks array: a case appends its chunk and then closes both the array and
// the object.
constexpr std::string_view kChunkRefs = R"({"session_id":"s","chunks":[)";

// One row of the table: the name appears only in failure output, and the message has to equal the
// reader's text in full, not just contain it.
struct RecordErrorCase {
  const char* name;
  Decode decode;
  std::string input;
  std::string message;
};

// The wording depends on the kind of mistake. A number out of range is an invalid value, while a
// fraction, a null or a string in the wrong place is an invalid type. An unknown text lists the
// accepted ones, as "one of" for the three tracks of a transcript and with "or" where there are
// two.
TEST(RecordErrors, RefusalsCarryTheExactTexts) {
  const Decode transcript = message_of(deserialize_session_transcript);
  const Decode line = message_of(decode_live_transcript_line);
  const Decode levels = message_of(decode_speech_levels);
  const Decode overlay = message_of(decode_overlay);
  const Decode chapters = message_of(deserialize_session_chapters);
  const Decode summary = message_of(parse_session_summary);
  const Decode manifest = message_of(read_manifest_ref);
  const Decode status = message_of(decode_finalize_status);
  // Ends after a comma, so that a case can go on with updates, speakers and turns, and leave out
  // or spoil one of them.
  const std::string overlay_head =
      R"({"diarizer":"d","model":"m","mode":"s","audio_seconds":1,"origin_s":0,)";
  // Already holds a session_id, so the case that adds another one gets the duplicate error. The
  // other cases built on it leave out the model or a chapter's start_hms.
  const std::string chapters_head = R"({"schema_version":2,"session_id":"s",)";

  // Some rows also settle which check comes first. A summary holding only "v":3 is refused as too
  // new although its other members are missing too, so the version is looked at before them. A
  // version given as text counts as no version, and so does schema_version. The level sample given
  // as an array shows that this record can also be written by position, in which case all 6
  // elements are needed: two give "invalid length 2".
  const RecordErrorCase cases[] = {
      {"segment start twice", transcript,
       transcript_with_segment(R"({"start_ms":1,"start_ms":2,"end_ms":3,"text":""})"),
       "duplicate field `start_ms`"},
      {"track missing", transcript,
       R"({"schema_version":1,"session_id":"s","provider":"p","model":"m","transcribed_at_unix_seconds":0,)"
       R"("chunks":[{"chunk_index":0,"tracks":[{"source_wav_relative":"a","segments":[]}]}]})",
       "missing field `track`"},
      {"start past u32", transcript,
       transcript_with_segment(R"({"start_ms":4294967296,"end_ms":3,"text":""})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"start negative", transcript,
       transcript_with_segment(R"({"start_ms":-1,"end_ms":3,"text":""})"),
       "invalid value: integer `-1`, expected u32"},
      {"start fraction", transcript,
       transcript_with_segment(R"({"start_ms":1.5,"end_ms":3,"text":""})"),
       "invalid type: floating point `1.5`, expected u32"},
      {"track capitalised", transcript,
       R"({"schema_version":1,"session_id":"s","provider":"p","model":"m","transcribed_at_unix_seconds":0,)"
       R"("chunks":[{"chunk_index":0,"tracks":[{"track":"Mic","source_wav_relative":"a","segments":[]}]}]})",
       "unknown variant `Mic`, expected one of `mic_aec`, `mic`, `system`"},
      {"track hyphenated", transcript,
       R"({"schema_version":1,"session_id":"s","provider":"p","model":"m","transcribed_at_unix_seconds":0,)"
       R"("chunks":[{"chunk_index":0,"tracks":[{"track":"mic-aec","source_wav_relative":"a","segments":[]}]}]})",
       "unknown variant `mic-aec`, expected one of `mic_aec`, `mic`, `system`"},
      {"not an object", transcript, R"("x")",
       "invalid type: string \"x\", expected struct SessionTranscript"},
      {"text after document", transcript,
       transcript_with_segment(R"({"start_ms":1,"end_ms":3,"text":""})") + "\n x",
       "trailing characters"},
      {"empty document", transcript, "", "EOF while parsing a value"},
      {"live track capitalised", line,
       R"({"track":"Mic","start_ms":1,"end_ms":2,"text":"t","final":true,"received_at_unix":0})",
       "unknown variant `Mic`, expected `mic` or `system`"},
      {"live arrival missing", line, live_line(""), "missing field `received_at_unix`"},
      {"live arrival ms null", line, live_line(R"(,"received_at_unix":0,"received_at_ms":null)"),
       "invalid type: null, expected i64"},
      {"live kind unknown", line, live_line(R"(,"received_at_unix":0,"kind":"partial")"),
       "unknown variant `partial`, expected `final` or `interim`"},
      {"live final a string", line,
       R"({"track":"mic","start_ms":1,"end_ms":2,"text":"t","final":"yes","received_at_unix":0})",
       "invalid type: string \"yes\", expected a boolean"},
      {"live text twice", line, live_line(R"(,"received_at_unix":0,"text":"again")"),
       "duplicate field `text`"},
      {"live word without end", line,
       live_line(R"(,"received_at_unix":0,"words":[{"text":"a","start_ms":1}])"),
       "missing field `end_ms`"},
      {"level source unknown", levels,
       R"({"devices":{"m":{"history":[{"at_unix":1,"source":"learned","speech_dbfs":-20}]}}})",
       "unknown variant `learned`, expected `meeting` or `calibration`"},
      {"level sample too short", levels, R"({"devices":{"m":{"history":[[1,null]]}}})",
       "invalid length 2, expected struct LevelSample with 6 elements"},
      {"level speech null", levels,
       R"({"devices":{"m":{"history":[{"at_unix":1,"source":"meeting","speech_dbfs":null}]}}})",
       "invalid type: null, expected f32"},
      {"overlay updates negative", overlay, overlay_head + R"("updates":-1,"speakers":0})",
       "invalid value: integer `-1`, expected u32"},
      {"overlay speakers missing", overlay, overlay_head + R"("updates":1})",
       "missing field `speakers`"},
      {"overlay turns null", overlay, overlay_head + R"("updates":1,"speakers":0,"turns":null})",
       "invalid type: null, expected a sequence"},
      {"chapters session twice", chapters,
       chapters_head +
           R"("session_id":"t","model":"m","generated_at_unix_seconds":0,"chapters":[]})",
       "duplicate field `session_id`"},
      {"chapters model missing", chapters,
       chapters_head + R"("generated_at_unix_seconds":0,"chapters":[]})", "missing field `model`"},
      {"chapter start missing", chapters,
       chapters_head + R"("model":"m","generated_at_unix_seconds":0,"chapters":[{"title":"a"}]})",
       "missing field `start_hms`"},
      {"chapters not an object", chapters, "1",
       "invalid type: integer `1`, expected struct SessionChapters"},
      {"summary tldr missing", summary, R"({"v":2,"session_id":"s","generated_at_unix_seconds":0})",
       "missing field `tldr`"},
      {"summary newer", summary, R"({"v":3})", "summary v3 is newer than this build reads"},
      {"summary v as text", summary, R"({"v":"2","tldr":""})", "summary without a version"},
      {"summary legacy v2", summary, R"({"schema_version":2})", "summary without a version"},
      {"summary empty", summary, "{}", "summary without a version"},
      {"summary chapter number", summary,
       R"({"v":2,"session_id":"s","generated_at_unix_seconds":0,"tldr":"","chapters":[5]})",
       "a chapter is a string or an object"},
      {"summary chapter without title", summary,
       R"({"v":2,"session_id":"s","generated_at_unix_seconds":0,"tldr":"","chapters":[{"start_ms":5}]})",
       "missing field `title`"},
      {"summary turn count past u32", summary,
       R"({"v":2,"session_id":"s","generated_at_unix_seconds":0,"tldr":"","turn_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"view system path null", manifest,
       std::string(kChunkRefs) +
           R"({"index":1,"mic_wav_relative":"a","system_wav_relative":null}]})",
       "invalid type: null, expected path string"},
      {"view mic path missing", manifest, std::string(kChunkRefs) + R"({"index":1}]})",
       "missing field `mic_wav_relative`"},
      {"view chunks missing", manifest, R"({"session_id":"s"})", "missing field `chunks`"},
      {"view session missing", manifest, R"({"chunks":[]})", "missing field `session_id`"},
      {"status stamp missing", status, R"({"stage":"done","progress":1})",
       "missing field `updated_at_unix`"},
  };
  // The checks below do not stop the test, so one run reports every row that differs, each under
  // its name.
  for (const RecordErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Input that is accepted gives an empty message. No row expects an empty one, so a reader that
    // becomes too lenient fails here as well.
    EXPECT_EQ(c.decode(c.input), c.message);
  }
}

}  // namespace
}  // namespace tamsu::records
