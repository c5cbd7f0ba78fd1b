// Uploads taken as they arrive: the listener with the inbox's own streamed
// store behind it, in a sealed profile.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "listener_fixture.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/inbox_upload.hpp"
#include "tamsu/phone_sync/phones.hpp"
#include "tamsu/phone_sync/testing/noise_bytes.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace tamsu::phone_sync::listener_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFiles =
    "X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: chunks/0001/mic.wav\r\n";

std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// Waits up to 2 s for the folder to hold `count` entries.
bool settles_at(const fs::path& folder, std::size_t count) {
  for (int i = 0; i < 200; ++i) {
    if (files_in(folder) == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return files_in(folder) == count;
}

struct StreamedUploads : SyncListener {
  sealfile::testing::SealedProfile sealed;
  std::shared_ptr<PhoneInbox> inbox;
  // The identity as the listener and an unpairing share it.
  std::mutex identity_mutex;
  // Runs in each upload's work before what came is kept.
  std::function<void()> on_keep;

  void SetUp() override {
    inbox = std::make_shared<PhoneInbox>(PhoneInbox::of_profile(*state));
    SyncServerLimits limits;
    limits.port = 0;
    limits.deadline = 200ms;
    listen(limits);
  }

  void listen(const SyncServerLimits& limits) {
    handle.reset();
    auto ports = make_ports();
    ports.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
      std::lock_guard lock(identity_mutex);
      return identity;
    };
    ports.exchange.is_tombstoned = [](std::string_view, std::string_view session) {
      return session == "tamsu-9";
    };
    ports.exchange.open_upload =
        [this, inbox = inbox](const UploadStart& start) -> std::unique_ptr<UploadStream> {
      // As the program does, the exchange holds a record's body whole.
      if (inbox_record_kind(start.session, start.file)) return nullptr;
      auto upload =
          StagedUpload::begin(*inbox, start.device_id, start.session, start.file, start.length);
      if (!upload) return nullptr;
      struct Stream : UploadStream {
        Stream(StagedUpload taken, std::function<void()>* hook)
            : upload(std::move(taken)), before_keep(hook) {}
        void write(std::span<const std::uint8_t> piece) override { upload.write(piece); }
        std::string digest() const override { return upload.digest(); }
        std::uint64_t held() const override { return upload.held(); }
        UploadOutcome keep(std::string_view digest) override {
          if (*before_keep) (*before_keep)();
          auto kept = upload.keep(digest, {});
          return UploadOutcome{kept ? 200 : kept.error() == InboxError::HashMismatch ? 400 : 500};
        }
        StagedUpload upload;
        std::function<void()>* before_keep;
      };
      return std::make_unique<Stream>(std::move(*upload), &on_keep);
    };
    handle = std::make_unique<SyncServerHandle>(std::move(ports), limits);
    const auto started = handle->restart();
    ASSERT_TRUE(started.listening()) << started.text;
    port = started.port;
  }

  // Unpairing as the command does it, on the identity the listener reads.
  PairingDesk desk() {
    PairingDesk desk;
    desk.state = state.get();
    desk.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> {
      std::lock_guard lock(identity_mutex);
      return identity;
    };
    desk.save_identity =
        [this](const records::SyncIdentity& saved) -> std::expected<void, vault::VaultError> {
      std::lock_guard lock(identity_mutex);
      identity = std::make_shared<const records::SyncIdentity>(saved);
      return {};
    };
    return desk;
  }

  fs::path incoming() const { return incoming_uploads_dir(*inbox); }
  bool nothing_staged() const { return !fs::exists(inbox->dir() / "sessions"); }
};

TEST_F(StreamedUploads, AStoredUploadIsTheBodySentAndARefusedOneLeavesNothing) {
  const std::string body = testing::noise_bytes((std::size_t{3} << 20) + 5);
  const std::string digest = common::sha256_tagged_hex(body);

  // The path names another digest than the body's: signed, then refused.
  const std::string other = common::sha256_tagged_hex("other");
  auto mismatch = phone_exchange(port, &phone.keys,
                                 phone.signed_head("PUT", "/file/" + other, digest, body.size(),
                                                   phone.next_nonce(), std::string(kFiles)) +
                                     body);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_TRUE(mismatch.has("x-tamsu-signature"));
  // A signature over other bytes: nothing of the body is kept.
  auto forged = phone_exchange(port, &phone.keys,
                               phone.signed_head("PUT", "/file/" + digest, other, body.size(),
                                                 phone.next_nonce(), std::string(kFiles)) +
                                   body);
  EXPECT_EQ(forged.status, 401);
  // A session the phone deleted: what came as it arrived goes at the 409.
  auto entombed = phone_exchange(
      port, &phone.keys,
      phone.signed_request("PUT", "/file/" + digest, body, phone.next_nonce(),
                           "X-Tamsu-Session: tamsu-9\r\nX-Tamsu-File: chunks/0001/mic.wav\r\n"));
  EXPECT_EQ(entombed.status, 409);
  EXPECT_TRUE(entombed.has("x-tamsu-signature"));
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(files_in(incoming()), 0u);

  const std::string nonce = phone.next_nonce();
  auto stored = phone_exchange(
      port, &phone.keys,
      phone.signed_request("PUT", "/file/" + digest, body, nonce, std::string(kFiles)));
  ASSERT_EQ(stored.status, 200);
  EXPECT_TRUE(signature_verifies(stored, "/file/" + digest, nonce));
  auto kept = inbox->open_inbox_file(phone.keys.device_id, "tamsu-5", "chunks/0001/mic.wav");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::string(kept->span().begin(), kept->span().end()) == body);
  EXPECT_EQ(files_in(incoming()), 0u);
}

