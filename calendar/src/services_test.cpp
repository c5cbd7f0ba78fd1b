/*
 * Runs the calendar services end to end against a real vault directory, with feeds served by local
 * test servers. Most tests follow one path: add a subscription, let fetch_calendar_feed read the
 * feeds and save their events in the sealed cache, then check that cache through
 * load_calendar_cache or list_upcoming_events. The later tests disturb the path with concurrent
 * calls, injected write faults, a closed vault, a file changed behind the services' back and
 * passphrase changes. The vault must be open for a refresh or a listing to give events, and a
 * CalendarServices object may answer from a copy it has already opened, so tests that mean to
 * check the file itself use a fresh one.
 */
#include "tamsu/calendar/services.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services_fixture.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::calendar {
namespace {

using namespace fixture;
using records::CalendarEvent;
using records::CalendarSubscription;

TEST_F(CalendarServicesTest, AddAndUpdateCheckAddressesAndNames) {
  auto work = add(" Work ", " webcal://cal.example/a.ics ");
  EXPECT_EQ(work.name, "Work");
  EXPECT_EQ(work.url, "https://cal.example/a.ics");
  EXPECT_EQ(work.color_hex, "#5BA3D0");
  EXPECT_EQ(work.id.size(), 36u);
  EXPECT_EQ(add("Caps", "WEBCAL://cal.example/b.ics").url, "https://cal.example/b.ics");
  EXPECT_EQ(add("Query", "https://x.example/f?src=webcal://y").url,
            "https://x.example/f?src=webcal://y");
  EXPECT_EQ(add("Local", "http://127.0.0.1:8080/a.ics").url, "http://127.0.0.1:8080/a.ics");

  struct Refused {
    std::string name, url, message;
  };
  // Each entry is refused with a Config error and its exact message. The last one has both a blank
  // name and a bad address, and the name is what gets reported, so the name check has to come
  // first.
  const Refused refused[] = {
      {"Plain", "http://example.com/a.ics", "url must start with https:// (or webcal://)"},
      // This machine's name as the user part of a remote address.
      {"Posing", "http://localhost:80@example.com/a.ics",
       "url must start with https:// (or webcal://)"},
      {"Posing6", "http://[::1]@example.com/a.ics", "url must start with https:// (or webcal://)"},
      // Plain http goes to this machine only: by its name, 127.0.0.1 or
      // [::1], no other loopback spelling.
      {"Other", "http://127.0.0.2/a.ics", "url must start with https:// (or webcal://)"},
      {"Mapped", "http://[::ffff:127.0.0.1]/a.ics", "url must start with https:// (or webcal://)"},
      {"Ftp", "ftp://x", "url must start with https:// (or webcal://)"},
      {"  ", "ftp://x", "name is required"},
  };
  for (const Refused& r : refused) {
    auto added = add_calendar_subscription(dir_.path(), vault_, {r.name, r.url});
    // Stops here on an unexpected success, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(added.has_value()) << r.url;
    EXPECT_EQ(added.error(), (CalendarError{CalendarErrorKind::Config, r.message}));
  }
  // Only the four accepted subscriptions are stored; the refused ones left nothing behind.
  EXPECT_EQ(subs().size(), 4u);
  add("e", "https://e.example/");
  add("f", "https://f.example/");
  // This is the seventh subscription, after Work, Caps, Query, Local, e and f, and it gets the
  // colour of the first again.
  EXPECT_EQ(add("g", "https://g.example/").color_hex, "#5BA3D0");
  // A user and password before the @ do not hide the host: here the host after the @ is localhost,
  // so plain http is accepted. In the "Posing" entry above, localhost stands before the @ and the
  // host is a remote one.
  EXPECT_EQ(add("Named", "http://me:pw@localhost:8080/a.ics").url,
            "http://me:pw@localhost:8080/a.ics");

  // A blank name or an empty url in an update means "leave it as it is", not "clear it", and the
  // update still succeeds.
  records::UpdateSubscriptionRequest blank{.id = work.id, .name = "  ", .url = ""};
  auto same = update_calendar_subscription(dir_.path(), vault_, services_, blank);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->name, "Work");
  EXPECT_EQ(same->url, work.url);
  // The tag has three cases: a value sets it, an absent tag_id keeps what was there, and an empty
  // string clears it to nullopt. The absent case is checked while the tag is "t", since on an
  // untagged subscription keeping and clearing would look the same.
  auto tagged =
      update_calendar_subscription(dir_.path(), vault_, services_, {.id = work.id, .tag_id = "t"});
  EXPECT_EQ(tagged->tag_id, "t");
  auto kept = update_calendar_subscription(dir_.path(), vault_, services_, {.id = work.id});
  EXPECT_EQ(kept->tag_id, "t");
  auto cleared =
      update_calendar_subscription(dir_.path(), vault_, services_, {.id = work.id, .tag_id = ""});
  EXPECT_EQ(cleared->tag_id, std::nullopt);
  // An update checks the address by the same rule as an add, and a refused update leaves the
  // stored address untouched.
  auto plain = update_calendar_subscription(dir_.path(), vault_, services_,
                                            {.id = work.id, .url = "http://example.com/a.ics"});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(subs().front().url, work.url);

