#include "tamsu/phone_sync/inbox.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inbox_test_files.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::set_mtime;
using test::write_file;

constexpr std::string_view kPhone = "phone-A";
constexpr std::string_view kSession = "tamsu-5";

std::span<const std::uint8_t> bytes_of(std::string_view text) { return syncsafe::as_bytes(text); }
std::string text_of(const sealfile::SecretBytes& bytes) {
  return {bytes.span().begin(), bytes.span().end()};
}
std::string digest_of(std::string_view text) { return common::sha256_tagged_hex(text); }
class Inbox : public ::testing::Test {
 protected:
  fs::path dir() const { return profile_.root() / "sync.desk.inbox"; }
  std::string folder() const { return phone_folder_name(kPhone); }
  std::expected<void, InboxError> store(std::string_view name, std::string_view body,
                                        std::string_view session = kSession) {
    return inbox_.store_staged_file(kPhone, session, name, digest_of(body), bytes_of(body));
  }
  // An envelope for this machine, as its phone would seal it.
  std::string envelope_for_me(std::string_view payload, std::uint32_t schema = 2) const {
    return testing::phone_envelope(payload, {"desk-1", me_.public_key.bytes}, schema);
  }

  sealfile::testing::SealedProfile profile_;
  PhoneInbox inbox_{dir()};
  sealfile::ContentKeyPair me_ = sealfile::new_content_key_pair();
};