TEST_F(StreamedUploads, CutStalledAndOversizedBodiesLeaveNothing) {
  const std::string body = testing::noise_bytes(std::size_t{2} << 20);
  const std::string digest = common::sha256_tagged_hex(body);
  const std::string request =
      phone.signed_request("PUT", "/file/" + digest, body, phone.next_nonce(), std::string(kFiles));
  {
    // Three quarters of the body, then the phone goes away.
    phone_sim::KeptConnection connection(connect_to(port), &phone.keys);
    ASSERT_TRUE(connection.send(std::string_view(request).substr(0, request.size() * 3 / 4)));
    ASSERT_TRUE(settles_at(incoming(), 1)) << "the half that came is written as it came";
  }
  EXPECT_TRUE(settles_at(incoming(), 0));
  EXPECT_TRUE(nothing_staged());

  // Half the body, then silence past the frame deadline.
  const auto stalled = phone_exchange(port, &phone.keys, request.substr(0, request.size() / 2),
                                      request.substr(request.size() / 2), 600ms);
  EXPECT_EQ(stalled.status, 408);
  EXPECT_FALSE(stalled.has("x-tamsu-signature"));
  EXPECT_TRUE(settles_at(incoming(), 0));

  // Past the limit: refused from the head, before a byte is taken.
  const auto too_large =
      phone_exchange(port, &phone.keys,
                     phone.signed_head("PUT", "/file/" + digest, digest, kMaxInboxUpload + 1,
                                       phone.next_nonce(), std::string(kFiles)));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(files_in(incoming()), 0u);
  EXPECT_TRUE(nothing_staged());
}

// An unpairing that comes while an upload of the phone is in its work waits
// for that work to end, then clears what it stored: nothing of the phone
// stays staged, and its next request is refused.
TEST_F(StreamedUploads, AnUnpairingWaitsForTheUploadInWorkAndClearsWhatItStored) {
  const std::string body = testing::noise_bytes(std::size_t{1} << 20);
  const std::string digest = common::sha256_tagged_hex(body);
  std::promise<void> in_keep;
  std::atomic<bool> unpaired{false};
  on_keep = [&] {
    in_keep.set_value();
    // Long enough for an unpairing that does not wait to be done.
    for (int i = 0; i < 50 && !unpaired; ++i) std::this_thread::sleep_for(10ms);
  };
  std::thread unpairing([&] {
    in_keep.get_future().wait();
    EXPECT_TRUE(unpair_phone(handle->pairing(), desk(), phone.keys.device_id));
    unpaired = true;
  });
  const auto stored = phone_exchange(port, &phone.keys,
                                     phone.signed_request("PUT", "/file/" + digest, body,
                                                          phone.next_nonce(), std::string(kFiles)));
  unpairing.join();
  on_keep = nullptr;
  EXPECT_EQ(stored.status, 200);
  EXPECT_FALSE(inbox->open_inbox_file(phone.keys.device_id, "tamsu-5", "chunks/0001/mic.wav"));
  EXPECT_FALSE(fs::exists(inbox->phone_sessions_dir(phone.keys.device_id)));
  EXPECT_EQ(files_in(incoming()), 0u);
  const auto after = phone_exchange(port, &phone.keys,
                                    phone.signed_request("PUT", "/file/" + digest, body,
                                                         phone.next_nonce(), std::string(kFiles)));
  EXPECT_EQ(after.status, 401);
  EXPECT_FALSE(fs::exists(inbox->phone_sessions_dir(phone.keys.device_id)));
}

