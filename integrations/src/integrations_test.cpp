/*
 * Webhook destinations are tested here from address check to storage to delivery. The storage
 * tests run on a real vault in a temporary directory and close and unlock it again, so that they
 * judge what reached the disk rather than what is in memory. Most delivery tests queue replies on
 * a local test server, post through post_webhook and then compare the error text, the requests
 * received and the pauses asked of a fake sleeper. Replies have to be queued before the post that
 * consumes them. Expected messages are compared word for word in most places, so a change of
 * wording in the library shows up here.
 */
#include "tamsu/integrations/integrations.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::integrations {
namespace {

using records::UpsertIntegration;
using records::WebhookAuth;
using records::WebhookAuthInput;

// The constructor of Store and its relock share this phrase; with two different ones the unlock
// would fail.
constexpr std::string_view kPassphrase = "Hook-7-lantern-Quarry-oboe-42";

TEST(WebhookUrl, OnlyHttpsOrThisMachine) {
  const struct {
    std::string_view url;
    std::string_view refusal;  // empty: accepted
    // Refused rows leave this out, since the loop reads it for accepted addresses alone.
    std::string_view stored = {};
  } cases[] = {
      {"https://hooks.example/T/x", "", "https://hooks.example/T/x"},
      {"  https://h.example/a \t", "", "https://h.example/a"},
      {"http://localhost:8080/x", "", "http://localhost:8080/x"},
      {"http://127.0.0.1/hook", "", "http://127.0.0.1/hook"},
      {"http://localhost.evil", kWebhookSchemeMessage},
      {"http://localhost@evil", kWebhookSchemeMessage},
      {"http://127.0.0.1.evil", kWebhookSchemeMessage},
      {"http://127.0.0.1@evil.com/", kWebhookSchemeMessage},
      {"http://[::1]:8080/x", kWebhookSchemeMessage},
      {"http://127.0.0.2/", kWebhookSchemeMessage},
      {"http://[::ffff:127.0.0.1]/", kWebhookSchemeMessage},
      {"http://example.org", kWebhookSchemeMessage},
      {"HTTPS://h.example", kWebhookSchemeMessage},
      {"https://", "webhook URL is not a valid address"},
      {"https://a b", "webhook URL is not a valid address"},
      {"   ", "webhook URL is empty"},
  };
  for (const auto& c : cases) {
    auto checked = check_webhook_url(c.url);
    if (c.refusal.empty()) {
      // The streamed part of a gtest assertion is evaluated only when the assertion fails, so
      // error() is not called on a result that holds a value. The same pattern recurs in the tests
      // below.
      ASSERT_TRUE(checked.has_value()) << c.url << " → " << checked.error().text;
      // The stored form is compared as well as the verdict: the row with two leading blanks and a
      // trailing blank and tab must come back without them.
      EXPECT_EQ(*checked, c.stored);
    } else {
      ASSERT_FALSE(checked.has_value()) << c.url;
      EXPECT_EQ(checked.error().text, c.refusal) << c.url;
    }
  }
}

// A profile with an open vault.
struct Store {
  // Members are built in this order and destroyed in reverse, so this one is in place before the
  // constructor body calls create_vault, and it outlasts both the vault and the directory.
  sealfile::testing::CheapKdf cheap;
  tamsu::testing::TempDir dir{"tamsu-integrations"};
  vault::VaultState vault;