TEST_F(Inbox, UploadsAreSealedUnderTheirOwnNameAndPhone) {
  std::string body(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(store("chunks/1/a.wav", body));
  const fs::path staged = *inbox_.staged_file_path(kPhone, kSession, "chunks/1/a.wav");
  EXPECT_EQ(staged, dir() / "sessions" / folder() / "tamsu-5" / "chunks/1/a.wav");
  EXPECT_EQ(test::read_file(staged).substr(0, 4), "TSE1");
  auto opened = inbox_.open_inbox_file(kPhone, kSession, "chunks/1/a.wav");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(text_of(*opened) == body);
  EXPECT_TRUE(inbox_.staged_file_matches(kPhone, kSession, "chunks/1/a.wav", digest_of(body)));
  EXPECT_FALSE(inbox_.staged_file_matches(kPhone, kSession, "chunks/1/a.wav", digest_of("x")));

  // The device file holds the id exactly, and a later upload leaves it.
  const fs::path device = dir() / "sessions" / folder() / "device";
  EXPECT_EQ(test::read_file(device), kPhone);
  struct stat before {};
  ASSERT_EQ(::stat(device.c_str(), &before), 0);
  ASSERT_TRUE(store("b.txt", "more"));
  struct stat after {};
  ASSERT_EQ(::stat(device.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Copied under another phone or renamed, the label no longer matches.
  log::Capture logs;
  const fs::path other = dir() / "sessions" / phone_folder_name("phone-B") / "tamsu-5" / "a.wav";
  fs::create_directories(other.parent_path());
  fs::copy_file(staged, other);
  fs::copy_file(staged, staged.parent_path() / "renamed.wav");
  EXPECT_FALSE(inbox_.open_inbox_file("phone-B", kSession, "a.wav"));
  EXPECT_FALSE(inbox_.open_inbox_file(kPhone, kSession, "chunks/1/renamed.wav"));
  EXPECT_EQ(logs.count_containing("sync: inbox open tamsu-5/a.wav: "), 1);
  EXPECT_EQ(logs.count_containing("sync: inbox open tamsu-5/chunks/1/renamed.wav: "), 1);

  // A staged file of only the magic does not open.
  write_file(staged.parent_path() / "short", "TSE1");
  EXPECT_FALSE(inbox_.open_inbox_file(kPhone, kSession, "chunks/1/short"));
}

TEST_F(Inbox, RefusedUploadsLeaveNothing) {
  for (const char* name : {"x.plaintext", ".plaintext", "../x", "/x", "a//b", "a.tmp", "a.seal.tmp",
                           "a.tmp.12.3", "sub/b.tmp.4"}) {
    EXPECT_EQ(store(name, "body"), std::unexpected(InboxError::BadName)) << name;
  }
  EXPECT_EQ(store("a.wav", "body", "tamsu-900000000000"), std::unexpected(InboxError::BadName));
  EXPECT_EQ(inbox_.store_staged_file(kPhone, kSession, "a.wav", "SHA256:x", bytes_of("body")),
            std::unexpected(InboxError::HashMismatch));
  std::string upper = digest_of("body");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "sha256:");
  EXPECT_EQ(inbox_.store_staged_file(kPhone, kSession, "a.wav", upper, bytes_of("body")),
            std::unexpected(InboxError::HashMismatch));
  EXPECT_EQ(inbox_.store_staged_file(kPhone, kSession, "a.wav", digest_of("body").substr(7),
                                     bytes_of("body")),
            std::unexpected(InboxError::HashMismatch));
  EXPECT_FALSE(fs::exists(dir()));

  // The size is judged before any hashing: a wrong digest on a body one
  // byte too large is TooLarge; exactly 256 MiB is stored.
  std::vector<std::uint8_t> big(kMaxInboxUpload + 1, 0);
  EXPECT_EQ(inbox_.store_staged_file(kPhone, kSession, "big", "sha256:none", big),
            std::unexpected(InboxError::TooLarge));
  EXPECT_FALSE(fs::exists(dir()));
  big.pop_back();
  EXPECT_EQ(inbox_.store_staged_file(kPhone, kSession, "big", "sha256:none", big),
            std::unexpected(InboxError::HashMismatch));
}

// Over the limit an upload is refused on its size alone: a counting digest
// sees none of its bytes. At the limit it sees every byte once. The bodies
// are untouched anonymous pages, which cost nothing until read.
TEST(UploadChecks, TheSizeIsJudgedBeforeAnyByteIsHashed) {
  const std::size_t mapped = kMaxInboxUpload + 1;
  void* pages =
      ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::span<const std::uint8_t> all(static_cast<const std::uint8_t*>(pages), mapped);
  std::size_t hashed = 0;
  const detail::UploadDigest counting = [&hashed](std::span<const std::uint8_t> bytes) {
    hashed += bytes.size();
    return std::string("sha256:counted");
  };
  struct Case {
    std::size_t size;
    std::string_view digest;
    std::expected<void, InboxError> result;
    std::size_t hashed;
  };
  const Case cases[] = {
      {kMaxInboxUpload + 1, "sha256:counted", std::unexpected(InboxError::TooLarge), 0},
      {kMaxInboxUpload + 1, "sha256:other", std::unexpected(InboxError::TooLarge), 0},
      {kMaxInboxUpload, "sha256:counted", {}, 268'435'456},
      {kMaxInboxUpload, "sha256:other", std::unexpected(InboxError::HashMismatch), 268'435'456},
  };
  for (const Case& c : cases) {
    hashed = 0;
    EXPECT_EQ(detail::check_upload(all.first(c.size), c.digest, counting), c.result) << c.size;
    EXPECT_EQ(hashed, c.hashed) << c.size;
  }
  ::munmap(pages, mapped);
}

TEST_F(Inbox, PhoneEnvelopesAreKeptAsTheyCame) {
  const std::string envelope = envelope_for_me("captions");
  ASSERT_TRUE(store("notes.json", envelope));
  EXPECT_EQ(test::read_file(*inbox_.staged_file_path(kPhone, kSession, "notes.json")), envelope);
  const std::string schema3 = envelope_for_me("captions", 3);
  ASSERT_TRUE(store("other.json", schema3));
  EXPECT_EQ(test::read_file(*inbox_.staged_file_path(kPhone, kSession, "other.json")).substr(0, 4),
            "TSE1");

  // Without a content key a plain body fails, an envelope is still taken.
  sealfile::sealing_state().clear_active_content_key();
  sealfile::sealing_state().clear_sealing_keys();
  log::Capture logs;
  EXPECT_EQ(store("chunks/1/a.wav", "plain"), std::unexpected(InboxError::Io));
  EXPECT_EQ(logs.count("sync: inbox seal tamsu-5/chunks/1/a.wav: this profile has no content key"),
            1);
  EXPECT_TRUE(store("second.json", envelope));
}

TEST_F(Inbox, AFailedReplacementKeepsTheOldFileWhole) {
  ASSERT_TRUE(store("a.wav", "old content"));
  const fs::path staged = *inbox_.staged_file_path(kPhone, kSession, "a.wav");
  const std::string old_bytes = test::read_file(staged);
  for (std::size_t n = 1;; ++n) {
    syncsafe::testing::WriteFaults faults(dir(), n);
    auto stored = store("a.wav", "new content");
    if (!faults.fired()) {
      ASSERT_TRUE(stored);
      break;
    }
    EXPECT_EQ(stored, std::unexpected(InboxError::Io));
    EXPECT_EQ(test::read_file(staged), old_bytes) << "step " << n;
  }
  EXPECT_EQ(text_of(*inbox_.open_inbox_file(kPhone, kSession, "a.wav")), "new content");
}

TEST_F(Inbox, LiveTranscriptUploadsNoteTheirContentDigest) {
  const EnvelopeKeys keys{&me_.secret, "desk-1"};
  auto upload = [&](std::string_view name, std::string_view body) {
    return store_uploaded_file(inbox_, kPhone, kSession, name, digest_of(body), bytes_of(body),
                               keys);
  };
  ASSERT_TRUE(upload("transcript.json", "{}"));
  EXPECT_FALSE(fs::exists(*inbox_.staged_file_path(kPhone, kSession, "transcript.json.plaintext")));
  ASSERT_TRUE(upload("live_transcript.jsonl", "line\n"));
  EXPECT_EQ(inbox_.read_plaintext_marker(kPhone, kSession, "live_transcript.jsonl"),
            digest_of("line\n"));
  ASSERT_TRUE(upload("live_transcript.jsonl", envelope_for_me("opened\n")));
  EXPECT_EQ(inbox_.read_plaintext_marker(kPhone, kSession, "live_transcript.jsonl"),
            digest_of("opened\n"));
  const std::string foreign =
      testing::phone_envelope("x", {"desk-2", sealfile::new_content_key_pair().public_key.bytes});
  ASSERT_TRUE(upload("live_transcript.jsonl", foreign));
  EXPECT_FALSE(inbox_.read_plaintext_marker(kPhone, kSession, "live_transcript.jsonl"));
}

TEST_F(Inbox, StagedSessionsAreListedAndRemovedPerPhone) {
  ASSERT_TRUE(store("a", "1"));
  ASSERT_TRUE(inbox_.store_staged_file("phone-B", "tamsu-2", "a", digest_of("1"), bytes_of("1")));
  const fs::path mine = dir() / "sessions" / folder();
  fs::create_directories(mine / "tamsu-900000000000");
  fs::create_directories(mine / "notes");
  write_file(mine / "tamsu-8", "a file");
  fs::create_symlink(mine / "tamsu-5", mine / "tamsu-6");
  fs::create_directories(dir() / "sessions" / "0123456789abcdef" / "tamsu-1");
  // A copy of the phone's folder under another name is listed with it, in
  // one order; a phone folder that is a link is not followed.
  const fs::path copy = dir() / "sessions" / "fedcba9876543210";
  fs::create_directories(copy / "tamsu-3");
  write_file(copy / "device", kPhone);
  fs::create_symlink(mine, dir() / "sessions" / "1111111111111111");
  log::Capture logs;
  EXPECT_EQ(inbox_.list_staged_sessions(),
            (std::vector<StagedSession>{{"phone-A", "tamsu-3"},
                                        {"phone-A", "tamsu-5"},
                                        {"phone-A", "tamsu-900000000000"},
                                        {"phone-B", "tamsu-2"}}));
  EXPECT_EQ(logs.count_containing("name no device"), 1);

  ASSERT_TRUE(
      store_inbox_record(inbox_, kPhone, "profile", "tags.json", digest_of("[]"), bytes_of("[]")));
  ASSERT_TRUE(inbox_.remove_phone_inbox(kPhone));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(dir() / "records" / folder()));
  EXPECT_TRUE(fs::exists(dir() / "sessions" / phone_folder_name("phone-B")));
  EXPECT_TRUE(inbox_.remove_phone_inbox("never-uploaded"));
}

TEST_F(Inbox, StagedRecords) {
  for (auto [kind, name] : {std::pair{"profile", "tags.json"},
                            {"profile", "contacts.json"},
                            {"profile", "voices.json"},
                            {"tamsu-5", "meta.json"}}) {
    EXPECT_TRUE(inbox_record_kind(kind, name)) << kind << "/" << name;
  }
  for (auto [kind, name] : {std::pair{"profile", "meta.json"},
                            {"tamsu-5", "tags.json"},
                            {"Profile", "tags.json"},
                            {"tamsu-900000000000", "meta.json"}}) {
    EXPECT_FALSE(inbox_record_kind(kind, name)) << kind << "/" << name;
  }
  EXPECT_TRUE(list_inbox_records(inbox_, kPhone).empty());

  const std::string tags = R"(["work"])";
  ASSERT_TRUE(
      store_inbox_record(inbox_, kPhone, "profile", "tags.json", digest_of(tags), bytes_of(tags)));
  const fs::path stored = dir() / "records" / folder() / "profile" / "tags.json";
  EXPECT_EQ(test::read_file(stored).substr(0, 4), "TSE1");
  EXPECT_EQ(text_of(*read_inbox_record(inbox_, kPhone, "profile", "tags.json")), tags);
  EXPECT_TRUE(inbox_record_matches(inbox_, kPhone, "profile", "tags.json", digest_of(tags)));
  EXPECT_EQ(
      store_inbox_record(inbox_, kPhone, "profile", "meta.json", digest_of(tags), bytes_of(tags)),
      std::unexpected(InboxError::BadName));
  ASSERT_TRUE(
      store_inbox_record(inbox_, kPhone, "tamsu-5", "meta.json", digest_of("{}"), bytes_of("{}")));

  ASSERT_TRUE(write_merge_receipt(inbox_, kPhone, "profile", "tags.json", digest_of(tags),
                                  {{"b", "x"}, {"a", "y"}}));
  EXPECT_EQ(test::read_file(dir() / "records" / folder() / "profile" / "tags.merged.json"),
            R"({"hash":")" + digest_of(tags) + R"(","ids":{"a":"y","b":"x"}})");
  ASSERT_TRUE(write_merge_receipt(inbox_, kPhone, "tamsu-5", "meta.json", "sha256:m", {}));
  EXPECT_TRUE(fs::exists(dir() / "records" / folder() / "tamsu-5" / "meta.merged.json"));
  EXPECT_EQ(list_inbox_records(inbox_, kPhone),
            (std::vector<std::pair<std::string, std::string>>{{"profile", "tags.json"},
                                                              {"tamsu-5", "meta.json"}}));
  auto receipt = read_merge_receipt(inbox_, kPhone, "profile", "tags.json");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->ids, (records::TextMap{{"a", "y"}, {"b", "x"}}));
  write_file(dir() / "records" / folder() / "profile" / "tags.merged.json",
             R"({"hash":"sha256:h","ids":{"a":1}})");
  EXPECT_EQ(read_merge_receipt(inbox_, kPhone, "profile", "tags.json"),
            (MergeReceipt{"sha256:h", std::nullopt}));

  remove_inbox_record(inbox_, kPhone, "profile", "tags.json");
  EXPECT_FALSE(fs::exists(stored));
}

