#include "tamsu/app/command_args.hpp"

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

json::JsonValue parse(std::string_view text) { return *json::parse_json(text); }

TEST(DiarizeTrack, StringOrSingleKeyObjectAndExactMessages) {
  struct Case {
    std::string value;
    std::optional<DiarizeTrack> track;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"j("mic")j", DiarizeTrack::Mic, ""},
      {R"j({"mic":null})j", DiarizeTrack::Mic, ""},
      {R"j("others")j", DiarizeTrack::Others, ""},
      {R"j({"both":null})j", DiarizeTrack::Both, ""},
      {R"j(["mic"])j", std::nullopt, "invalid type: sequence, expected string or map"},
      {R"j("Mic")j", std::nullopt, "unknown variant `Mic`, expected one of `others`, `mic`, `both`"},
      {R"j({"mic":null,"both":null})j", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"j({})j", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"j({"both":1})j", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"j(3)j", std::nullopt, "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto track = diarize_track_from_value(parse(c.value));
    if (c.track) {
      ASSERT_TRUE(track.has_value()) << track.error();
      EXPECT_EQ(*track, *c.track);
    } else {
      ASSERT_FALSE(track.has_value());
      EXPECT_EQ(track.error(), c.error);
    }
  }
}

TEST(ReadCommandArgument, AbsentNullNonObjectAndBytes) {
  auto from = [](std::string_view payload) {
    auto value = read_command_argument("diarize_session", "track", Payload(parse(payload)));
    EXPECT_TRUE(value.has_value());
    return value.value_or(std::nullopt);
  };
  EXPECT_EQ(from(R"j({})j"), std::optional<json::JsonValue>());
  EXPECT_EQ(from(R"j({"track":null})j"), std::optional<json::JsonValue>());
  EXPECT_EQ(from(R"j(["mic"])j"), std::optional<json::JsonValue>());
  EXPECT_EQ(from(R"j({"track":"mic"})j"), std::optional<json::JsonValue>(json::JsonValue("mic")));

  auto bytes = read_command_argument("tag_suggest_prerecord", "calendar", Payload(Bytes{7}));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(),
            "invalid args `calendar` for command `tag_suggest_prerecord`: command tag_suggest_prerecord expected a "
            "value for key calendar but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace tamsu::app