  // After closing and unlocking, the list comes from what was saved, so this shows that the
  // updates reached the vault and not just the state in memory. The record must equal the one the
  // last successful update returned.
  relock();
  EXPECT_EQ(subs().front(), *cleared);
  ASSERT_TRUE(delete_calendar_subscription(dir_.path(), vault_, services_, work.id).has_value());
  // Deleting an id that is gone is an error that names the id, not a silent success.
  auto again = delete_calendar_subscription(dir_.path(), vault_, services_, work.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "no calendar subscription " + work.id);
}

TEST_F(CalendarServicesTest, DismissalsAreBoundedAndADamagedListFailsOnlyTheCalendar) {
  auto work = add("Work", "https://cal.example/a.ics");
  // Dismisses u0 to u1000, one more than the 1000 that are kept, so the oldest, u0, drops out and
  // u1 becomes the first.
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(
        dismiss_calendar_event(dir_.path(), vault_, services_, work.id, fmt::format("u{}", i))
            .has_value());
  }
  // A repeated dismissal succeeds but changes nothing. If u500 were added again, the last entry
  // would be u500 rather than u1000, and u1 would have been pushed out.
  ASSERT_TRUE(dismiss_calendar_event(dir_.path(), vault_, services_, work.id, "u500").has_value());
  auto uids = subs().front().dismissed_event_uids;
  ASSERT_EQ(uids.size(), 1000u);
  EXPECT_EQ(uids.front(), "u1");
  EXPECT_EQ(uids.back(), "u1000");

  // Puts a list, ["x"], where a subscription record belongs, going past the calendar functions
  // that would not write such an entry.
  ASSERT_TRUE(vault::update_vault_keys(dir_.path(), vault_, [](records::DecryptedKeys& keys) {
                keys.calendar_subscriptions.push_back(json::JsonValue(json::JsonValue::List{"x"}));
                return std::expected<void, vault::VaultError>{};
              }).has_value());
  // The unlock inside relock() must still succeed with the damaged entry in place. Only listing
  // the calendar subscriptions then fails, with a Config error whose text starts with the name of
  // the damaged part.
  relock();
  auto listed = list_calendar_subscriptions(vault_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, CalendarErrorKind::Config);
  EXPECT_TRUE(listed.error().text.starts_with("calendar subscriptions: ")) << listed.error().text;
}