// The simulator's envelope is the one python3-cryptography makes from the
// same inputs (testing/envelope_vectors.py), and the desktop opens it.
TEST(PhoneEnvelope, MatchesThePythonMaking) {
  auto counting = [](int from) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(static_cast<std::size_t>(from) + i);
    return bytes;
  };
  testing::EnvelopeDraw draw;
  draw.payload_key = counting(201);
  draw.ephemeral_secret = counting(101);
  for (std::size_t i = 0; i < 12; ++i) {
    draw.payload_nonce[i] = static_cast<std::uint8_t>(11 + i);
    draw.wrap_nonce[i] = static_cast<std::uint8_t>(31 + i);
  }
  const auto secret = counting(1);
  const auto recipient_pub = testing::detail::x25519_public(secret);
  EXPECT_EQ(common::base64_encode(recipient_pub), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
  const std::string text =
      testing::phone_envelope("live captions\n", {"desk-1", recipient_pub}, draw);
  auto envelope = json::parse_json(text);
  ASSERT_TRUE(envelope);
  const json::JsonValue& to = (*envelope->find("recipients")->as_list())[0];
  EXPECT_EQ(*to.find("ephemeral_pub_b64")->as_string(),
            "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY=");
  EXPECT_EQ(*to.find("wrapped_b64")->as_string(),
            "AbiJMIOVm7Xyq/edeazzDwhpQ6m/dChTJfWC55ZA1E6tV9U4oih+1xuL/wVgl0aM");
  EXPECT_EQ(*envelope->find("ciphertext_b64")->as_string(),
            "MHHj2fcL1RVXclSlrWqF3kR6ssi8mPa/n8AuwVSW");
  auto opened = sealfile::open_envelope_v2(text, sealfile::SecretKey32(secret), "desk-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), "live captions\n");
}

}  // namespace
}  // namespace tamsu::phone_sync