  Store() {
    auto lifecycle = vault.lock_lifecycle();
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from its function and cannot
    // be used in a constructor. A vault that was not created therefore shows up as further
    // failures in the test that uses it.
    EXPECT_TRUE(vault::create_vault(lifecycle, dir.path(), vault, kPassphrase));
  }
  // Drops the open state and reads the vault back from its file, so what a test finds afterwards
  // was really written. A failed ASSERT in here returns from relock alone; the calling test
  // carries on.
  void relock() {
    auto lifecycle = vault.lock_lifecycle();
    vault::close_vault(lifecycle, vault);
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir.path(), vault, kPassphrase));
  }
  // Returns the raw bytes as they lie on disk, without unsealing, so a test can look for text that
  // must not appear there.
  std::string key_file() {
    std::ifstream in(vault::vault_file_path(dir.path()), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Without an id this creates a destination; with one it updates that destination. The name goes
  // in with blanks around it on purpose: the tests expect "Ops" back, which shows the trimming.
  Result<records::IntegrationView> save(std::optional<std::string> id, std::string url,
                                        WebhookAuthInput auth) {
    UpsertIntegration request;
    request.id = std::move(id);
    request.name = " Ops ";
    request.webhook_url = std::move(url);
    request.auth = std::move(auth);
    request.payloads.summary = true;
    return upsert_integration(dir.path(), vault, request);
  }
};

// Keep and None need neither name nor value, and Bearer needs no name, hence the empty defaults.
WebhookAuthInput input(WebhookAuthInput::Type type, std::string name = {}, std::string value = {}) {
  WebhookAuthInput in;
  in.type = type;
  in.name = std::move(name);
  in.value = std::move(value);
  return in;
}

TEST(IntegrationStore, KeepRetainsTheSecretOnlyForTheSameOrigin) {
  Store store;
  auto created = store.save(std::nullopt, "https://a.example/x",
                            input(WebhookAuthInput::Type::Bearer, {}, " t "));
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->name, "Ops");
  EXPECT_EQ(created->auth_kind, "bearer");

  // Port 443 is the default for https, so the explicit port still names the same origin as the
  // first address. The path may differ (/x became /y) and the secret is kept; the next save
  // changes the host and is refused.
  auto same =
      store.save(created->id, "https://a.example:443/y", input(WebhookAuthInput::Type::Keep));
  ASSERT_TRUE(same.has_value()) << same.error().text;
  auto moved = store.save(created->id, "https://b.example/x", input(WebhookAuthInput::Type::Keep));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text, "re-enter the secret for a new address");

  store.relock();
  auto found = find_integration(store.vault, created->id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind.auth.type, WebhookAuth::Type::Bearer);
  // The token keeps its blanks although the destination's name lost its own: a secret is stored
  // byte for byte as it was entered.
  EXPECT_EQ(found->kind.auth.value, " t ");
  // This is the address of the last save that succeeded, so the refused move left no trace in the
  // file.
  EXPECT_EQ(found->kind.url, "https://a.example:443/y");
  // The sealed file holds neither address nor token.
  const std::string sealed = store.key_file();
  EXPECT_EQ(sealed.find("a.example"), std::string::npos);
  EXPECT_EQ(sealed.find(" t "), std::string::npos);

  // "keep" on a new destination stores none.
  auto fresh = store.save(std::nullopt, "https://c.example/x", input(WebhookAuthInput::Type::Keep));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->auth_kind, "none");
}

