/*
 * Exercises the path from a session folder to a delivered webhook: building the JSON document,
 * posting it to a local test server, marking the session's manifest and appending a line to the
 * plain history file. Payload tests mostly work on a bare temporary folder, while push tests share
 * a fixture holding a sealed profile, an open vault, one saved destination and a receiver. A push
 * test first queues the receiver's replies, then pushes, then compares four traces of the outcome:
 * the returned error, the requests received, the manifest's sent ids and the history. Text that
 * must stay out of the history is searched for in the raw file, not only in the parsed entries.
 */
#include "tamsu/integrations/push.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/library/history_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::integrations {
namespace {

constexpr std::string_view kPushPassphrase = "Push-3-harbour-Velvet-otter-88";

// The temporary stream closes at the end of the statement, so the bytes can be read back by the
// next call. Missing parent folders are not created. Binary mode keeps line feeds as given on
// platforms that translate them.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, which would satisfy a check that some text
// is absent. Callers therefore also establish that the file was written or that the history has
// its lines.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Packs the odd cases into one manifest: a start time before 1970, an attendee without a role, and
// two chunks that share index 1 with different durations.
constexpr std::string_view kManifest =
    R"({"schema_version":2,"session_id":"tamsu-1","created_at_unix_seconds":-7,"title":"Vendor sync",)"
    R"("tag_ids":["t1"],"attendees":[{"display_name":"Ana","role":"host"},{"display_name":"Bo"}],)"
    R"("chunks":[{"index":0,"duration_seconds":300},{"index":1,"duration_seconds":300},)"
    R"({"index":1,"duration_seconds":120},{"index":2,"duration_seconds":45}]})";

TEST(IntegrationPayload, MeetingFactsAndTheSelectedPartsThatRead) {
  tamsu::testing::TempDir dir{"tamsu-payload"};
  put(dir.path() / "manifest.json", kManifest);
  // White space alone counts as no summary: the part is selected below, yet it is missing from
  // `sent` and null in the document.
  put(dir.path() / "summary.md", "  \n\n");
  put(dir.path() / "notes.md", "\n\nWe ship on Friday.\n\n");
  // All three parts are selected, but no transcript exists. An unreadable part becomes null and
  // does not fail the build.
  auto payload = build_integration_payload(dir.path(), {true, true, true});
  ASSERT_TRUE(payload.has_value()) << payload.error().text;
  EXPECT_EQ(payload->sent, std::vector<std::string>{"notes"});
  // Stored without a meeting id: the one the full manifest reads it with.
  const std::string meeting_id = records::derived_meeting_id("tamsu-1");
  EXPECT_EQ(payload->meeting_id, meeting_id);
  // The whole text is compared, so member order and escaping count too. The duration is 300 + 300
  // + 45 = 645: index 1 counts once, and its 120-second duplicate is left out. The missing role
  // becomes null, and the notes keep their surrounding line feeds.
  EXPECT_EQ(payload->document,
            R"({"meeting":{"attendees":[{"display_name":"Ana","role":"host"},)"
            R"({"display_name":"Bo","role":null}],"duration_seconds":645,"id":")" +
                meeting_id +
                R"(",)"
                R"("session_id":"tamsu-1","started_at_unix_seconds":-7,"tag_ids":["t1"],)"
                R"("title":"Vendor sync"},"notes":"\n\nWe ship on Friday.\n\n","source":"tamsu",)"
                R"("summary":null,"transcript":null})");

  // Selecting no part is not an error; the document still goes out with its source and meeting
  // facts.
  auto nothing = build_integration_payload(dir.path(), {});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->sent.empty());
  EXPECT_NE(nothing->document.find(R"("source":"tamsu")"), std::string::npos);

  // Without chunks the duration is unknown, which is written as null and not as 0.
  put(dir.path() / "manifest.json",
      R"({"schema_version":2,"session_id":"s","created_at_unix_seconds":1})");
  auto bare = build_integration_payload(dir.path(), {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_NE(bare->document.find(R"("duration_seconds":null)"), std::string::npos);

  // The parts may be missing, the manifest may not: without it there is no document at all.
  std::filesystem::remove(dir.path() / "manifest.json");
  auto missing = build_integration_payload(dir.path(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IntegrationError::Kind::Io);
}

// A profile that seals its sessions, whose manifest the mark rewrites.
struct Pushes {
  // Members are built in this order and destroyed in reverse. `profile` takes its root from
  // `sealed`, and `session` takes its path from `profile`, so neither can move ahead of its
  // source.
  sealfile::testing::CheapKdf cheap;
  sealfile::testing::SealedProfile sealed;
  // Gives the sealed profile's root the same `path()` call that a `TempDir` has.
  struct {
    std::filesystem::path root;
    const std::filesystem::path& path() const { return root; }
  } profile{sealed.root()};
  vault::VaultState vault;
  http::testing::TestServer receiver{{.tls = false}};
  std::filesystem::path session = profile.path() / "sessions" / "tamsu-1";
  std::string id;

  Pushes() {
    auto lifecycle = vault.lock_lifecycle();
    // EXPECT is used because ASSERT returns from the function, which does not compile in a
    // constructor. `save` has the same limit, as it returns a string.
    EXPECT_TRUE(vault::create_vault(lifecycle, profile.path(), vault, kPushPassphrase));
    std::filesystem::create_directories(session);
    // A whole manifest, as the session store writes one.
    records::SessionManifest manifest;
    manifest.session_id = "tamsu-1";
    manifest.schema_version = 4;
    manifest.title = "Vendor sync";
    // Both files are written as plain text although the profile seals its sessions; the push reads
    // them all the same.
    put(session / "manifest.json", records::encode_session_manifest_pretty(manifest).value());
    put(session / "notes.md", "We ship on Friday.");
    // Comes last because saving a destination needs the vault created above, and the receiver's
    // address.
    id = save(true);
  }
  // Without `existing` a new destination is created. With `p.id` the same destination is changed
  // in place, so later pushes through `id` see the new state.
  std::string save(bool enabled, std::optional<std::string> existing = std::nullopt,
                   std::string_view path = "/T/x") {
    records::UpsertIntegration request;
    request.id = std::move(existing);
    request.name = "Team hook";
    request.enabled = enabled;
    request.webhook_url = receiver.url(std::string(path));
    request.auth.type = records::WebhookAuthInput::Type::Bearer;
    request.auth.value = "t-123";
    request.payloads.notes = true;
    auto view = upsert_integration(profile.path(), vault, request);
    EXPECT_TRUE(view.has_value());
    // On failure the expectation has already been recorded, and the empty id avoids dereferencing
    // a result that holds no value.
    return view ? view->id : "";
  }
  // The session id names both the folder and the session, so an unknown id also points at a folder
  // that does not exist.
  Result<void> push(std::string_view session_id = "tamsu-1", PushOptions options = {}) {
    return integration_push(vault, profile.path(), profile.path() / "sessions" / session_id,
                            session_id, id, options);
  }
  std::string history() {
    return contents(profile.path() / "integration_history" / "current.jsonl");
  }
};

TEST(IntegrationPush, ADeliveryLeavesOneLineAndMarksTheSession) {
  Pushes p;
  // A 404 is final. The two pushes in this test produce two requests in total, so the refusal was
  // not retried.
  p.receiver.enqueue("/T/x", {.status = 404, .body = "gone"});
  auto refused = p.push();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(sessions::read_manifest_in_dir(p.session)->sent_integration_ids.empty());

  p.receiver.enqueue("/T/x", {.status = 200});
  ASSERT_TRUE(p.push());
  const auto requests = p.receiver.requests_for("/T/x");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[1].header("authorization"), "Bearer t-123");
  EXPECT_NE(requests[1].body.find(R"("notes":"We ship on Friday.")"), std::string::npos);
  // Separate pushes carry different keys, even for the same session and destination, so a receiver
  // can tell a new push from a repeat.
  EXPECT_NE(*requests[0].header("idempotency-key"), *requests[1].header("idempotency-key"));
  EXPECT_EQ(sessions::read_manifest_in_dir(p.session)->sent_integration_ids,
            std::vector<std::string>{p.id});

  auto lines = read_integration_history(p.profile.path(), 10, 0);
  ASSERT_EQ(lines.size(), 2u);
  // The newest entry comes first: the success is at 0 and the earlier refusal at 1. The receiver's
  // word "gone" is not part of the stored status.
  EXPECT_EQ(lines[0].status, "ok");
  EXPECT_EQ(lines[1].status, "error: provider: webhook returned 404 Not Found");
  EXPECT_EQ(lines[0].payloads_sent, std::vector<std::string>{"notes"});
  EXPECT_FALSE(lines[0].meeting_title.has_value());
  EXPECT_FALSE(lines[0].run_id.has_value());
  // The plain file holds neither title, address nor token.
  const std::string text = p.history();
  for (std::string_view secret : {"Vendor sync", "/T/x", "t-123"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The arguments are the page size and the number of newest entries to pass over. A size of 0
  // gives nothing, and passing over 1 of 2 leaves 1.
  EXPECT_TRUE(read_integration_history(p.profile.path(), 0, 0).empty());
  EXPECT_EQ(read_integration_history(p.profile.path(), 10, 1).size(), 1u);
}

// A receiver's words that are not UTF-8 (a redirect's address in Latin-1)
// are shown as U+FFFD, so the delivery's line still reads.
TEST(IntegrationPush, ARefusalThatIsNotUtf8StillLeavesItsLine) {
  Pushes p;
  // The hex escape ends at the dot, which is no hex digit, so the address holds the single byte
  // E9. That byte starts a longer UTF-8 sequence which the dot breaks off, hence one U+FFFD. The
  // expected text also lacks the final slash.
  p.receiver.enqueue("/T/x",
                     {.status = 302, .headers = {{"location", "https://caf\xE9.example/"}}});
  auto refused = p.push();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "webhook redirected to https://caf\uFFFD.example");
  auto lines = read_integration_history(p.profile.path(), 10, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "error: provider: webhook redirected to https://caf\uFFFD.example");
}

// A receiver that repeats what it was sent in its refusal (a framework's
// "Cannot POST /path", a token named as invalid) has those words blanked,
// so neither the reply's error nor the plain history holds them.
TEST(IntegrationPush, ARefusalRepeatingTheAddressOrTokenKeepsThemOut) {
  const struct {
    // The path with its query, the path alone and the query alone each become "(address)", while
    // the token becomes "(secret)". The words around them, "Bearer" included, stay.
    std::string_view body;
    std::string_view reason;
  } cases[] = {
      {"Cannot POST /hooks/Zq81xk", "Cannot POST (address)"},
      {"no route for /hooks/Zq81xk?sig=k9Lm", "no route for (address)"},
      {"bad signature sig=k9Lm", "bad signature (address)"},
      {R"({"error":"token t-123 is revoked"})", R"({"error":"token (secret) is revoked"})"},
      {"Bearer t-123 at /hooks/Zq81xk: no", "Bearer (secret) at (address): no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Pushes p;
    p.save(true, p.id, "/hooks/Zq81xk?sig=k9Lm");
    // Replies are queued by path alone, while the saved address also carries a query.
    p.receiver.enqueue("/hooks/Zq81xk", {.status = 401, .body = std::string(c.body)});
    auto refused = p.push();
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(p.receiver.requests_for("/hooks/Zq81xk").size(), 1u);
    EXPECT_EQ(refused.error().text, fmt::format("webhook returned 401 Unauthorized: {}", c.reason));
    const std::string text = p.history();
    // Shows that a line was written; otherwise the searches below would pass on an empty history.
    EXPECT_NE(text.find("webhook returned 401"), std::string::npos) << text;
    for (std::string_view secret : {"Zq81xk", "k9Lm", "t-123"}) {
      EXPECT_EQ(refused.error().text.find(secret), std::string::npos) << secret;
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

// A receiver that echoes the document in its refusal: the caller's error
// shows its words, the plain history keeps the status alone, so none of the
// sealed meeting's text lands in the clear.
TEST(IntegrationPush, ARefusalEchoingTheMeetingKeepsItOutOfTheHistory) {
  Pushes p;
  // Replaces the fixture's plain notes with sealed ones, so the word can reach the receiver only
  // through decryption.
  ASSERT_TRUE(sealfile::write_session_bytes(
      p.session / "notes.md", std::vector<std::uint8_t>{'L', 'a', 'y', 'o', 'f', 'f', 's'}));
  // A route computes its reply from the request, which a queued reply cannot do.
  p.receiver.route("/T/x", [](const http::testing::RecordedRequest& request) {
    return http::testing::Reply{.status = 400, .body = request.body};
  });
  auto refused = p.push();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("Layoffs"), std::string::npos) << refused.error().text;
  auto lines = read_integration_history(p.profile.path(), 10, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "error: provider: webhook returned 400 Bad Request");
  for (std::string_view text : {"Layoffs", "Vendor sync"}) {
    EXPECT_EQ(p.history().find(text), std::string::npos) << p.history();
  }
}

// Runs the user's change while the delivery pauses before its retry.
struct ChangingSleeper : common::Sleeper {
  std::function<void()> change;
  // Returns at once, so the tests spend no time waiting. An unset `change` is skipped because
  // calling an empty `std::function` throws.
  void sleep_for(std::chrono::nanoseconds) override {
    if (change) change();
  }
};

TEST(IntegrationPush, ARetryGoesOnlyToTheDestinationAsItStillIs) {
  // The line names the failure as the program shows it: the retry held
  // back is no refusal of the receiver's.
  const struct {
    std::string_view name;
    std::function<void(Pushes&)> change;
    std::string refusal;  // empty: the retry is sent and answered
    // Prefix between "error: " and the error's text in the history line. A disabled destination
    // gives "error: config: destination Team hook is disabled", a locked vault "error: vault is
    // locked".
    std::string_view shown_as;
  } cases[] = {
      {"unchanged", [](Pushes&) {}, "", ""},
      {"switched off", [](Pushes& p) { p.save(false, p.id); }, "destination Team hook is disabled",
       "config: "},
      {"removed",
       [](Pushes& p) { ASSERT_TRUE(delete_integration(p.profile.path(), p.vault, p.id)); },
       "no such destination: ", "config: "},
      {"given another address", [](Pushes& p) { p.save(true, p.id, "/T/y"); },
       "destination Team hook was changed before its retry", "config: "},
      {"vault locked",
       [](Pushes& p) {
         // Taken in the middle of a push, so the pause before a retry must leave this lock
         // obtainable.
         auto lifecycle = p.vault.lock_lifecycle();
         vault::close_vault(lifecycle, p.vault);
       },
       "vault is locked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pushes p;
    ChangingSleeper sleeper;
    sleeper.change = [&] { c.change(p); };
    // The 503 is what causes a retry. Successes wait at both addresses, so a retry wrongly sent
    // would be answered and would show up in the request counts.
    p.receiver.enqueue("/T/x", {.status = 503});
    p.receiver.enqueue("/T/x", {.status = 200});
    p.receiver.enqueue("/T/y", {.status = 200});
    PushOptions options;
    options.delivery.sleeper = &sleeper;
    auto pushed = p.push("tamsu-1", options);
    // In the locked case the vault is already closed here. The manifest can still be read because
    // it is the plain one the fixture wrote: nothing has been marked.
    const auto sent = sessions::read_manifest_in_dir(p.session)->sent_integration_ids;
    if (c.refusal.empty()) {
      ASSERT_TRUE(pushed.has_value()) << pushed.error().text;
      EXPECT_EQ(p.receiver.requests_for("/T/x").size(), 2u);
      EXPECT_EQ(sent, std::vector<std::string>{p.id});
      continue;
    }
    ASSERT_FALSE(pushed.has_value());
    // Only the start is compared, which leaves open what follows "no such destination: ".
    EXPECT_TRUE(pushed.error().text.starts_with(c.refusal)) << pushed.error().text;
    EXPECT_EQ(p.receiver.requests_for("/T/x").size(), 1u);
    EXPECT_TRUE(p.receiver.requests_for("/T/y").empty());
    EXPECT_TRUE(sent.empty());
    auto lines = read_integration_history(p.profile.path(), 10, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, "error: " + std::string(c.shown_as) + pushed.error().text);
  }
}

TEST(IntegrationPayload, ASealedSummaryGoesOutDecrypted) {
  Pushes p;
  constexpr std::string_view kSummary = "## Decisions\n- Ship on Friday\n";
  ASSERT_TRUE(sealfile::write_session_bytes(
      p.session / "summary.md", std::vector<std::uint8_t>(kSummary.begin(), kSummary.end())));
  // Proves that the file on disk is sealed; with a plain file the checks below would say nothing
  // about decryption.
  ASSERT_EQ(contents(p.session / "summary.md").find("Ship on Friday"), std::string::npos);
  auto payload = build_integration_payload(p.session, {.summary = true});
  ASSERT_TRUE(payload.has_value()) << payload.error().text;
  EXPECT_EQ(payload->sent, std::vector<std::string>{"summary"});
  // In the raw string `\n` is a backslash and an n, the JSON escape of the real line feeds in
  // `kSummary`.
  EXPECT_NE(payload->document.find(R"("summary":"## Decisions\n- Ship on Friday\n")"),
            std::string::npos)
      << payload->document;
}

TEST(IntegrationPush, EarlyFailuresPostNothingAndRecordNothing) {
  Pushes p;
  auto unknown_session = p.push("tamsu-none");
  ASSERT_FALSE(unknown_session.has_value());
  EXPECT_EQ(unknown_session.error().kind, IntegrationError::Kind::SessionNotFound);
  EXPECT_EQ(unknown_session.error().text, "session not found: tamsu-none");

  p.save(false, p.id);
  auto disabled = p.push();
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().text, "destination Team hook is disabled");

  // The destination is still disabled at this point, so the Locked answer shows that the vault is
  // checked before the destination's state. The lock is declared after `p`, so it is released
  // before the vault it belongs to is destroyed.
  auto lifecycle = p.vault.lock_lifecycle();
  vault::close_vault(lifecycle, p.vault);
  EXPECT_EQ(p.push().error().kind, IntegrationError::Kind::Locked);

  EXPECT_TRUE(p.receiver.requests().empty());
  // Not even the folder is created, since these failures come before a delivery is attempted.
  EXPECT_FALSE(std::filesystem::exists(p.profile.path() / "integration_history"));
}

TEST(IntegrationHistory, PagesAreCappedAndDamagedLinesSkipped) {
  tamsu::testing::TempDir profile{"tamsu-history"};
  // The count has to exceed `kHistoryPageLimit`, or the page below would not show the cap.
  for (int i = 0; i < 600; ++i) {
    records::IntegrationHistoryEntry entry;
    entry.at_unix_seconds = i;
    entry.status = "ok";
    ASSERT_TRUE(append_integration_history(profile.path(), entry));
  }
  // A record cut off after a key, placed as the newest line. If it were counted, it would head the
  // first page in place of 599.
  ASSERT_TRUE(library::jsonl_store_append_line(profile.path() / "integration_history",
                                               R"({"at_unix_seconds":900,"session_id":)"));
  auto page = read_integration_history(profile.path(), 10000, 0);
  ASSERT_EQ(page.size(), kHistoryPageLimit);
  EXPECT_EQ(page[0].at_unix_seconds, 599);
  auto skipped = read_integration_history(profile.path(), 3, 2);
  ASSERT_EQ(skipped.size(), 3u);
  // Passing over two entries drops 599 and 598. Had the damaged line used up one of the two, this
  // would be 598.
  EXPECT_EQ(skipped[0].at_unix_seconds, 597);
}

}  // namespace
}  // namespace tamsu::integrations