TEST_F(CalendarServicesTest, RefreshReportsEachFeedAndKeepsWhatFailedFeedsHad) {
  // The four events are out of time order on purpose and straddle the 30-day limit, which counts
  // from an event's end. "Old" ended 31 days ago and is dropped; "Recent" ended 29 days ago and
  // stays, though it began 30 days ago. That leaves three events.
  server_.serve("/good.ics?token=sekrit",
                {.body = calendar(vevent("g2", kNow + 2 * kDay, kNow + 2 * kDay + 3600, "Later") +
                                  vevent("g1", kNow + 3600, kNow + 7200, "Soon") +
                                  vevent("old31", kNow - 32 * kDay, kNow - 31 * kDay, "Old") +
                                  vevent("old29", kNow - 30 * kDay, kNow - 29 * kDay, "Recent"))});
  server_.serve("/broken.ics", {.status = 404});
  server_.serve("/login.ics", {.body = "<html>login</html>"});
  server_.serve("/empty.ics", {.body = ""});
  server_.serve("/nothing.ics", {.body = calendar("")});
  auto good = add("Good", server_.url("/good.ics?token=sekrit"));
  add("Broken", server_.url("/broken.ics"));
  add("Login", server_.url("/login.ics"));
  add("Empty", server_.url("/empty.ics"));

  // Three of the four feeds fail, yet the refresh as a whole succeeds: a feed's failure is a line
  // in errors, in the order the subscriptions were added, and does not stop the others. The failed
  // feeds still count as scanned.
  auto summary = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(summary.has_value()) << summary.error().text;
  EXPECT_EQ(summary->subscriptions_scanned, 4u);
  EXPECT_EQ(summary->events_loaded, 3u);
  const std::vector<std::string> expected_errors = {
      "Broken: HTTP 404",
      "Login: response wasn't an ICS feed (18 bytes, no VCALENDAR) — check the URL is a "
      "*published* ICS link, not an auth-gated one",
      "Empty: empty response — the publish URL may be disabled by your calendar provider / org "
      "policy, or the link is wrong"};
  EXPECT_EQ(summary->errors, expected_errors);
  auto cache = load_calendar_cache(dir_.path(), vault_, services_);
  ASSERT_TRUE(cache.has_value());
  std::vector<std::string> titles;
  for (const CalendarEvent& e : cache->events) titles.push_back(e.title);
  // The cache is ordered by start time, not by the order in the feed, where "Later" came first.
  EXPECT_EQ(titles, (std::vector<std::string>{"Recent", "Soon", "Later"}));
  ASSERT_FALSE(server_.requests_for("/good.ics").empty());
  EXPECT_EQ(server_.requests_for("/good.ics").front().user_agent, kCalendarUserAgent);

  // The next time the feed fails, or grows past the bound, its events stay.
  server_.serve("/good.ics?token=sekrit", {.status = 500});
  auto failed = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->events_loaded, 3u);
  // "Good" was added first, so its error is the first line; the other three feeds fail again
  // behind it.
  EXPECT_EQ(failed->errors.front(), "Good: HTTP 500");
  // 21u << 20 is 22020096 bytes, just over the limit of 20971520 (20 << 20). The body is no
  // calendar either, but the size is what gets reported.
  server_.serve("/good.ics?token=sekrit", {.body = std::string(21u << 20, 'x')});
  auto large = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->errors.front(), "Good: reply larger than 20971520 bytes");
  EXPECT_EQ(large->events_loaded, 3u);

  // Off https by a redirect: refused, told by origin only.
  http::testing::TestServer plain({.tls = false});
  plain.serve("/f.ics", {.body = calendar(vevent("p", kNow, kNow + 60, "P"))});
  // The https feed now points to a plain http server. That server would answer with a valid
  // calendar, so the empty request list below shows that the redirect was never followed.
  server_.serve("/good.ics?token=sekrit", {.redirect_to = plain.url("/f.ics?token=sekrit")});
  auto redirected = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(redirected.has_value());
  EXPECT_TRUE(redirected->errors.front().starts_with("Good: ")) << redirected->errors.front();
  EXPECT_TRUE(plain.requests().empty());
  // The token is in both the subscribed address and the redirect target, and neither may show up
  // in an error line.
  for (const auto& line : redirected->errors) {
    EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
  }

  // A feed without an event, and disabled feeds.
  server_.serve("/good.ics?token=sekrit", {.body = calendar("")});
  auto nothing = fetch_calendar_feed(dir_.path(), vault_, services_);
  EXPECT_EQ(nothing->errors.front(), "Good: feed parsed but contained no events");
  // With each subscription disabled, a refresh scans nothing and gives a default summary without
  // errors. It also empties the cache: keeping old events is for feeds that fail, not for disabled
  // ones.
  for (const auto& sub : subs()) {
    ASSERT_TRUE(update_calendar_subscription(dir_.path(), vault_, services_,
                                             {.id = sub.id, .enabled = false})
                    .has_value());
  }
  auto none = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, records::CalendarRefreshSummary{});
  EXPECT_TRUE(load_calendar_cache(dir_.path(), vault_, services_)->events.empty());
  (void)good;
}

// What a failing feed keeps is what a refresh keeps: an event that ended
// more than 30 days before this refresh goes, though the feed that gave it
// could not be read again.
TEST_F(CalendarServicesTest, AFailingFeedKeepsOnlyEventsARefreshWouldKeep) {
  // "Ended" finished 29 days before the clock's time, so the first refresh keeps it and the cache
  // holds two events.
  server_.serve("/f.ics",
                {.body = calendar(vevent("ended", kNow - 30 * kDay, kNow - 29 * kDay, "Ended") +
                                  vevent("soon", kNow + 3600, kNow + 7200, "Soon"))});
  add("F", server_.url("/f.ics"));
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  ASSERT_EQ(load_calendar_cache(dir_.path(), vault_, services_)->events.size(), 2u);

  server_.serve("/f.ics", {.status = 503});
  // services_ holds a pointer to this clock, so the advance reaches it at once. "Ended" is now 31
  // days past its end and over the limit, while "Soon" ended less than two days ago and stays.
  clock_.advance(std::chrono::days(2));
  auto failed = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(failed.has_value()) << failed.error().text;
  EXPECT_EQ(failed->errors, std::vector<std::string>{"F: HTTP 503"});
  EXPECT_EQ(failed->events_loaded, 1u);
  auto cache = load_calendar_cache(dir_.path(), vault_, services_);
  ASSERT_TRUE(cache.has_value());
  ASSERT_EQ(cache->events.size(), 1u);
  EXPECT_EQ(cache->events.front().uid, "soon");
}