TEST(IntegrationStore, RefusalsChangeNothing) {
  Store store;
  auto header = store.save(std::nullopt, "https://a.example/x",
                           input(WebhookAuthInput::Type::Header, " X-Key ", "  v "));
  ASSERT_TRUE(header.has_value()) << header.error().text;
  // Only the header's name is trimmed. The value keeps its two leading blanks and the trailing
  // one, as the next check shows.
  EXPECT_EQ(header->auth_header_name, "X-Key");
  EXPECT_EQ(find_integration(store.vault, header->id)->kind.auth.value, "  v ");

  // Some rows fix the order of the checks and the reading of an id. The row with an unknown id and
  // a blank header name reports the header, so the authentication is checked before the id is
  // looked up. An empty id is an id that is not found, not a request to create. Reserved header
  // names match in any case, while the message repeats the caller's spelling. The value holding a
  // NUL is built with an explicit length, because a plain literal would end at the NUL and become
  // a harmless "a".
  const struct {
    std::optional<std::string> id;
    WebhookAuthInput auth;
    std::string_view refusal;
  } cases[] = {
      {std::nullopt, input(WebhookAuthInput::Type::Bearer, {}, "   "), "bearer token is empty"},
      {"unknown", input(WebhookAuthInput::Type::Header, "  ", "v"), "auth header name is empty"},
      {"", input(WebhookAuthInput::Type::None), "no such destination: "},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "X Key", "v"),
       "auth header name is not a valid HTTP field name"},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "Content-Length", "v"),
       "auth header Content-Length cannot be set"},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "IDEMPOTENCY-key", "v"),
       "auth header IDEMPOTENCY-key cannot be set"},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "Transfer-Encoding", "v"),
       "auth header Transfer-Encoding cannot be set"},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "X-Key", "a\r\nX-Other: b"),
       "auth header X-Key has a control character in its value"},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "X-Key", std::string("a\0b", 3)),
       "auth header X-Key has a control character in its value"},
      {std::nullopt, input(WebhookAuthInput::Type::Header, "X-Key", "a\x1f"),
       "auth header X-Key has a control character in its value"},
      {header->id, input(WebhookAuthInput::Type::Header, "X-Key", "\x7f"),
       "auth header X-Key has a control character in its value"},
      {std::nullopt, input(WebhookAuthInput::Type::Bearer, {}, "tok\nen"),
       "bearer token has a control character"},
  };
  for (const auto& c : cases) {
    auto saved = store.save(c.id, "https://a.example/x", c.auth);
    ASSERT_FALSE(saved.has_value()) << c.refusal;
    EXPECT_EQ(saved.error().text, c.refusal);
  }
  // One row aimed a bad value at the existing destination and the others at new or unknown ones. A
  // single entry with its old value shows that neither kind of refusal was stored in part.
  EXPECT_EQ(list_integrations(store.vault)->size(), 1u);
  EXPECT_EQ(find_integration(store.vault, header->id)->kind.auth.value, "  v ");
  // A tab and bytes past ASCII are a value's own.
  auto tabbed = store.save(header->id, "https://a.example/x",
                           input(WebhookAuthInput::Type::Header, "X-Key", "a\tb \xC3\xA9"));
  ASSERT_TRUE(tabbed.has_value()) << tabbed.error().text;

  // Taken just before the failed delete. An equal time afterwards means the vault file was not
  // written again for an id that does not exist.
  const auto before = std::filesystem::last_write_time(vault::vault_file_path(store.dir.path()));
  auto unknown = delete_integration(store.dir.path(), store.vault, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "no such destination: nope");
  EXPECT_EQ(std::filesystem::last_write_time(vault::vault_file_path(store.dir.path())), before);

  ASSERT_TRUE(delete_integration(store.dir.path(), store.vault, header->id));
  // The delete is judged after a reload, so an entry removed from memory but left in the file
  // would be noticed.
  store.relock();
  EXPECT_TRUE(list_integrations(store.vault)->empty());

  auto lifecycle = store.vault.lock_lifecycle();
  vault::close_vault(lifecycle, store.vault);
  // A locked vault is reported as an error and not as an empty list, which lets a caller tell it
  // from the vault with no destinations seen just above. Looking up an id gives Locked too, not a
  // message about an unknown destination.
  EXPECT_EQ(list_integrations(store.vault).error().kind, IntegrationError::Kind::Locked);
  EXPECT_EQ(find_integration(store.vault, "x").error().kind, IntegrationError::Kind::Locked);
}

// A key set saved before such values were refused still opens; a delivery
// to that destination fails before it connects, naming the header.
TEST(IntegrationStore, AStoredValueThatCannotBeSentStillLoads) {
  Store store;
  auto saved = store.save(std::nullopt, "https://a.example/x",
                          input(WebhookAuthInput::Type::Header, "X-Key", "v"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  ASSERT_TRUE(vault::update_vault_keys(
      store.dir.path(), store.vault,
      [](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
        // Written straight into the decrypted keys, past the checks of upsert_integration, which
        // refuses a line break in a header value. at(0) is the one destination saved above.
        keys.integrations.at(0).kind.auth.value = "a\r\nb";
        return {};
      }));
  store.relock();
  ASSERT_EQ(list_integrations(store.vault)->size(), 1u);
  auto found = find_integration(store.vault, saved->id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind.auth.value, "a\r\nb");
  auto sent = post_webhook(found->kind, "{}", "k", Delivery{});
  ASSERT_FALSE(sent.has_value());
  // The message gives the origin and the header's name, but neither the path /x nor the value.
  EXPECT_EQ(sent.error().text, "POST https://a.example: invalid value of header X-Key");
}

// A save has to read the set of destinations, add to it and write it back without another save in
// between. If two threads started from the same set, one entry would be lost and the count would
// fall below 2 × 50 = 100.
TEST(IntegrationStore, ConcurrentCreationsAreAllKept) {
  Store store;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(
            store.save(std::nullopt, "https://a.example/x", input(WebhookAuthInput::Type::None)));
      }
    });
  }
  // Destroying a jthread joins it, so the saves are finished here. Without this, relock could
  // close the vault while a thread is still saving.
  threads.clear();
  store.relock();
  EXPECT_EQ(list_integrations(store.vault)->size(), 100u);
}

// One server, one path and a sleeper that records pauses instead of waiting for them. Tests queue
// replies on the server, call a post method and then read what both recorded.
struct Receiver {
  http::testing::TestServer server;
  // Declared before the sleeper, which is constructed from a reference to it.
  common::FakeClock clock;
  common::FakeSleeper sleeper{clock};

