#include "tamsu/app/command_args.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "tamsu/testing/in_memory_shell.hpp"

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
      {R"j("Mic")j", std::nullopt,
       "unknown variant `Mic`, expected one of `others`, `mic`, `both`"},
      {R"j({"mic":null,"both":null})j", std::nullopt,
       "invalid value: map, expected map with a single key"},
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

TEST(ReadCommandArgument, TheTrackArgumentIsTheVoiceprintLibrarysType) {
  auto track = [](std::string_view payload) -> std::optional<records::DiarizeTrack> {
    auto read = read_command_argument("diarize_session", "track", Payload(parse(payload)),
                                      kDiarizeTrackArg);
    EXPECT_TRUE(read.has_value()) << payload;
    if (!read || !read->has_value()) return std::nullopt;
    return std::any_cast<records::DiarizeTrack>(**read);
  };
  EXPECT_EQ(track(R"j({"track":"others"})j"), records::DiarizeTrack::Others);
  EXPECT_EQ(track(R"j({"track":"mic"})j"), records::DiarizeTrack::Mic);
  EXPECT_EQ(track(R"j({"track":"both"})j"), records::DiarizeTrack::Both);
  EXPECT_EQ(track(R"j({"track":null})j"), std::nullopt);
  EXPECT_EQ(track(R"j({})j"), std::nullopt);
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
            "invalid args `calendar` for command `tag_suggest_prerecord`: command "
            "tag_suggest_prerecord expected a "
            "value for key calendar but the IPC call used a bytes payload");
}

using records::Attendee;
using records::AttendeeRole;
using records::CalendarLink;

CalendarLink link(std::optional<std::string> recurrence, std::int64_t start, std::int64_t end) {
  return CalendarLink{"google", "ev-1", std::move(recurrence), start, end};
}

TEST(AttendeeArgument, ListOfObjectsOrPairsWithExactMessages) {
  struct Case {
    std::string value;
    std::vector<Attendee> attendees;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"j([])j", {}, ""},
      {R"j([{"display_name":"Ann","role":"self"},["Bo","other"]])j",
       {{"Ann", AttendeeRole::Self}, {"Bo", AttendeeRole::Other}},
       ""},
      {R"j([{"role":{"other":null},"display_name":"Cy","seat":4}])j",
       {{"Cy", AttendeeRole::Other}},
       ""},
      {R"j(null)j", {}, "invalid type: null, expected a sequence"},
      {R"j({"display_name":"Ann","role":"self"})j", {}, "invalid type: map, expected a sequence"},
      {R"j([{"display_name":"Ann"}])j", {}, "missing field `role`"},
      {R"j([{"role":"self"}])j", {}, "missing field `display_name`"},
      {R"j([{}])j", {}, "missing field `display_name`"},
      {R"j([{"display_name":5,"role":"self"}])j",
       {},
       "invalid type: integer `5`, expected a string"},
      {R"j([{"display_name":"Ann","role":"Self"}])j",
       {},
       "unknown variant `Self`, expected `self` or `other`"},
      {R"j([{"display_name":"Ann","role":{"self":null,"other":null}}])j",
       {},
       "invalid value: map, expected map with a single key"},
      {R"j([{"display_name":"Ann","role":null}])j",
       {},
       "invalid type: null, expected string or map"},
      {R"j([[]])j", {}, "invalid length 0, expected struct Attendee with 2 elements"},
      {R"j([["Ann"]])j", {}, "invalid length 1, expected struct Attendee with 2 elements"},
      {R"j([["Ann","self","extra"]])j", {}, "invalid length 3, expected fewer elements in array"},
      {R"j([5])j", {}, "invalid type: integer `5`, expected struct Attendee"},
      // The first bad element fails the whole list.
      {R"j([["Ann","self"],"Bo"])j", {}, "invalid type: string \"Bo\", expected struct Attendee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto read = attendee_from_value(parse(c.value));
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.attendees);
  }
}