// A feed served in a legacy encoding (Latin-1 here) or cut inside a
// character: its bytes that are not UTF-8 are shown as U+FFFD, and the
// cache it is saved in still reads once the vault opens again, with every
// feed's events.
TEST_F(CalendarServicesTest, TextThatIsNotUtf8KeepsTheCacheReadable) {
  // Three kinds of bad bytes are served: \xE9 alone, \xC3 without its second byte, and the first
  // three bytes of a four-byte character. The \xC3 stands right before a line end, which must not
  // be swallowed with it, or DESCRIPTION would no longer start a line of its own.
  server_.serve("/latin.ics",
                {.body = calendar(vevent("r\xE9", kNow + 3600, kNow + 7200, "R\xE9union") +
                                  "BEGIN:VEVENT\nUID:cut\nDTSTART:" + ics_stamp(kNow + 60) +
                                  "\nLOCATION:Caf\xC3\nDESCRIPTION:\xF0\x9F\x98\nEND:VEVENT\n")});
  server_.serve("/good.ics", {.body = calendar(vevent("g", kNow + 120, kNow + 180, "Good"))});
  add("Latin", server_.url("/latin.ics"));
  add("Good", server_.url("/good.ics"));
  auto summary = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(summary.has_value()) << summary.error().text;
  EXPECT_EQ(summary->events_loaded, 3u);
  relock();
  auto cache = load_calendar_cache(dir_.path(), vault_, services_);
  ASSERT_TRUE(cache.has_value());
  std::vector<std::vector<std::string>> texts;
  for (const CalendarEvent& e : cache->events) {
    texts.push_back({e.uid, e.title, e.location.value_or("-"), e.description.value_or("-")});
  }
  // A character cut after three bytes gives one U+FFFD, not three. The event without a SUMMARY
  // gets "(no title)", and its missing DTEND does not keep it out. The rows are in start order
  // (60, 120 and 3600 seconds from now), so the two feeds are mixed.
  EXPECT_EQ(texts,
            (std::vector<std::vector<std::string>>{{"cut", "(no title)", "Caf\uFFFD", "\uFFFD"},
                                                   {"g", "Good", "-", "-"},
                                                   {"r\uFFFD", "R\uFFFDunion", "-", "-"}}));
  EXPECT_EQ(list_upcoming_events(dir_.path(), vault_, services_, {}).size(), 3u);
}