  // Path, body and key are fixed, so a test can compare what the server received with the same
  // literals.
  Result<void> post(WebhookAuth auth = {}) {
    records::IntegrationKind kind{server.url("/T/x"), std::move(auth)};
    return post_webhook(kind, R"({"a":1})", "key-1",
                        Delivery{.sleeper = &sleeper, .ca_file = server.ca_file()});
  }
  // One post given `limit` a request: the outcome, and how long it took.
  std::pair<Result<void>, std::chrono::steady_clock::duration> post_within(
      std::chrono::seconds limit) {
    records::IntegrationKind kind{server.url("/T/x"), {}};
    // Real time, not the fake clock: the sleeper stands in for the pauses between tries, while the
    // limit on a request runs against a real connection.
    const auto start = std::chrono::steady_clock::now();
    auto sent = post_webhook(
        kind, R"({"a":1})", "key-1",
        Delivery{.sleeper = &sleeper, .ca_file = server.ca_file(), .request_timeout = limit});
    return {std::move(sent), std::chrono::steady_clock::now() - start};
  }
};

TEST(WebhookDelivery, StatusesRetriesAndMessages) {
  // In UTF-8 this letter takes two bytes, so the text is 2000 bytes long. The 600 bytes that the
  // 404 row expects are 300 whole letters, and the cut does not split one.
  const std::string long_text = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "é";
    return text;
  }();
  // 503 and 429 earn one more try, and the second answer is final: 429 twice makes two requests,
  // one pause and the text of the second reply. 404, 499 and the redirect are not tried again. The
  // redirect is not followed either, and its message keeps the origin of the new location but
  // drops the path and the query, which may carry a secret.
  const struct {
    std::string_view name;
    std::vector<http::testing::Reply> replies;
    std::string refusal;  // empty: success
    std::size_t requests;
    std::size_t pauses;
  } cases[] = {
      {"503 then 200", {{.status = 503}, {.status = 200}}, "", 2, 1},
      {"429 twice",
       {{.status = 429}, {.status = 429, .body = "slow down"}},
       "webhook returned 429 Too Many Requests: slow down",
       2,
       1},
      {"404 with a long body",
       {{.status = 404, .body = long_text}},
       "webhook returned 404 Not Found: " + long_text.substr(0, 600),
       1,
       0},
      {"204", {{.status = 204}}, "", 1, 0},
      {"200 with a large body", {{.status = 200, .body = std::string(8 << 20, 'x')}}, "", 1, 0},
      {"302",
       {{.status = 302, .headers = {{"location", "https://else.example/p?k=s"}}}},
       "webhook redirected to https://else.example",
       1,
       0},
      {"499",
       {{.status = 499, .body = "no"}},
       "webhook returned 499 <unknown status code>: no",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    for (const auto& reply : c.replies) receiver.server.enqueue("/T/x", reply);
    auto sent = receiver.post();
    if (c.refusal.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().text;
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().kind, IntegrationError::Kind::Provider);
      EXPECT_EQ(sent.error().text, c.refusal);
    }
    const auto requests = receiver.server.requests_for("/T/x");
    EXPECT_EQ(requests.size(), c.requests);
    // The retry has to carry the same key and body as the first try, since an equal key is how a
    // receiver recognises a repeated delivery.
    for (const auto& request : requests) {
      ASSERT_NE(request.header("idempotency-key"), nullptr);
      EXPECT_EQ(*request.header("idempotency-key"), "key-1");
      EXPECT_EQ(request.body, R"({"a":1})");
    }
    EXPECT_EQ(receiver.sleeper.requested().size(), c.pauses);
    for (auto pause : receiver.sleeper.requested()) EXPECT_EQ(pause, std::chrono::seconds(2));
  }
}

