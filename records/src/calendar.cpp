/*
 * Translates calendar subscriptions, events, attendees, the event cache and the requests about
 * them between C++ structs and JSON. Each record read here has an enum of field indexes, a Field
 * table in the same order and a RecordSpec naming the record; read_record walks the input and
 * calls back with the index of the field whose value comes next. The callbacks check nothing
 * themselves, so a bad value surfaces as the error in the json::Result. Writers put keys out in a
 * fixed order, and nested records reuse the same readers and writers.
 */
#include "tamsu/records/calendar.hpp"

#include "settings_util.hpp"
#include "tamsu/json/record_text.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// Each enumerator is the index of its row in the table below and the value the reading callback
// switches on. A field must be added, moved or removed in both places, or values land in the wrong
// member. The order also gives a list its meaning, so a new field belongs at the end.
enum CalSubscriptionField : std::size_t {
  kCalSubId,
  kCalSubName,
  kCalSubUrl,
  kCalSubEnabled,
  kCalSubColor,
  kCalSubTag,
  kCalSubDismissed
};
// Rows without a Presence must be given. A Defaulted one may be missing from an object or from the
// tail of a list, and the struct then keeps its own initial value. So ["i","n","u",false] reads
// with enabled false and the rest untouched, while ["i","n"] ends before url and is refused.
constexpr Field kCalSubscriptionFields[] = {{"id"},
                                            {"name"},
                                            {"url"},
                                            {"enabled", Presence::Defaulted},
                                            {"color_hex", Presence::Defaulted},
                                            {"tag_id", Presence::Defaulted},
                                            {"dismissed_event_uids", Presence::Defaulted}};
// The name and the number of rows end up in error texts, as in "expected struct
// CalendarSubscription with 7 elements".
constexpr RecordSpec kCalSubscriptionSpec{"CalendarSubscription", kCalSubscriptionFields};

enum CalAttendeeField : std::size_t { kCalAttName, kCalAttEmail };
// Optional differs from Defaulted in the list form: {} reads as an attendee with neither value,
// but ["x"] is refused because a list must hold both.
constexpr Field kCalAttendeeFields[] = {{"display_name", Presence::Optional},
                                        {"email", Presence::Optional}};
constexpr RecordSpec kCalAttendeeSpec{"CalendarAttendee", kCalAttendeeFields};

enum CalEventField : std::size_t {
  kCalEvId,
  kCalEvUid,
  kCalEvSubId,
  kCalEvSubName,
  kCalEvSubColor,
  kCalEvSubTag,
  kCalEvTitle,
  kCalEvStart,
  kCalEvEnd,
  kCalEvAttendees,
  kCalEvLocation,
  kCalEvDescription
};
// uid, subscription_color and subscription_tag_id are Defaulted yet stand before required rows. An
// object can leave them out, but a list cannot skip a position: it needs nine values to reach
// end_unix_seconds, and only the last three can be dropped.
constexpr Field kCalEventFields[] = {{"id"},
                                     {"uid", Presence::Defaulted},
                                     {"subscription_id"},
                                     {"subscription_name"},
                                     {"subscription_color", Presence::Defaulted},
                                     {"subscription_tag_id", Presence::Defaulted},
                                     {"title"},
                                     {"start_unix_seconds"},
                                     {"end_unix_seconds"},
                                     {"attendees", Presence::Defaulted},
                                     {"location", Presence::Defaulted},
                                     {"description", Presence::Defaulted}};
constexpr RecordSpec kCalEventSpec{"CalendarEvent", kCalEventFields};

enum CalCacheField : std::size_t { kCalCacheVersion, kCalCacheFetched, kCalCacheEvents };
// The three keys are required, so a cache without its fetch time is refused instead of passing as
// one with a default time.
constexpr Field kCalCacheFields[] = {{"schema_version"}, {"fetched_at_unix_seconds"}, {"events"}};
constexpr RecordSpec kCalCacheSpec{"CalendarCache", kCalCacheFields};