TEST(ReadCommandArgument, RecordReadersWrapTheirMessagesInTheInvalidArgsText) {
  auto calendar = [](std::string_view payload) {
    return read_command_argument("tag_suggest_prerecord", "calendar", Payload(parse(payload)),
                                 kCalendarLinkArg);
  };
  auto read = calendar(R"j({"calendar":["google","ev-1",null,100,200],"other":1})j");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::any_cast<CalendarLink>(**read), link(std::nullopt, 100, 200));

  for (std::string_view absent : {R"j({})j", R"j({"calendar":null})j", R"j([1,2])j"}) {
    auto none = calendar(absent);
    ASSERT_TRUE(none.has_value()) << absent;
    EXPECT_FALSE(none->has_value()) << absent;
  }

  auto bad = calendar(R"j({"calendar":["google","ev-1",null,100]})j");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "invalid args `calendar` for command `tag_suggest_prerecord`: invalid length 4, "
            "expected struct "
            "CalendarLink with 5 elements");

  auto track = read_command_argument("diarize_attendee_count", "track",
                                     Payload(parse(R"j({"track":"Mic"})j")), kDiarizeTrackArg);
  ASSERT_FALSE(track.has_value());
  EXPECT_EQ(track.error(),
            "invalid args `track` for command `diarize_attendee_count`: unknown variant `Mic`, "
            "expected one of "
            "`others`, `mic`, `both`");

  auto bytes =
      read_command_argument("diarize_session", "track", Payload(Bytes{1, 2}), kDiarizeTrackArg);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(),
            "invalid args `track` for command `diarize_session`: command diarize_session expected "
            "a value for key "
            "track but the IPC call used a bytes payload");
}

// Request records shaped like the `req` of start_recording (attendees default
// to an empty list, null refused) and session_meta_update (attendees unset
// when missing or null), reduced to the members these readers serve.
struct StartLikeRequest {
  std::vector<Attendee> attendees;
  std::optional<CalendarLink> calendar_link;
};
struct MetaLikeRequest {
  std::string session_id;
  std::optional<std::vector<Attendee>> attendees;
};

constexpr json::Field kStartFields[] = {{"attendees", json::Presence::Defaulted},
                                        {"calendar_link", json::Presence::Optional}};
constexpr json::RecordSpec kStartSpec{"StartRequest", kStartFields};
constexpr json::Field kMetaFields[] = {{"session_id"}, {"attendees", json::Presence::Optional}};
constexpr json::RecordSpec kMetaSpec{"SessionMetaUpdate", kMetaFields};

const RecordReader kStartLikeArg{
    "StartRequest",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto req = json::read_value_record<StartLikeRequest>(
          value, [](json::Reader& r, StartLikeRequest& q) {
            r.read_record(kStartSpec, [&](std::size_t field) {
              if (field == 0) read_attendee_list(r, q.attendees);
              if (field == 1) {
                q.calendar_link = r.read_optional([&] {
                  CalendarLink l;
                  records::read_calendar_link(r, l);
                  return l;
                });
              }
            });
          });
      if (!req) return std::unexpected(req.error().message);
      return std::any(std::move(*req));
    },
};

const RecordReader kMetaLikeArg{
    "SessionMetaUpdate",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto req =
          json::read_value_record<MetaLikeRequest>(value, [](json::Reader& r, MetaLikeRequest& q) {
            r.read_record(kMetaSpec, [&](std::size_t field) {
              if (field == 0) q.session_id = r.read_string();
              if (field == 1) {
                q.attendees = r.read_optional([&] {
                  std::vector<Attendee> list;
                  read_attendee_list(r, list);
                  return list;
                });
              }
            });
          });
      if (!req) return std::unexpected(req.error().message);
      return std::any(std::move(*req));
    },
};

// Through the dispatcher, as the interface reaches these records.
class RequestRecords : public ::testing::Test {
 protected:
  RequestRecords() {
    std::vector<CommandDef> rows;
    rows.push_back({"start_recording",
                    CommandMode::Sync,
                    {{"req", ArgType::Record, &kStartLikeArg}},
                    {},
                    false,
                    [this](CommandContext& ctx) -> CommandResult {
                      start = ctx.record<StartLikeRequest>("req");
                      return JsonText{"null"};
                    }});
    rows.push_back({"session_meta_update",
                    CommandMode::Sync,
                    {{"req", ArgType::Record, &kMetaLikeArg}},
                    {},
                    false,
                    [this](CommandContext& ctx) -> CommandResult {
                      meta = ctx.record<MetaLikeRequest>("req");
                      return JsonText{"null"};
                    }});
    rows.push_back({"tag_suggest_prerecord",
                    CommandMode::Sync,
                    {{"calendar", ArgType::OptionalRecord, &kCalendarLinkArg}},
                    {},
                    false,
                    [this](CommandContext& ctx) -> CommandResult {
                      const CalendarLink* l = ctx.optional_record<CalendarLink>("calendar");
                      calendar = l ? std::optional<CalendarLink>(*l) : std::nullopt;
                      return JsonText{"null"};
                    }});
    DispatcherConfig config;
    config.shell = &shell;
    config.commands = std::move(rows);
    dispatcher.emplace(std::move(config));
  }