// The receiver has answered once its head is in: a 2xx whose body stalls
// (or never ends) is a delivery at once, and a refusal's body is read only
// briefly for its reason, not for the whole request time.
TEST(WebhookDelivery, AHeadIsTheAnswerWhateverItsBodyDoes) {
  using std::chrono::milliseconds;
  // Sends exactly these bytes and then leaves the connection open, so the client never sees an end
  // of the body unless the head itself settles it.
  const auto held = [](std::string bytes) {
    http::testing::Reply reply;
    reply.raw = std::move(bytes);
    reply.hold_open = true;
    return reply;
  };
  // Announces 100 bytes, sends the four of "gone" and, unlike the held replies, does not ask for
  // the connection to stay open. The client gets an early end instead of a silence, hence the
  // shorter bound for this row.
  http::testing::Reply cut;
  cut.raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\ngone";
  const struct {
    std::string_view name;
    http::testing::Reply reply;
    std::string refusal;  // empty: success
    milliseconds within;
  } cases[] = {
      {"200, body stalled", held("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n"), "",
       milliseconds(1500)},
      {"204, connection kept open", held("HTTP/1.1 204 No Content\r\n\r\n"), "",
       milliseconds(1500)},
      {"200 without a length, kept open", held("HTTP/1.1 200 OK\r\n\r\n"), "", milliseconds(1500)},
      {"404, body stalled", held("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nno r"),
       "webhook returned 404 Not Found: no r", milliseconds(3500)},
      {"404, body cut", cut, "webhook returned 404 Not Found: gone", milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    receiver.server.enqueue("/T/x", c.reply);
    // The limit of 6 s lies well above every bound in the table, so a post that waited for the
    // whole body would overshoot and fail. The stalled 404 gets 3.5 s because its reason is read
    // for a short while first.
    const auto [sent, took] = receiver.post_within(std::chrono::seconds(6));
    if (c.refusal.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().text;
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text, c.refusal);
    }
    EXPECT_LT(took, c.within);
    EXPECT_EQ(receiver.server.requests_for("/T/x").size(), 1u);
    EXPECT_TRUE(receiver.sleeper.requested().empty());
  }
}

// A receiver that takes the request and never answers it (or answers only
// an interim 100) fails the delivery at the request time, once: a silence
// is no refusal worth a retry.
TEST(WebhookDelivery, ASilentReceiverFailsAtTheRequestTimeWithoutARetry) {
  for (const std::string raw : {"", "HTTP/1.1 100 Continue\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Receiver receiver;
    http::testing::Reply silent;
    silent.raw = raw;
    silent.hold_open = true;
    receiver.server.enqueue("/T/x", silent);
    const auto [sent, took] = receiver.post_within(std::chrono::seconds(2));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, IntegrationError::Kind::Provider);
    EXPECT_EQ(sent.error().text,
              "POST " + receiver.server.origin() + ": no complete reply within 2000 ms");
    // The lower bound leaves 100 ms of slack for timers. The upper one stays under 4 s, the time
    // two tries of 2 s would need, so a hidden retry would break it.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_EQ(receiver.server.requests_for("/T/x").size(), 1u);
    EXPECT_TRUE(receiver.sleeper.requested().empty());
  }
}

// A custom header that carries a scheme and a credential ("Bearer …",
// "Basic …"): a refusal that repeats the credential alone has it blanked
// as well as the whole value.
TEST(WebhookDelivery, ARefusalRepeatingAHeadersCredentialKeepsItOut) {
  // The second row expects one mark for scheme and credential together, so the longer match wins
  // over the credential inside it. In the third row the expected text needs the x delimiter,
  // because it contains a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  const struct {
    std::string_view value;
    std::string_view body;
    std::string_view reason;
  } cases[] = {
      {"Bearer k-Secret42", "token k-Secret42 is revoked", "token (secret) is revoked"},
      {"Bearer k-Secret42", "bad Bearer k-Secret42", "bad (secret)"},
      {"Basic dXNlcjpwdw==", R"({"auth":"dXNlcjpwdw=="})", R"x({"auth":"(secret)"})x"},
      {"k-Plain77", "key k-Plain77 unknown", "key (secret) unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Receiver receiver;
    receiver.server.enqueue("/T/x", {.status = 401, .body = std::string(c.body)});
    auto refused = receiver.post(
        WebhookAuth{WebhookAuth::Type::Header, "Authorization", std::string(c.value)});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, fmt::format("webhook returned 401 Unauthorized: {}", c.reason));
  }
}