enum CalAddField : std::size_t { kCalAddName, kCalAddUrl };
constexpr Field kCalAddFields[] = {{"name"}, {"url"}};
constexpr RecordSpec kCalAddSpec{"AddSubscriptionRequest", kCalAddFields};

enum CalUpdateField : std::size_t {
  kCalUpId,
  kCalUpName,
  kCalUpUrl,
  kCalUpEnabled,
  kCalUpColor,
  kCalUpTag
};
// Only id has to be sent. A setting that is left out is not assigned by the reader below and keeps
// the request's initial value.
constexpr Field kCalUpdateFields[] = {{"id"},
                                      {"name", Presence::Defaulted},
                                      {"url", Presence::Defaulted},
                                      {"enabled", Presence::Defaulted},
                                      {"color_hex", Presence::Defaulted},
                                      {"tag_id", Presence::Defaulted}};
constexpr RecordSpec kCalUpdateSpec{"UpdateSubscriptionRequest", kCalUpdateFields};

enum CalUpcomingField : std::size_t { kCalUpcomingDays };
constexpr Field kCalUpcomingFields[] = {{"days", Presence::Defaulted}};
constexpr RecordSpec kCalUpcomingSpec{"UpcomingEventsRequest", kCalUpcomingFields};

// others receives the members whose keys are not in the spec; null means that they are not
// collected. The caller decides, since it knows which form the value has.
void read_subscription_cal(Reader& r, CalendarSubscription& sub, json::JsonValue::Object* others) {
  r.read_record(
      kCalSubscriptionSpec,
      [&](std::size_t field) {
        switch (field) {
          case kCalSubId:
            sub.id = r.read_string();
            break;
          case kCalSubName:
            sub.name = r.read_string();
            break;
          case kCalSubUrl:
            sub.url = r.read_string();
            break;
          case kCalSubEnabled:
            sub.enabled = r.read_bool();
            break;
          case kCalSubColor:
            sub.color_hex = r.read_string();
            break;
          case kCalSubTag:
            sub.tag_id = read_optional_text(r);
            break;
          case kCalSubDismissed:
            r.read_list([&] { sub.dismissed_event_uids.push_back(r.read_string()); });
            break;
        }
      },
      others);
}

void read_attendee_cal(Reader& r, CalendarAttendee& attendee) {
  r.read_record(kCalAttendeeSpec, [&](std::size_t field) {
    switch (field) {
      case kCalAttName:
        attendee.display_name = read_optional_text(r);
        break;
      case kCalAttEmail:
        attendee.email = read_optional_text(r);
        break;
    }
  });
}

void read_event_cal(Reader& r, CalendarEvent& event) {
  r.read_record(kCalEventSpec, [&](std::size_t field) {
    switch (field) {
      case kCalEvId:
        event.id = r.read_string();
        break;
      case kCalEvUid:
        event.uid = r.read_string();
        break;
      case kCalEvSubId:
        event.subscription_id = r.read_string();
        break;
      case kCalEvSubName:
        event.subscription_name = r.read_string();
        break;
      case kCalEvSubColor:
        event.subscription_color = r.read_string();
        break;
      case kCalEvSubTag:
        event.subscription_tag_id = read_optional_text(r);
        break;
      case kCalEvTitle:
        event.title = r.read_string();
        break;
      // Times are signed 64-bit seconds, so -5 is valid, while a fraction such as 1.5 is an error
      // and is not rounded.
      case kCalEvStart:
        event.start_unix_seconds = r.read_i64();
        break;
      case kCalEvEnd:
        event.end_unix_seconds = r.read_i64();
        break;
      case kCalEvAttendees:
        // The new element is filled in place. Its reference is used only during this one callback,
        // so a later append that moves the vector's storage does no harm.
        r.read_list([&] { read_attendee_cal(r, event.attendees.emplace_back()); });
        break;
      case kCalEvLocation:
        event.location = read_optional_text(r);
        break;
      case kCalEvDescription:
        event.description = read_optional_text(r);
        break;
    }
  });
}