// The budget counts what a body holds in memory. One stored as it arrives
// holds two pieces: a second upload and a hello go in beside it, where
// their stated lengths would not fit. One held (it may be the phone's
// envelope; a record the exchange takes whole) holds its bytes: the second
// of two is refused once they pass the budget, and the first still kept.
TEST_F(StreamedUploads, TheBudgetCountsWhatABodyHoldsInMemory) {
  constexpr std::size_t kBody = std::size_t{7} << 20;
  constexpr std::size_t kLastFrame = 64 * 1024;
  SyncServerLimits limits;
  limits.port = 0;
  limits.deadline = 5s;
  limits.body_budget = std::uint64_t{12} << 20;
  listen(limits);
  const auto files = [](std::string_view session, std::string_view file) {
    return fmt::format("X-Tamsu-Session: {}\r\nX-Tamsu-File: {}\r\n", session, file);
  };
  struct Case {
    std::string_view what;
    char first_byte;
    std::string first, second;
    int second_status;
  };
  const Case cases[] = {
      {"stored as it arrives", 'R', files("tamsu-5", "chunks/0001/mic.wav"),
       files("tamsu-5", "chunks/0002/mic.wav"), 200},
      {"held, as it may be an envelope", '{', files("tamsu-6", "chunks/0001/mic.opus"),
       files("tamsu-6", "chunks/0002/mic.opus"), 503},
      {"held whole by the exchange", '{', files("profile", "tags.json"),
       files("profile", "contacts.json"), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = testing::noise_bytes(kBody);
    body[0] = c.first_byte;
    const std::string digest = common::sha256_tagged_hex(body);
    // The first is held before its last frame while the others come.
    phone_sim::KeptConnection first(connect_to(port), &phone.keys);
    const auto told =
        first.ask(phone.signed_head("PUT", "/file/" + digest, digest, kBody, phone.next_nonce(),
                                    c.first + "Expect: 100-continue\r\n"));
    ASSERT_TRUE(told);
    ASSERT_EQ(told->status, 100);
    ASSERT_TRUE(first.send(std::string_view(body).substr(0, kBody - kLastFrame)));
    std::this_thread::sleep_for(300ms);  // taken in before the second comes

    const auto second = phone_exchange(
        port, &phone.keys,
        phone.signed_request("PUT", "/file/" + digest, body, phone.next_nonce(), c.second));
    EXPECT_EQ(second.status, c.second_status);
    const auto hello =
        phone_exchange(port, &phone.keys,
                       phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                                            phone.next_nonce()));
    EXPECT_EQ(hello.status, 200);
    ASSERT_TRUE(first.send(std::string_view(body).substr(kBody - kLastFrame)));
    const auto kept = first.read_reply();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_TRUE(settles_at(incoming(), 0));
  }
  // Both uploads stored as they arrived are in the inbox whole.
  for (const char* name : {"chunks/0001/mic.wav", "chunks/0002/mic.wav"}) {
    const auto stored = inbox->open_inbox_file(phone.keys.device_id, "tamsu-5", name);
    ASSERT_TRUE(stored) << name;
    EXPECT_EQ(stored->span().size(), kBody) << name;
  }
}

}  // namespace
}  // namespace tamsu::phone_sync::listener_test