// Where two things sent overlap in a refusal (a path's end that a token's
// start repeats), the whole stretch is blanked, so no part of the later one
// is left after the first is taken out; what was blanked is never searched
// again.
TEST(WebhookDelivery, ARefusalRepeatingOverlappingPiecesKeepsNoPartOfThem) {
  // In the first row the path ends in b and the query starts with b, and the body runs them
  // together over that letter; the joined stretch becomes one mark. In the second, path and token
  // share T01, and a stretch touching a token is marked as a secret. In the third they stand apart
  // and get a mark each. In the last the token is the single letter s, which also occurs in the
  // inserted "(secret)": searching the output again would garble it.
  const struct {
    std::string_view target;
    std::string_view token;  // empty: no authentication
    std::string_view body;
    std::string_view reason;
  } cases[] = {
      {"/hooks/b?b=Sig99x", "", "no /hooks/b=Sig99x here", "no (address) here"},
      {"/in/T01", "T01-Sec-4455", "no /in/T01-Sec-4455 here", "no (secret) here"},
      {"/in/T01", "T01-Sec-4455", "T01-Sec-4455 at /in/T01", "(secret) at (address)"},
      {"/in/x?ss", "s", "see /in/x?ss", "(secret)ee (secret)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::testing::TestServer server;
    // Replies are queued by path without the query. For a target with no question mark find gives
    // npos, and substr then takes the whole of it.
    std::string_view path = c.target.substr(0, c.target.find('?'));
    server.enqueue(std::string(path), {.status = 401, .body = std::string(c.body)});
    common::FakeClock clock;
    common::FakeSleeper sleeper{clock};
    WebhookAuth auth;
    if (!c.token.empty()) auth = WebhookAuth{WebhookAuth::Type::Bearer, {}, std::string(c.token)};
    records::IntegrationKind kind{server.url(std::string(c.target)), std::move(auth)};
    auto refused = post_webhook(kind, R"({"a":1})", "key-1",
                                Delivery{.sleeper = &sleeper, .ca_file = server.ca_file()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, fmt::format("webhook returned 401 Unauthorized: {}", c.reason));
  }
}

TEST(WebhookDelivery, FailuresBeforeAnAnswerNameOnlyTheOrigin) {
  Receiver receiver;
  // The line break makes the header invalid, so the post fails before a request is sent. The
  // expected message names the header and not the token.
  WebhookAuth bearer{WebhookAuth::Type::Bearer, {}, "tok\nen"};
  auto refused = receiver.post(bearer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "POST " + receiver.server.origin() + ": invalid value of header authorization")
      << refused.error().text;
  EXPECT_TRUE(refused.error().text.starts_with("POST "));

  // No trust in the server's authority.
  records::IntegrationKind kind{receiver.server.url("/T/x"), {}};
  auto untrusted = post_webhook(kind, "{}", "k",
                                Delivery{.sleeper = &receiver.sleeper, .ca_file = std::nullopt});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().text.starts_with("POST " + receiver.server.origin() + ": "))
      << untrusted.error().text;
  EXPECT_EQ(untrusted.error().text.find("/T/x"), std::string::npos);
  // Neither failure above let a request through: the first stopped at its header, the second at
  // the server's certificate. No pause was asked for either, so such failures are not retried.
  EXPECT_TRUE(receiver.server.requests_for("/T/x").empty());
  EXPECT_TRUE(receiver.sleeper.requested().empty());

  WebhookAuth header{WebhookAuth::Type::Header, "X-Api-Key", "s3"};
  receiver.server.enqueue("/T/x", {.status = 200});
  ASSERT_TRUE(receiver.post(header));
  // Exactly one request, counting the two failed posts before it. ASSERT guards the index on the
  // next line.
  ASSERT_EQ(receiver.server.requests_for("/T/x").size(), 1u);
  EXPECT_EQ(*receiver.server.requests_for("/T/x")[0].header("x-api-key"), "s3");
}

// An address on this machine never travels through a proxy from the
// environment.
TEST(WebhookDelivery, ThisMachineBypassesProxies) {
  // Both servers speak plain HTTP, because http_proxy applies to http addresses. The second has no
  // reply queued and is there to show whether anything reaches it.
  http::testing::TestServer receiver({.tls = false});
  http::testing::TestServer proxy({.tls = false});
  receiver.enqueue("/hook", {.status = 200});
  const char* before = std::getenv("http_proxy");
  // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
  // returned. An unset variable is remembered as nullopt, so it can be unset again rather than
  // left empty.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  records::IntegrationKind kind{receiver.url("/hook"), {}};
  auto sent = post_webhook(kind, "{}", "k", Delivery{.sleeper = nullptr, .ca_file = std::nullopt});
  // Put back right after the post and ahead of the checks, because the environment belongs to the
  // whole process and later tests would inherit the proxy.
  if (saved) {
    ::setenv("http_proxy", saved->c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  EXPECT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(receiver.requests_for("/hook").size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace tamsu::integrations