// A feed whose connection closed before its end (inside an event, between
// two, or inside its last line) fails the feed's refresh and keeps the
// events it had, rather than losing those the cut took away.
// A feed on this machine is fetched from it, never through a proxy from
// the environment: the proxy would see the address with its secret, and
// could not reach this machine's server anyway.
TEST_F(CalendarServicesTest, AFeedOnThisMachineBypassesProxies) {
  http::testing::TestServer plain({.tls = false});
  // Serves nothing; it is here to record any request that a client sends to the proxy address.
  http::testing::TestServer proxy({.tls = false});
  const std::string feed = calendar(vevent("l", kNow + 3600, kNow + 7200, "Local"));
  plain.serve("/f.ics?token=sekrit", {.body = feed});
  server_.serve("/s.ics", {.body = feed});
  const std::string proxy_url = proxy.origin();
  // These settings must be in place before the fetch and stay until it is done, so they live to
  // the end of the test.
  tamsu::testing::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  tamsu::testing::ScopedEnv https_proxy("https_proxy", proxy_url.c_str());
  tamsu::testing::ScopedEnv upper_https_proxy("HTTPS_PROXY", proxy_url.c_str());
  // The exemption lists get no value, so that one set on the machine running the test cannot be
  // what keeps the requests away from the proxy.
  tamsu::testing::ScopedEnv no_proxy("no_proxy", nullptr);
  tamsu::testing::ScopedEnv upper_no_proxy("NO_PROXY", nullptr);
  std::string by_name = plain.url("/f.ics?token=sekrit");
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  add("Plain", plain.url("/f.ics?token=sekrit"));
  add("By name", by_name);
  add("Sealed", server_.url("/s.ics"));

  auto summary = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(summary.has_value()) << summary.error().text;
  EXPECT_EQ(summary->errors, std::vector<std::string>{});
  // The same event, with the same uid, comes from three subscriptions and counts three times:
  // events are not merged across feeds.
  EXPECT_EQ(summary->events_loaded, 3u);
  // Both plain subscriptions, the numeric one and the one by name, reached the server directly,
  // and the https one reached the other.
  EXPECT_EQ(plain.requests_for("/f.ics").size(), 2u);
  EXPECT_EQ(server_.requests_for("/s.ics").size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(CalendarServicesTest, AFeedCutShortFailsAndKeepsWhatItHad) {
  const std::string whole = calendar(vevent("a", kNow + 3600, kNow + 7200, "A") +
                                     vevent("b", kNow + 7200, kNow + 9000, "B"));
  // The reply is framed by the connection's close (no length, not chunked),
  // so a body cut short reaches the client as a whole reply.
  std::string body = whole;
  // Guards body, which the test changes between refreshes while the route handler reads it for its
  // reply.
  std::mutex body_mutex;
  const auto set_body = [&](std::string text) {
    std::lock_guard lock(body_mutex);
    body = std::move(text);
  };
  // The handler refers to locals of this test, while server_ outlives them, so the feed may be
  // fetched only while the test body runs.
  server_.route("/f.ics", [&](const http::testing::RecordedRequest&) {
    std::lock_guard lock(body_mutex);
    http::testing::Reply reply;
    reply.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n\r\n" + body;
    return reply;
  });
  add("Cut", server_.url("/f.ics"));
  // An unreadable cache gives an empty list, so the comparison fails with both lists printed
  // instead of reading a result that is not there.
  const auto titles = [&] {
    std::vector<std::string> out;
    const auto cache = load_calendar_cache(dir_.path(), vault_, services_);
    if (!cache) return out;
    for (const CalendarEvent& e : cache->events) out.push_back(e.title);
    return out;
  };
  auto first = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  // The text after << is evaluated only when the check fails, that is when errors has an entry, so
  // front() is not called on an empty vector.
  EXPECT_TRUE(first->errors.empty()) << first->errors.front();
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B"}));

  // The three cuts end the body right after the "UID" of the second event, after both events but
  // before the closing line, and at "END:VCALE". In the last two both events are complete, so only
  // the missing END:VCALENDAR tells that the feed was cut.
  for (const std::size_t length :
       {whole.find("UID:b") + 3, whole.find("END:VCALENDAR"), whole.size() - 5}) {
    set_body(whole.substr(0, length));
    auto summary = fetch_calendar_feed(dir_.path(), vault_, services_);
    ASSERT_TRUE(summary.has_value()) << summary.error().text;
    EXPECT_EQ(summary->errors,
              std::vector<std::string>{fmt::format(
                  "Cut: feed was cut short ({} bytes, no END:VCALENDAR) — try refreshing again",
                  length)});
    // Event B stays although the first cut removed it from the reply: a feed that fails keeps its
    // cached events as a whole and is not merged with the part that arrived.
    EXPECT_EQ(summary->events_loaded, 2u) << length;
    EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B"})) << length;
  }
  // Whole again, though without its last line end.
  set_body(whole.substr(0, whole.size() - 1));
  auto again = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->errors.empty()) << again->errors.front();
}

TEST_F(CalendarServicesTest, DismissAndDeleteDuringASlowFeedSurviveIt) {
  server_.route("/slow.ics", [](const http::testing::RecordedRequest&) {
    http::testing::Reply reply;
    // Holds back the reply for 1.5 seconds, which leaves time for the dismissal and the deletion
    // below while the refresh is still waiting.
    reply.head_delay = std::chrono::milliseconds(1500);
    reply.body = calendar(vevent("a", kNow + 3600, kNow + 7200, "A") +
                          vevent("b", kNow + 7200, kNow + 9000, "B"));
    return reply;
  });
  server_.serve("/other.ics", {.body = calendar(vevent("c", kNow + 60, kNow + 120, "C"))});
  auto slow = add("Slow", server_.url("/slow.ics"));
  auto other = add("Other", server_.url("/other.ics"));
  // Declared outside the block, so that it outlives the thread that writes it.
  std::optional<CalendarResult<records::CalendarRefreshSummary>> result;
  {
    std::jthread refresh([&] { result = fetch_calendar_feed(dir_.path(), vault_, services_); });
    // Once the server has recorded the request, the refresh is known to be under way, so the
    // changes below fall in the middle of it and not before it.
    while (server_.requests_for("/slow.ics").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(dismiss_calendar_event(dir_.path(), vault_, services_, slow.id, "a").has_value());
    ASSERT_TRUE(delete_calendar_subscription(dir_.path(), vault_, services_, other.id).has_value());
  }
  // The jthread joined at the end of the block above, so reading result here cannot race with the
  // refresh.
  ASSERT_TRUE(result && result->has_value());
  auto cache = load_calendar_cache(dir_.path(), vault_, services_);
  ASSERT_TRUE(cache.has_value());
  // Only "b" is left: "a" was dismissed and the feed that gives "c" was deleted during the
  // refresh. A refresh that saved by the subscriptions as they were when it began would bring both
  // back.
  ASSERT_EQ(cache->events.size(), 1u);
  EXPECT_EQ(cache->events.front().uid, "b");
}

TEST_F(CalendarServicesTest, UpcomingSpansAndTheCacheUnderFaultsAndLocks) {
  // The events sit on both sides of the limits that the listing uses: ended 23 and 25 hours ago,
  // and starting in 1, 7 and 59 days.
  server_.serve("/f.ics",
                {.body = calendar(vevent("ended23", kNow - 25 * 3600, kNow - 23 * 3600, "e23") +
                                  vevent("ended25", kNow - 26 * 3600, kNow - 25 * 3600, "e25") +
                                  vevent("day", kNow + kDay, kNow + kDay + 60, "day") +
                                  vevent("week", kNow + 7 * kDay, kNow + 7 * kDay + 60, "week") +
                                  vevent("far", kNow + 59 * kDay, kNow + 59 * kDay + 60, "far"))});
  add("F", server_.url("/f.ics"));
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  const auto titles = [&](std::optional<std::uint32_t> days) {
    std::vector<std::string> out;
    for (const auto& e : list_upcoming_events(dir_.path(), vault_, services_, {days})) {
      out.push_back(e.title);
    }
    return out;
  };
  // Without a number of days the span reaches the event seven days ahead but not the one at 59. An
  // event that ended 23 hours ago is still listed, one that ended 25 hours ago is not.
  EXPECT_EQ(titles(std::nullopt), (std::vector<std::string>{"e23", "day", "week"}));
  // Zero does not give an empty span: the event exactly one day ahead is still listed.
  EXPECT_EQ(titles(0), (std::vector<std::string>{"e23", "day"}));
  EXPECT_EQ(titles(90), (std::vector<std::string>{"e23", "day", "week", "far"}));

  {
    // Makes the first write under the calendar directory fail. Unlike a failing feed, a cache that
    // cannot be saved fails the whole refresh, with an Io error.
    syncsafe::testing::WriteFaults faults(dir_.path() / "calendar", 1);
    auto failed = fetch_calendar_feed(dir_.path(), vault_, services_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CalendarErrorKind::Io);
    EXPECT_TRUE(failed.error().text.starts_with("write calendar cache: ")) << failed.error().text;
  }
  // The failed save left the earlier cache usable, so the same three events are still listed.
  EXPECT_EQ(titles(std::nullopt).size(), 3u);
  {
    // The cache is the one copy of what an unreachable feed had: its
    // rename is flushed to the disk, and a disk that cannot is told.
    syncsafe::testing::FlushFaults disk(dir_.path() / "calendar", {"events.json"}, 1);
    auto unflushed = fetch_calendar_feed(dir_.path(), vault_, services_);
    ASSERT_FALSE(unflushed.has_value());
    EXPECT_NE(unflushed.error().text.find("injected flush fault"), std::string::npos)
        << unflushed.error().text;
    // Confirms that the error came from the injected fault, and that it was met once.
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  EXPECT_EQ(titles(std::nullopt).size(), 3u);

  {
    auto lifecycle = vault_.lock_lifecycle();
    vault::close_vault(lifecycle, vault_);
  }
  // services_ has listed these events before, but with the vault closed it must not hand them out
  // from memory. A listing is then just empty, while a refresh reports Locked.
  EXPECT_TRUE(titles(std::nullopt).empty());
  auto locked = fetch_calendar_feed(dir_.path(), vault_, services_);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, CalendarErrorKind::Locked);
  {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir_.path(), vault_, kPassphrase).has_value());
  }
  EXPECT_EQ(titles(std::nullopt).size(), 3u);
}