void read_events_cal(Reader& r, std::vector<CalendarEvent>& events) {
  r.read_list([&] { read_event_cal(r, events.emplace_back()); });
}

// A member with no value is written as null, so both keys are present in the output.
void write_attendee_cal(Writer& w, const CalendarAttendee& attendee) {
  w.begin_object();
  w.member("display_name", attendee.display_name);
  w.member("email", attendee.email);
  w.end_object();
}

void write_cache_cal(Writer& w, const CalendarCache& cache) {
  w.begin_object();
  w.member("schema_version", cache.schema_version);
  w.member("fetched_at_unix_seconds", cache.fetched_at_unix_seconds);
  w.key("events");
  // write_calendar_event is defined further down, outside this unnamed namespace, so this use
  // relies on its declaration in the header.
  w.write_list(cache.events, write_calendar_event);
  w.end_object();
}

void write_summary_cal(Writer& w, const CalendarRefreshSummary& summary) {
  w.begin_object();
  w.member("subscriptions_scanned", summary.subscriptions_scanned);
  w.member("events_loaded", summary.events_loaded);
  w.key("errors");
  w.write_list(summary.errors, [](Writer& out, const std::string& line) { out.write(line); });
  w.end_object();
}

}  // namespace

// Keeps unknown object members in other_members, from where write_calendar_subscription puts them
// back. Without this, reading and saving a subscription would lose members this program does not
// know, such as "zz":[1].
json::Result<CalendarSubscription> read_calendar_subscription(const json::JsonValue& value) {
  // Only the object form can carry members of a newer program.
  const bool object = value.as_object() != nullptr;
  return json::read_value_record<CalendarSubscription>(
      value, [&](Reader& r, CalendarSubscription& sub) {
        read_subscription_cal(r, sub, object ? &sub.other_members : nullptr);
      });
}

// All or nothing: the first entry that fails ends the loop, and its error is returned in place of
// the entries read before it. An empty span gives an empty vector.
json::Result<std::vector<CalendarSubscription>> read_calendar_subscriptions(
    std::span<const json::JsonValue> values) {
  std::vector<CalendarSubscription> subs;
  subs.reserve(values.size());
  for (const json::JsonValue& value : values) {
    auto sub = read_calendar_subscription(value);
    if (!sub) return std::unexpected(std::move(sub.error()));
    subs.push_back(std::move(*sub));
  }
  return subs;
}

void write_calendar_subscription(Writer& w, const CalendarSubscription& sub) {
  w.begin_object();
  w.member("id", sub.id);
  w.member("name", sub.name);
  w.member("url", sub.url);
  w.member("enabled", sub.enabled);
  w.member("color_hex", sub.color_hex);
  w.member("tag_id", sub.tag_id);
  w.key("dismissed_event_uids");
  w.write_list(sub.dismissed_event_uids,
               [](Writer& out, const std::string& uid) { out.write(uid); });
  // These come last, so an unknown member that stood first in the input moves to the end. Reading
  // collects only keys outside the spec, which keeps a known key from being written twice.
  w.write_other_members(sub.other_members);
  w.end_object();
}

std::string serialize_calendar_subscription(const CalendarSubscription& sub) {
  return json::write_json_text(sub, write_calendar_subscription, json::Layout::Compact);
}

// Goes through the compact text and parses it again, so the value has exactly the members the
// writer puts out and no second mapping has to be kept in step.
json::Result<json::JsonValue> calendar_subscription_value(const CalendarSubscription& sub) {
  return json::parse_json(serialize_calendar_subscription(sub));
}

// Writes all twelve keys for an event, with null for an absent location, description or
// subscription tag, and an empty list when there are no attendees.
void write_calendar_event(Writer& w, const CalendarEvent& event) {
  w.begin_object();
  w.member("id", event.id);
  w.member("uid", event.uid);
  w.member("subscription_id", event.subscription_id);
  w.member("subscription_name", event.subscription_name);
  w.member("subscription_color", event.subscription_color);
  w.member("subscription_tag_id", event.subscription_tag_id);
  w.member("title", event.title);
  w.member("start_unix_seconds", event.start_unix_seconds);
  w.member("end_unix_seconds", event.end_unix_seconds);
  w.key("attendees");
  w.write_list(event.attendees, write_attendee_cal);
  w.member("location", event.location);
  w.member("description", event.description);
  w.end_object();
}

