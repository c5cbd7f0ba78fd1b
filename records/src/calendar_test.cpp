/*
 * Checks the calendar records through their public functions: defaults, refusals with their
 * messages, the exact bytes written, and reading back what was written. Subscriptions are read
 * from a parsed value through a small helper; events, attendees and the cache are read straight
 * from text. The tests share no state.
 */
#include "tamsu/records/calendar.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// The text must be valid JSON, so that a refusal seen by a test comes from the record reader and
// not from the parser.
json::Result<CalendarSubscription> subscription(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value.has_value());
  return read_calendar_subscription(*value);
}

TEST(CalendarRecords, SubscriptionDefaultsAndRefusals) {
  auto bare = subscription(R"({"id":"i","name":"n","url":"u"})");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->color_hex, "#5BA3D0");
  EXPECT_TRUE(bare->enabled);
  EXPECT_EQ(bare->tag_id, std::nullopt);
  EXPECT_TRUE(bare->dismissed_event_uids.empty());

  // The list stops before url, the third value, which has no default. The error gives the full
  // length of 7, not the 3 values that are needed.
  auto short_list = subscription(R"(["i","n"])");
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().message,
            "invalid length 2, expected struct CalendarSubscription with 7 elements");
  auto no_url = subscription(R"({"id":"i","name":"n"})");
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().message, "missing field `url`");

  // The fourth value is enabled; the three after it fall back as they do in the object form.
  auto four = subscription(R"(["i","n","u",false])");
  ASSERT_TRUE(four.has_value()) << four.error().to_string();
  EXPECT_FALSE(four->enabled);
  EXPECT_EQ(four->color_hex, "#5BA3D0");
}

TEST(CalendarRecords, SubscriptionWritesSevenKeysThenUnknownOnes) {
  // zz is unknown and comes first, and the uids are not in alphabetical order: the output shows zz
  // moved behind the known keys and the uids kept as they came.
  auto sub =
      subscription(R"({"zz":[1],"id":"i","name":"n","url":"u","dismissed_event_uids":["b","a"]})");
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  EXPECT_EQ(serialize_calendar_subscription(*sub),
            R"({"id":"i","name":"n","url":"u","enabled":true,"color_hex":"#5BA3D0",)"
            R"("tag_id":null,"dismissed_event_uids":["b","a"],"zz":[1]})");
  auto value = calendar_subscription_value(*sub);
  ASSERT_TRUE(value.has_value());
  auto back = read_calendar_subscription(*value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *sub);
}

TEST(CalendarRecords, EventDefaultsAndRefusals) {
  auto events = deserialize_calendar_events(
      R"([{"id":"e","subscription_id":"s","subscription_name":"n","title":"t",)"
      R"("start_unix_seconds":-5,"end_unix_seconds":10}])");
  ASSERT_TRUE(events.has_value()) << events.error().to_string();
  ASSERT_EQ(events->size(), 1u);
  const CalendarEvent& event = events->front();
  EXPECT_EQ(event.uid, "");
  EXPECT_EQ(event.subscription_color, "");
  EXPECT_TRUE(event.attendees.empty());
  EXPECT_EQ(event.location, std::nullopt);
  EXPECT_EQ(event.start_unix_seconds, -5);
  EXPECT_EQ(serialize_calendar_event(event),
            R"({"id":"e","uid":"","subscription_id":"s","subscription_name":"n",)"
            R"("subscription_color":"","subscription_tag_id":null,"title":"t",)"
            R"("start_unix_seconds":-5,"end_unix_seconds":10,"attendees":[],)"
            R"("location":null,"description":null})");

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case refused[] = {
      {R"([{"id":"e","subscription_id":"s","subscription_name":"n",)"
       R"("start_unix_seconds":1,"end_unix_seconds":2}])",
       "missing field `title`"},
      {R"([{"id":"e","subscription_id":"s","subscription_name":"n","title":"t",)"
       R"("start_unix_seconds":1.5,"end_unix_seconds":2}])",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const Case& c : refused) {
    auto read = deserialize_calendar_events(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only the start of the message is compared, so text that may follow it, such as a position,
    // is left free.
    EXPECT_EQ(read.error().message.substr(0, c.message.size()), c.message) << read.error().message;
  }
}

TEST(CalendarRecords, AttendeeAndCacheRoundTrip) {
  // An empty object is a whole attendee, while the one-value list below is too short, since
  // Optional fields may be missing only from an object.
  auto attendees = deserialize_calendar_attendees(R"([{}])");
  ASSERT_TRUE(attendees.has_value());
  EXPECT_EQ(attendees->front(), CalendarAttendee{});
  EXPECT_FALSE(deserialize_calendar_attendees(R"([["x"]])").has_value());

  CalendarCache cache;
  cache.fetched_at_unix_seconds = 7;
  CalendarEvent event;
  event.id = "a";
  event.title = "T";
  event.start_unix_seconds = 1;
  event.end_unix_seconds = 2;
  event.attendees = {{"Jane", "j@x.org"}};
  event.location = "Room";
  cache.events.push_back(event);
  auto back = deserialize_calendar_cache(serialize_calendar_cache(cache));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, cache);
  // The fetch time is missing and has no default, so the cache is refused although its event list
  // is valid.
  EXPECT_FALSE(deserialize_calendar_cache(R"({"schema_version":1,"events":[]})").has_value());
}

}  // namespace
}  // namespace tamsu::records