TEST_F(CalendarServicesTest, TheOpenedCacheServesUntilTheFileOrTheVaultChanges) {
  server_.serve("/f.ics", {.body = calendar(vevent("a", kNow + 60, kNow + 120, "A"))});
  add("F", server_.url("/f.ics"));
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  const auto path = dir_.path() / kCalendarCacheFile;
  // The cache may be read and written by its owner and by nobody else. The mask with perms::all
  // leaves just the rwx bits in the comparison.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // This first listing opens the file and leaves the copy that the steps below rely on.
  ASSERT_EQ(list_upcoming_events(dir_.path(), vault_, services_, {}).size(), 1u);

  // The same bytes' worth of garbage in place, its time put back: the opened
  // copy still serves, so no call opened the file again.
  struct stat before {};
  // Taken before the overwrite, since both the size to fill and the times to put back come from
  // it.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // Opening with in and out together does not truncate, so the garbage goes over the old bytes
    // in the same file, and a rename or a new size cannot give the change away.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(static_cast<std::size_t>(before.st_size), 'x').data(), before.st_size);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // utimensat can set the access and modification times but not the inode's change time, which
  // moves on with this call. The listings below therefore pass only while the check for a changed
  // file does not rest on that time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(list_upcoming_events(dir_.path(), vault_, services_, {}).size(), 1u);
  }
  // A rewrite by someone else is read again, and a damaged file is no cache.
  const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
  // Now the modification time differs by at least a few seconds, so the file is read again. It
  // still holds garbage, and the listing comes back empty rather than failing.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_TRUE(list_upcoming_events(dir_.path(), vault_, services_, {}).empty());
}

