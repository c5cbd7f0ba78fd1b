#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "listener_fixture.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using namespace listener_test;

// The listener over the real exchange, its inbox and its sessions folder.
struct ExchangeListener : SyncListener {
  fs::path sessions = dir.path() / "sessions";

  void SetUp() override {
    auto entry = std::make_shared<ExchangeEntry>();
    entry->inbox_dir = inbox().dir();
    entry->sessions_dir = sessions;
    entry->load_identity = [this] {
      return std::expected<std::shared_ptr<const records::SyncIdentity>, std::string>(identity);
    };
    entry->origins.folder_origin = folder_origin_device;
    auto ports = make_ports();
    put_exchange_ports(ports.exchange, entry);
    SyncServerLimits limits;
    limits.port = 0;
    handle = std::make_unique<SyncServerHandle>(std::move(ports), limits);
    const auto started = handle->restart();
    ASSERT_TRUE(started.listening());
    port = started.port;
  }

  PhoneInbox inbox() const { return PhoneInbox::of_profile(*state); }
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A session imported from the phone.
  void imported(std::string_view session) {
    write(sessions / session / "manifest.json",
          fmt::format(R"({{"origin_device":"{}"}})", phone.keys.device_id));
  }
  std::string tombstone(std::string_view session, std::uint64_t seq) {
    return records::serialize_tombstone_record(testing::phone_tombstone(phone.keys, session, seq));
  }
  auto send(std::string_view method, std::string_view target, std::string_view body) {
    return phone_exchange(port, &phone.keys,
                          phone.signed_request(method, target, body, phone.next_nonce()));
  }
  bool announced_deleted(std::string_view session) {
    const auto seen = take_events();
    return std::find(seen.begin(), seen.end(),
                     std::pair<std::string, std::string>{"library:changed deleted", session}) !=
           seen.end();
  }
};

// The phone's hello with a tombstone of an imported session, its tombstone
// route and the artifact route.
TEST_F(ExchangeListener, TheExchangeAnswersHellosTombstonesAndArtifacts) {
  const auto& me = phone.keys.device_id;
  imported("tamsu-5");
  imported("tamsu-6");
  write(sessions / "tamsu-6" / "notes.md", "# Notes");
  ASSERT_TRUE(write_imported_marker(inbox(), me, "tamsu-6", {{"manifest", "sha256:m"}}));

  auto reply = send("POST", "/hello",
                    hello_body(me, 5,
                               fmt::format(R"(,"tombstones":[{}],"sessions":[{{"id":"tamsu-7",)"
                                           R"("inputs":{{"manifest":"sha256:m"}}}}])",
                                           tombstone("tamsu-5", 3))));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(signature_verifies(reply, "/hello", fmt::format("n{:030d}", phone.nonce_counter)));
  EXPECT_EQ(reply.body,
            R"({"v":5,"wants":[{"session":"tamsu-7","file":"manifest.json"}],"offers":[],)"
            R"("tombstones":[],"profile_wants":[],"profile_offers":[],"meta_wants":[],)"
            R"("meta_offers":[]})");
  EXPECT_FALSE(fs::exists(sessions / "tamsu-5"));
  EXPECT_TRUE(announced_deleted("tamsu-5"));

  EXPECT_EQ(send("POST", "/tombstone", tombstone("tamsu-9", 4) + " ").status, 200);
  // A deleted session takes no more uploads.
  const std::string chunk = "chunk";
  EXPECT_EQ(phone_exchange(port, &phone.keys,
                           phone.signed_request("PUT", "/file/" + common::sha256_tagged_hex(chunk),
                                                chunk, phone.next_nonce(),
                                                "X-Tamsu-Session: tamsu-9\r\nX-Tamsu-File: "
                                                "chunks/0001/mic.wav\r\n"))
                .status,
            409);
  auto forged = tombstone("tamsu-6", 5);
  forged.replace(forged.find("\"seq\":5"), 7, "\"seq\":6");
  EXPECT_EQ(send("POST", "/tombstone", forged).status, 403);
  EXPECT_TRUE(fs::exists(sessions / "tamsu-6"));

  auto notes = send("GET", "/artifact/" + common::sha256_tagged_hex("# Notes"), "");
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body, "# Notes");
  EXPECT_EQ(send("GET", "/artifact/" + common::sha256_tagged_hex("none"), "").status, 404);
}

// A tombstone that removes its session but cannot be stored is not settled
// (the phone sends it again), yet the session has left the library: the
// Library screen hears of it at once, by the route and by the hello alike.
TEST_F(ExchangeListener, ASessionRemovedByAnUnstoredTombstoneIsAnnounced) {
  const auto& me = phone.keys.device_id;
  imported("tamsu-5");
  imported("tamsu-6");
  // The store's folder is a file: every tombstone write fails.
  write(inbox().dir() / "tombstones", "not a folder");
  take_events();

  EXPECT_EQ(send("POST", "/tombstone", tombstone("tamsu-5", 3)).status, 503);
  EXPECT_FALSE(fs::exists(sessions / "tamsu-5"));
  EXPECT_TRUE(announced_deleted("tamsu-5"));

  EXPECT_EQ(send("POST", "/hello",
                 hello_body(me, 5, fmt::format(R"(,"tombstones":[{}])", tombstone("tamsu-6", 4))))
                .status,
            200);
  EXPECT_FALSE(fs::exists(sessions / "tamsu-6"));
  EXPECT_TRUE(announced_deleted("tamsu-6"));

  // Delivered again once the store works, it settles.
  fs::remove(inbox().dir() / "tombstones");
  EXPECT_EQ(send("POST", "/tombstone", tombstone("tamsu-5", 3)).status, 200);
  EXPECT_TRUE(is_session_tombstoned(inbox(), "tamsu-5", me));
}

}  // namespace
}  // namespace tamsu::phone_sync