  // The rejection text, or "" when the call resolved.
  std::string call(std::string name, std::string_view payload) {
    std::string rejected;
    bool answered = false;
    Responder responder([&](JsonText) { answered = true; },
                        [&](JsonText t) {
                          answered = true;
                          auto parsed = json::parse_json(t.text);
                          rejected = parsed && parsed->as_string() ? *parsed->as_string() : t.text;
                        });
    invoke(*dispatcher,
           InvokeCall{std::move(name), Payload(parse(payload)), "main", std::move(responder)});
    EXPECT_TRUE(answered);
    return rejected;
  }

  InMemoryShell shell;
  std::optional<Dispatcher> dispatcher;
  std::optional<StartLikeRequest> start;
  std::optional<MetaLikeRequest> meta;
  std::optional<CalendarLink> calendar;
};

TEST_F(RequestRecords, StartRequestAttendeesDefaultToEmptyButNullIsRefused) {
  EXPECT_EQ(call("start_recording", R"j({"req":{"calendar_link":null}})j"), "");
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(start->attendees.empty());
  EXPECT_EQ(start->calendar_link, std::nullopt);

  EXPECT_EQ(
      call(
          "start_recording",
          R"j({"req":{"attendees":[["Ann","self"]],"calendar_link":["google","ev-1",null,100,200]}})j"),
      "");
  EXPECT_EQ(start->attendees, (std::vector<Attendee>{{"Ann", AttendeeRole::Self}}));
  EXPECT_EQ(start->calendar_link, std::optional<CalendarLink>(link(std::nullopt, 100, 200)));

  start.reset();
  EXPECT_EQ(
      call("start_recording", R"j({"req":{"attendees":null}})j"),
      "invalid args `req` for command `start_recording`: invalid type: null, expected a sequence");
  EXPECT_FALSE(start.has_value());
  EXPECT_EQ(call("start_recording",
                 R"j({"req":{"attendees":[],"calendar_link":{"provider":"google"}}})j"),
            "invalid args `req` for command `start_recording`: missing field `event_id`");
  EXPECT_FALSE(start.has_value());
}

TEST_F(RequestRecords, MetaUpdateAttendeesNullOrMissingMeanNotSet) {
  EXPECT_EQ(call("session_meta_update", R"j({"req":{"session_id":"s-1","attendees":null}})j"), "");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->attendees, std::nullopt);
  EXPECT_EQ(call("session_meta_update", R"j({"req":{"session_id":"s-1"}})j"), "");
  EXPECT_EQ(meta->attendees, std::nullopt);
  EXPECT_EQ(call("session_meta_update", R"j({"req":{"session_id":"s-1","attendees":[]}})j"), "");
  EXPECT_EQ(meta->attendees, std::optional<std::vector<Attendee>>(std::vector<Attendee>{}));
  EXPECT_EQ(call("session_meta_update",
                 R"j({"req":{"session_id":"s-1","attendees":[{"role":"self"}]}})j"),
            "invalid args `req` for command `session_meta_update`: missing field `display_name`");
}

TEST_F(RequestRecords, CalendarArgumentOfTagSuggestions) {
  EXPECT_EQ(
      call("tag_suggest_prerecord",
           R"j({"calendar":{"provider":"google","event_id":"ev-1","planned_start_unix_seconds":100,
                      "planned_end_unix_seconds":200,"location":"room 4"}})j"),
      "");
  EXPECT_EQ(calendar, std::optional<CalendarLink>(link(std::nullopt, 100, 200)));
  EXPECT_EQ(call("tag_suggest_prerecord", R"j({"calendar":null})j"), "");
  EXPECT_EQ(calendar, std::nullopt);
  EXPECT_EQ(call("tag_suggest_prerecord", R"j([])j"), "");
  EXPECT_EQ(calendar, std::nullopt);
  EXPECT_EQ(
      call("tag_suggest_prerecord",
           R"j({"calendar":{"provider":"google","event_id":"ev-1","planned_start_unix_seconds":-1,
                      "planned_end_unix_seconds":9223372036854775808}})j"),
      "invalid args `calendar` for command `tag_suggest_prerecord`: invalid value: integer "
      "`9223372036854775808`, expected i64");
}

}  // namespace
}  // namespace tamsu::app