// A passphrase change seals the cache again with the key set, so the
// events still open under the new passphrase; a crash after the change's
// marker is finished by the next roll-forward.
TEST_F(CalendarServicesTest, APassphraseChangeSealsTheCacheAgain) {
  constexpr std::string_view kNewPassphrase = "Calendar-9-lantern-Quiet-heron-42";
  server_.serve("/f.ics", {.body = calendar(vevent("a", kNow + 60, kNow + 120, "A"))});
  add("F", server_.url("/f.ics"));
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  const auto path = dir_.path() / kCalendarCacheFile;
  const std::string before = read_file(path);

  vault::ModeContext context;
  context.profile_dir = dir_.path();
  // The callback returns the files that are to change along with the vault's own. The passphrase
  // change puts them in place, so the cache and the key set switch together.
  context.reseal_other_files = [&](std::string_view from, std::string_view to) {
    return reseal_calendar_cache(dir_.path(), from, to);
  };
  auto changed = vault::change_vault_passphrase(context, vault_, kPassphrase, kNewPassphrase);
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  EXPECT_NE(read_file(path), before);
  // The same services object goes on listing the event after the change, without the vault being
  // closed in between.
  EXPECT_EQ(list_upcoming_events(dir_.path(), vault_, services_, {}).size(), 1u);
  {
    auto lifecycle = vault_.lock_lifecycle();
    vault::close_vault(lifecycle, vault_);
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir_.path(), vault_, kNewPassphrase).has_value());
  }
  EXPECT_EQ(list_upcoming_events(dir_.path(), vault_, services_, {}).size(), 1u);

  // Staged and marked, then cut short: the roll-forward puts it in place.
  auto staged = reseal_calendar_cache(dir_.path(), kNewPassphrase, kPassphrase);
  ASSERT_TRUE(staged.has_value());
  ASSERT_EQ(staged->size(), 1u);
  // The staged file is written before the marker. Each temporary stream is closed at the end of
  // its statement, so the bytes are complete when the marker names the file to be replaced.
  std::ofstream(dir_.path() / "calendar" / "events.json.next", std::ios::binary)
      .write(reinterpret_cast<const char*>(staged->at(0).bytes->data()),
             static_cast<std::streamsize>(staged->at(0).bytes->size()));
  std::ofstream(dir_.path() / vault::kCommitMarkerName) << "replace calendar/events.json\n";
  vault::finish_interrupted_change(dir_.path());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / vault::kCommitMarkerName));
  // Used as a probe: an entry with bytes means the file opened under the passphrase given first,
  // so the roll-forward did put the staged copy in place.
  auto reopened = reseal_calendar_cache(dir_.path(), kPassphrase, kNewPassphrase);
  ASSERT_TRUE(reopened.has_value());
  ASSERT_EQ(reopened->size(), 1u);
  EXPECT_TRUE(reopened->at(0).bytes.has_value()) << "opens under the passphrase it was sealed to";

  // One that no longer opens under the old passphrase is dropped; none is
  // nothing to do.
  auto foreign = reseal_calendar_cache(dir_.path(), "Some-other-7-phrase-Of-words-here", "x");
  ASSERT_TRUE(foreign.has_value());
  ASSERT_EQ(foreign->size(), 1u);
  EXPECT_FALSE(foreign->at(0).bytes.has_value());
  std::filesystem::remove(path);
  EXPECT_TRUE(reseal_calendar_cache(dir_.path(), kPassphrase, kNewPassphrase)->empty());

  // A change that leaves the file as it was (no part registered) leaves a
  // cache the new passphrase cannot open: the copy opened under the old one
  // is not served for it.
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  ASSERT_EQ(list_upcoming_events(dir_.path(), vault_, services_, {}).size(), 1u);
  vault::ModeContext bare;
  bare.profile_dir = dir_.path();
  ASSERT_TRUE(vault::change_vault_passphrase(bare, vault_, kNewPassphrase, kPassphrase));
  EXPECT_TRUE(list_upcoming_events(dir_.path(), vault_, services_, {}).empty());
}