std::string serialize_calendar_event(const CalendarEvent& event) {
  return json::write_json_text(event, write_calendar_event, json::Layout::Compact);
}

json::Result<std::vector<CalendarEvent>> deserialize_calendar_events(std::string_view bytes) {
  return json::read_json_record<std::vector<CalendarEvent>>(bytes, read_events_cal);
}

json::Result<std::vector<CalendarAttendee>> deserialize_calendar_attendees(std::string_view bytes) {
  return json::read_json_record<std::vector<CalendarAttendee>>(
      bytes, [](Reader& r, std::vector<CalendarAttendee>& attendees) {
        r.read_list([&] { read_attendee_cal(r, attendees.emplace_back()); });
      });
}

std::string serialize_calendar_cache(const CalendarCache& cache) {
  return json::write_json_text(cache, write_cache_cal, json::Layout::Compact);
}

// schema_version is read and stored but not compared with a known version here, so a different
// number does not by itself refuse the cache.
json::Result<CalendarCache> deserialize_calendar_cache(std::string_view bytes) {
  return json::read_json_record<CalendarCache>(bytes, [](Reader& r, CalendarCache& cache) {
    r.read_record(kCalCacheSpec, [&](std::size_t field) {
      switch (field) {
        case kCalCacheVersion:
          cache.schema_version = r.read_u32();
          break;
        case kCalCacheFetched:
          cache.fetched_at_unix_seconds = r.read_i64();
          break;
        case kCalCacheEvents:
          read_events_cal(r, cache.events);
          break;
      }
    });
  });
}

std::string serialize_calendar_refresh_summary(const CalendarRefreshSummary& summary) {
  return json::write_json_text(summary, write_summary_cal, json::Layout::Compact);
}

json::Result<AddSubscriptionRequest> read_add_subscription_request(const json::JsonValue& value) {
  return json::read_value_record<AddSubscriptionRequest>(
      value, [](Reader& r, AddSubscriptionRequest& req) {
        r.read_record(kCalAddSpec, [&](std::size_t field) {
          if (field == kCalAddName) req.name = r.read_string();
          if (field == kCalAddUrl) req.url = r.read_string();
        });
      });
}

// Unlike in the stored subscription, null is accepted here for name, url and color_hex, because
// they go through the optional text reader.
json::Result<UpdateSubscriptionRequest> read_update_subscription_request(
    const json::JsonValue& value) {
  return json::read_value_record<UpdateSubscriptionRequest>(
      value, [](Reader& r, UpdateSubscriptionRequest& req) {
        r.read_record(kCalUpdateSpec, [&](std::size_t field) {
          switch (field) {
            case kCalUpId:
              req.id = r.read_string();
              break;
            case kCalUpName:
              req.name = read_optional_text(r);
              break;
            case kCalUpUrl:
              req.url = read_optional_text(r);
              break;
            case kCalUpEnabled:
              req.enabled = read_optional_bool(r);
              break;
            case kCalUpColor:
              req.color_hex = read_optional_text(r);
              break;
            case kCalUpTag:
              req.tag_id = read_optional_text(r);
              break;
          }
        });
      });
}

json::Result<UpcomingEventsRequest> read_upcoming_events_request(const json::JsonValue& value) {
  return json::read_value_record<UpcomingEventsRequest>(
      value, [](Reader& r, UpcomingEventsRequest& req) {
        r.read_record(kCalUpcomingSpec, [&](std::size_t field) {
          // The inner reader runs only when a value is given; null leaves days empty, and a
          // missing key does not get here.
          if (field == kCalUpcomingDays) req.days = r.read_optional([&] { return r.read_u32(); });
        });
      });
}

}  // namespace tamsu::records
