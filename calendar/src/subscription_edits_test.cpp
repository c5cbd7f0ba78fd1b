// A calendar edited after its events were fetched: the cached events show it
// as it is now, at once and through later refreshes, including one that
// was fetching while the edit was made.
#include <optional>
#include <ostream>
#include <thread>

#include "services_fixture.hpp"

namespace tamsu::calendar {
namespace {

using namespace fixture;
using records::CalendarEvent;
using records::CalendarSubscription;

// What an upcoming event shows of its calendar, by uid.
struct Shown {
  std::string uid, name, color;
  std::optional<std::string> tag;
  bool operator==(const Shown&) const = default;
  friend void PrintTo(const Shown& s, std::ostream* os) {
    *os << s.uid << "/" << s.name << "/" << s.color << "/" << s.tag.value_or("(no tag)");
  }
};

class SubscriptionEditsTest : public CalendarServicesTest {
 protected:
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    for (const CalendarEvent& e : list_upcoming_events(dir_.path(), vault_, services_, {})) {
      out.push_back({e.uid, e.subscription_name, e.subscription_color, e.subscription_tag_id});
    }
    return out;
  }

  CalendarSubscription update(const records::UpdateSubscriptionRequest& req) {
    auto updated = update_calendar_subscription(dir_.path(), vault_, services_, req);
    EXPECT_TRUE(updated.has_value()) << (updated ? "" : updated.error().text);
    return updated.value_or(CalendarSubscription{});
  }

  void refresh() {
    auto summary = fetch_calendar_feed(dir_.path(), vault_, services_);
    ASSERT_TRUE(summary.has_value()) << summary.error().text;
  }
};

TEST_F(SubscriptionEditsTest, TheCachedEventsFollowAnEditAndAFailingFeedKeepsOnlyItsOwn) {
  server_.serve("/work.ics", {.body = calendar(vevent("w", kNow + 3600, kNow + 7200, "W"))});
  server_.serve("/home.ics", {.body = calendar(vevent("h", kNow + 600, kNow + 1200, "H"))});
  server_.serve("/moved.ics", {.status = 404});
  auto work = add("Work", server_.url("/work.ics"));
  auto home = add("Home", server_.url("/home.ics"));
  refresh();
  ASSERT_EQ(shown().size(), 2u);

  // Renamed, recoloured and tied to a tag: shown so before the next
  // refresh, and kept so by one that finds the feed failing.
  update({.id = work.id, .name = "Job", .color_hex = "#000000", .tag_id = "t"});
  const std::vector<Shown> renamed = {{"h", "Home", home.color_hex, std::nullopt},
                                      {"w", "Job", "#000000", "t"}};
  EXPECT_EQ(shown(), renamed);
  server_.serve("/work.ics", {.status = 500});
  refresh();
  EXPECT_EQ(shown(), renamed);

  // Given another address, whose feed fails: the old feed's events go, and
  // do not come back with the next refresh. Switched off: its events go.
  update({.id = work.id, .url = server_.url("/moved.ics")});
  EXPECT_EQ(shown(), (std::vector<Shown>{renamed.front()}));
  refresh();
  EXPECT_EQ(shown(), (std::vector<Shown>{renamed.front()}));
  update({.id = home.id, .enabled = false});
  EXPECT_TRUE(shown().empty());
}

TEST_F(SubscriptionEditsTest, AnEditDuringARefreshWinsOverWhatTheRefreshFetched) {
  const auto slow = [](std::string uid) {
    return [uid](const http::testing::RecordedRequest&) {
      http::testing::Reply reply;
      reply.head_delay = std::chrono::milliseconds(1000);
      reply.body = calendar(vevent(uid, kNow + 3600, kNow + 7200, uid));
      return reply;
    };
  };
  server_.route("/first.ics", slow("f"));
  server_.serve("/second.ics", {.body = calendar(vevent("s", kNow + 60, kNow + 120, "S"))});
  server_.serve("/elsewhere.ics", {.body = calendar("")});
  auto first = add("First", server_.url("/first.ics"));
  auto second = add("Second", server_.url("/second.ics"));
  {
    std::jthread refreshing([&] { refresh(); });
    while (server_.requests_for("/first.ics").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // While the first feed is on its way: it moves, and the second, still
    // to be fetched, is renamed.
    update({.id = first.id, .url = server_.url("/elsewhere.ics")});
    update({.id = second.id, .name = "Renamed", .tag_id = "t"});
  }
  EXPECT_EQ(shown(), (std::vector<Shown>{{"s", "Renamed", second.color_hex, "t"}}));
}

}  // namespace
}  // namespace tamsu::calendar