// A refresh that saves while a passphrase change is under way (here: after
// the change has sealed the cache again from the file, before it puts its
// files in place) waits for the change and seals under the new passphrase:
// its events are the cache afterwards, not the file the change read.
TEST_F(CalendarServicesTest, ARefreshSavingDuringAPassphraseChangeKeepsItsEvents) {
  constexpr std::string_view kNewPassphrase = "Calendar-9-lantern-Quiet-heron-42";
  server_.serve("/f.ics", {.body = calendar(vevent("a", kNow + 60, kNow + 120, "A"))});
  add("F", server_.url("/f.ics"));
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  server_.serve("/f.ics", {.body = calendar(vevent("b", kNow + 60, kNow + 120, "B"))});

  // Declared outside the callback on purpose. The destructor of a future from std::async waits for
  // its task, so a local one would block the callback on a refresh that is itself waiting for the
  // change to end.
  std::future<CalendarResult<records::CalendarRefreshSummary>> refresh;
  vault::ModeContext context;
  context.profile_dir = dir_.path();
  context.reseal_other_files = [&](std::string_view from, std::string_view to) {
    // The cache is resealed first, while the file still holds "a", and only then does the refresh
    // that brings "b" start. In the other order the change might already read "b", and nothing
    // would be shown.
    auto set = reseal_calendar_cache(dir_.path(), from, to);
    refresh = std::async(std::launch::async,
                         [&] { return fetch_calendar_feed(dir_.path(), vault_, services_); });
    // Long enough for a refresh that does not wait for the change to save.
    (void)refresh.wait_for(std::chrono::milliseconds(500));
    return set;
  };
  auto changed = vault::change_vault_passphrase(context, vault_, kPassphrase, kNewPassphrase);
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  // A valid future shows that the callback ran, and get() below may be called only on a valid one.
  ASSERT_TRUE(refresh.valid());
  auto summary = refresh.get();
  ASSERT_TRUE(summary.has_value()) << summary.error().text;
  EXPECT_EQ(summary->events_loaded, 1u);

  {
    auto lifecycle = vault_.lock_lifecycle();
    vault::close_vault(lifecycle, vault_);
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir_.path(), vault_, kNewPassphrase).has_value());
  }
  // A new services object holds no opened copy, so the event below has to come from the file,
  // opened under the new passphrase.
  CalendarServices reopened(services_options());
  const auto events = list_upcoming_events(dir_.path(), vault_, reopened, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().uid, "b");
}

// A change stopped at one of its writes or renames, the process going on:
// events fetched afterwards are still the cache after the next roll-forward.
TEST_F(CalendarServicesTest, EventsFetchedAfterAChangeStoppedHalfwayOutliveTheRollForward) {
  constexpr std::string_view kNewPassphrase = "Calendar-9-lantern-Quiet-heron-42";
  server_.serve("/f.ics", {.body = calendar(vevent("a", kNow + 60, kNow + 120, "A"))});
  add("F", server_.url("/f.ics"));
  ASSERT_TRUE(fetch_calendar_feed(dir_.path(), vault_, services_).has_value());
  tamsu::testing::TempDir seed;
  // Keeps a copy of the profile from before the change, with "a" in its cache, so that each round
  // starts from the same files.
  std::filesystem::copy(dir_.path(), seed.path() / "p", std::filesystem::copy_options::recursive);
  vault::ModeContext context;
  context.profile_dir = dir_.path();
  context.reseal_other_files = [&](std::string_view from, std::string_view to) {
    return reseal_calendar_cache(dir_.path(), from, to);
  };
  // Round n makes the n-th write or rename of the change fail. The loop has no fixed end: it stops
  // at the first n for which no fault fired, when the change has run through and each of its steps
  // has had its turn.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::copy(seed.path() / "p", dir_.path(), std::filesystem::copy_options::recursive);
    // The files were replaced under an open vault, so it is closed and unlocked again to match
    // them. The restored profile opens with kPassphrase, the one that relock() uses.
    relock();
    server_.serve("/f.ics", {.body = calendar(vevent("b", kNow + 60, kNow + 120, "B"))});
    // The faults end with this block, so they hit the change and not the refresh that follows.
    // Whether one fired has to be read before that.
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(dir_.path(), n);
      auto changed = vault::change_vault_passphrase(context, vault_, kPassphrase, kNewPassphrase);
      fired = faults.fired();
    }
    if (!fired) break;
    // Must be asked before the roll-forward, which clears a pending change. If a file set is
    // pending, the roll-forward completes the change and the new passphrase opens the vault;
    // otherwise the old one still does.
    const bool committed = vault::file_set_pending(dir_.path());
    // A new object for each round, so that no copy opened in an earlier round takes part.
    CalendarServices services(services_options());
    // Saves "b" while the halted change may still have a staged cache holding "a". The refresh has
    // to succeed in either state.
    auto fetched = fetch_calendar_feed(dir_.path(), vault_, services);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;

    vault::finish_interrupted_change(dir_.path());
    {
      auto lifecycle = vault_.lock_lifecycle();
      vault::close_vault(lifecycle, vault_);
      ASSERT_TRUE(vault::unlock_vault(lifecycle, dir_.path(), vault_,
                                      committed ? kNewPassphrase : kPassphrase));
    }
    CalendarServices reopened(services_options());
    const auto events = list_upcoming_events(dir_.path(), vault_, reopened, {});
    ASSERT_EQ(events.size(), 1u);
    // Getting "a" here would mean that the roll-forward had put the staged cache over the newer
    // one. No event at all would mean that the cache was left sealed to the passphrase that is not
    // in use.
    EXPECT_EQ(events.front().uid, "b");
  }
}

}  // namespace
}  // namespace tamsu::calendar
