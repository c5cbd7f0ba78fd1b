#include "tamsu/phone_sync/inbox_upload.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inbox_test_files.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStreamPhone = "phone-A";
constexpr std::string_view kStreamSession = "tamsu-5";
constexpr std::string_view kChunk = "chunks/0001/mic.wav";

std::string upload_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

std::size_t upload_entries(const fs::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

class StreamedUpload : public ::testing::Test {
 protected:
  fs::path dir() const { return profile_.root() / "sync.desk.inbox"; }
  fs::path staged_sessions() const { return dir() / "sessions"; }
  fs::path incoming() const { return incoming_uploads_dir(inbox_); }

  StagedUpload begin(std::string_view name, std::string_view body) {
    auto upload = StagedUpload::begin(inbox_, kStreamPhone, kStreamSession, name, body.size());
    EXPECT_TRUE(upload);
    return std::move(*upload);
  }
  // The body in pieces of growing, uneven sizes, as TLS records and reads
  // cut it.
  static void feed(StagedUpload& upload, std::string_view body,
                   std::size_t up_to = std::string_view::npos) {
    up_to = std::min(up_to, body.size());
    for (std::size_t at = 0, size = 1; at < up_to; at += size, size = size * 2 + 5) {
      upload.write(syncsafe::as_bytes(body.substr(at, std::min(size, up_to - at))));
    }
  }

  sealfile::testing::SealedProfile profile_;
  PhoneInbox inbox_{dir()};
  sealfile::ContentKeyPair me_ = sealfile::new_content_key_pair();
};

TEST_F(StreamedUpload, IsSealedAsItArrivesAndKeptAsTheWholeBody) {
  const std::string body = upload_pattern((std::size_t{3} << 20) + 17);
  auto upload = begin(kChunk, body);
  feed(upload, body, body.size() / 2);
  // Half-way the body is only in the incoming folder, sealed.
  ASSERT_EQ(upload_entries(incoming()), 1u);
  EXPECT_FALSE(fs::exists(staged_sessions()));
  const fs::path temp = fs::directory_iterator(incoming())->path();
  EXPECT_EQ(test::read_file(temp).substr(0, 4), "TSE1");
  feed(upload, std::string_view(body).substr(body.size() / 2));
  EXPECT_EQ(upload.size(), body.size());
  EXPECT_EQ(upload.digest(), common::sha256_tagged_hex(body));
  ASSERT_TRUE(upload.keep(common::sha256_tagged_hex(body), {}));

  EXPECT_EQ(upload_entries(incoming()), 0u);
  auto opened = inbox_.open_inbox_file(kStreamPhone, kStreamSession, kChunk);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::string(opened->span().begin(), opened->span().end()) == body);
  EXPECT_EQ(test::read_file(inbox_.phone_sessions_dir(kStreamPhone) / "device"), kStreamPhone);
}

// Every way an upload ends without being kept leaves the inbox as it was
// and no temporary file behind.
TEST_F(StreamedUpload, CutShortRefusedOrFailedLeavesNothing) {
  const std::string body = upload_pattern(std::size_t{2} << 20);
  {
    // The connection went half-way: the request never reaches `keep`.
    auto upload = begin(kChunk, body);
    feed(upload, body, body.size() / 3);
    EXPECT_EQ(upload_entries(incoming()), 1u);
  }
  EXPECT_EQ(upload_entries(incoming()), 0u);
  {
    auto upload = begin(kChunk, body);
    feed(upload, body);
    auto kept = upload.keep(common::sha256_tagged_hex("another body"), {});
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), InboxError::HashMismatch);
  }
  {
    // The disk fills while it is written.
    log::Capture logs;
    auto upload = begin(kChunk, body);
    feed(upload, body, 100);
    syncsafe::testing::AppendFaults disk(incoming());
    disk.fail_with(syncsafe::IoError::with_message(syncsafe::IoErrorKind::StorageFull,
                                                   "No space left on device"));
    feed(upload, std::string_view(body).substr(100));
    EXPECT_EQ(upload_entries(incoming()), 0u) << "the temporary file goes at the failure";
    auto kept = upload.keep(common::sha256_tagged_hex(body), {});
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), InboxError::Io);
    EXPECT_EQ(logs.count_containing("sync: inbox write tamsu-5/chunks/0001/mic.wav"), 1);
  }
  EXPECT_EQ(upload_entries(incoming()), 0u);
  EXPECT_FALSE(fs::exists(staged_sessions()));

  // Refused before a byte is taken.
  auto too_large =
      StagedUpload::begin(inbox_, kStreamPhone, kStreamSession, kChunk, kMaxInboxUpload + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), InboxError::TooLarge);
  EXPECT_TRUE(StagedUpload::begin(inbox_, kStreamPhone, kStreamSession, kChunk, kMaxInboxUpload));
  for (std::string_view bad : {"a.wav.plaintext", "../a.wav", "a.wav.tmp"}) {
    auto refused = StagedUpload::begin(inbox_, kStreamPhone, kStreamSession, bad, 4);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), InboxError::BadName);
  }
  EXPECT_EQ(upload_entries(incoming()), 0u);
  EXPECT_FALSE(fs::exists(staged_sessions()));
}

// What may be the phone's envelope is held and stored as it came, like the
// whole-body store does; so is the live transcript, with its marker.
TEST_F(StreamedUpload, EnvelopesAndTheLiveTranscriptAreStoredWhole) {
  const std::string envelope =
      "\n " + testing::phone_envelope("payload", {"desk-1", me_.public_key.bytes}, 2);
  auto upload = begin("audio.m4a", envelope);
  feed(upload, envelope);
  EXPECT_EQ(upload_entries(incoming()), 0u);
  ASSERT_TRUE(upload.keep(common::sha256_tagged_hex(envelope), {}));
  EXPECT_EQ(test::read_file(*inbox_.staged_file_path(kStreamPhone, kStreamSession, "audio.m4a")),
            envelope);

  const std::string lines = "{\"t\":1}\n{\"t\":2}\n";
  auto live = begin("live_transcript.jsonl", lines);
  feed(live, lines);
  ASSERT_TRUE(live.keep(common::sha256_tagged_hex(lines), {}));
  EXPECT_EQ(inbox_.read_plaintext_marker(kStreamPhone, kStreamSession, "live_transcript.jsonl"),
            common::sha256_tagged_hex(lines));
}

TEST_F(StreamedUpload, StaleTemporaryFilesOfAStoppedProcessGo) {
  fs::create_directories(incoming());
  test::write_file(incoming() / "upload.tmp.1.1", "old");
  test::set_mtime(incoming() / "upload.tmp.1.1",
                  std::chrono::system_clock::now() - std::chrono::hours(2));
  test::write_file(incoming() / "upload.tmp.1.2", "live");
  EXPECT_EQ(remove_stale_uploads(inbox_, std::chrono::minutes(5)), 1u);
  EXPECT_FALSE(fs::exists(incoming() / "upload.tmp.1.1"));
  EXPECT_TRUE(fs::exists(incoming() / "upload.tmp.1.2"));
}

}  // namespace
}  // namespace tamsu::phone_sync
