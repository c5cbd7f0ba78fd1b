// The wipe of a key set (and of the sync identity's text) seen on the freed
// blocks themselves: this program replaces the global allocator so that
// every block the wipe lets go is searched for the secrets before it goes
// back to malloc. (Its own program, as the replacement holds for the whole
// process.)
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "tamsu/records/key_set.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/records/sync_identity.hpp"

namespace {

// Every secret of the set below carries this mark; set while a test watches.
constexpr std::string_view kMark = "SECRET-";
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_freed{0};
std::atomic<std::size_t> g_holding_secret{0};

// Voice vectors are secrets as much as texts: two floats side by side mark
// them.
constexpr float kVoiceMark[] = {1234.5678F, -8765.4321F};

void inspect(void* block) {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  const std::size_t size = ::malloc_usable_size(block);
  g_freed.fetch_add(1, std::memory_order_relaxed);
  if (::memmem(block, size, kMark.data(), kMark.size()) != nullptr ||
      ::memmem(block, size, kVoiceMark, sizeof(kVoiceMark)) != nullptr)
    g_holding_secret.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// A sort's buffer comes from the nothrow form; the sanitizer's own would
// not match the free below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}

namespace tamsu::records {
namespace {

json::Result<DecryptedKeys> read_key_set(std::string_view text) {
  return deserialize_decrypted_keys(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Long texts sit in blocks of their own, short ones inside list elements
// and map nodes; member names are secrets too where they come from a
// newer build. The wipe and the destructor alike leave none of them in a
// block they let go.
TEST(KeySetWipe, NoBlockLetGoStillHoldsASecret) {
  const std::string_view stored =
      R"({"schema_version":4,)"
      R"("providers":{"openai":{"api_key":"SECRET-sk-0123456789abcdefghij","model":"m",)"
      R"("org":"SECRET-org"},"zed":{"api_key":"SECRET-zed-0123456789abcdef"}},)"
      R"("integrations":["SECRET-i1",{"token":"SECRET-hook-0123456789abcdef",)"
      R"("SECRET-name":[1,"SECRET-i2"]}],)"
      R"("calendar_subscriptions":["SECRET-cal-0123456789abcdefghij"],)"
      R"("mcp_token":"SECRET-mcp-0123456789abcdefghij",)"
      R"("install_privkey":"SECRET-priv-0123456789abcdefghijklmnopqrstuvwxyz",)"
      R"("SECRET-newer-member":"SECRET-x"})";
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "wipe");
    auto keys = read_key_set(stored);
    ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
    ASSERT_FALSE(keys->other_members.empty());
    ASSERT_FALSE(keys->other_providers.empty());
    std::optional<DecryptedKeys> held(std::move(*keys));
    g_freed = 0;
    g_holding_secret = 0;
    g_watching = true;
    if (by_destructor) {
      held.reset();
    } else {
      held->wipe();
    }
    g_watching = false;
    EXPECT_GT(g_freed.load(), 10U);
    EXPECT_EQ(g_holding_secret.load(), 0U);
  }
}

// The voices are secrets too: ids, names, addresses, their sessions and
// vectors (as numbers and as Base64 texts). Lists that grow or shrink while
// the set is read, or while a voice or a sample is added or a voice taken
// out, let go of their old blocks only once those hold nothing of a voice;
// the wipe and the destructor leave nothing either.
TEST(KeySetWipe, NoBlockLetGoStillHoldsAVoice) {
  // Reserved whole: the blocks a growing text let go would still hold marks
  // for a later allocation of the set to be blamed for.
  std::string stored;
  stored.reserve(8192);
  stored = R"({"schema_version":4,"providers":{},"voiceprints":[)";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) stored += ",";
    stored += R"({"id":"SECRET-v)" + std::to_string(i) +
              R"(","display_name":"SECRET-Ana","email":"SECRET-a@x.org",)"
              R"("vector":[1234.5678,-8765.4321],"vectors":[[1234.5678,-8765.4321]],)"
              R"("samples":[{"model":"m","v":"SECRET-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
              R"("session":"SECRET-s","speaker":1,"at":5}],"created_at_unix_seconds":1,)"
              R"("session_ids":["SECRET-s1","SECRET-s2","SECRET-s3"],"contact_id":"SECRET-c",)"
              R"("SECRET-newer":"SECRET-x"})";
  }
  stored +=
      R"(],"voice_removed":[{"voice":"SECRET-v9","session":"SECRET-s","at":1},)"
      R"({"voice":"SECRET-v8","at":2}],)"
      R"("voice_deleted":[{"id":"SECRET-v7","at":1,"into":"SECRET-v6"},{"id":"SECRET-v5","at":2}]})";
  const std::map<std::string, std::int64_t> deleted_contacts = {{"SECRET-c", 9}};
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "wipe");
    g_freed = 0;
    g_holding_secret = 0;
    g_watching = true;
    {
      auto keys = read_key_set(stored);
      ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
      ASSERT_EQ(keys->voiceprints.size(), 5U);
      ASSERT_EQ(keys->voiceprints[0].vector.size(), 2U);
      for (int i = 0; i < 5; ++i) {
        Sample sample;
        sample.key.speaker = static_cast<std::uint32_t>(10 + i);
        sample.model = "m";
        sample.v = "SECRET-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
        add_voice_sample(keys->voiceprints[0].samples, std::move(sample));
        Voiceprint voice;
        voice.id = "SECRET-new";
        voice.vector = {kVoiceMark[0], kVoiceMark[1]};
        add_voiceprint(keys->voiceprints, std::move(voice));
      }
      // The voices of a deleted contact go, the others stay.
      drop_voiceprints_of_deleted_contacts(*keys, deleted_contacts);
      ASSERT_EQ(keys->voiceprints.size(), 5U);
      ASSERT_EQ(keys->voice_deleted.size(), 7U);
      std::optional<DecryptedKeys> held(std::move(*keys));
      if (!by_destructor) held->wipe();
    }
    g_watching = false;
    EXPECT_GT(g_freed.load(), 10U);
    EXPECT_EQ(g_holding_secret.load(), 0U);
  }
}

// A set is written out to be sealed at every save. A set with a few voices
// is larger than the writer's first block, and the provider keys at its
// start are in every block the growing text lets go.
TEST(KeySetWipe, WritingALargeSetLetsGoOfNoBlockHoldingASecret) {
  std::string stored;
  stored.reserve(64 * 1024);
  stored = R"({"schema_version":4,)"
           R"("providers":{"openai":{"api_key":"SECRET-sk-0123456789abcdefghij"}},)"
           R"("mcp_token":"SECRET-mcp-0123456789abcdefghij","voiceprints":[)";
  const std::string sample_bytes(1400, 'A');
  for (int i = 0; i < 40; ++i) {
    if (i > 0) stored += ",";
    stored += R"({"id":"SECRET-v)" + std::to_string(i) +
              R"(","display_name":"SECRET-Ana","vector":[1234.5678,-8765.4321],)"
              R"("samples":[{"model":"m","v":"SECRET-)" +
              sample_bytes +
              R"(","session":"SECRET-s","speaker":1,"at":5}],)"
              R"("created_at_unix_seconds":1})";
  }
  stored += "]}";
  auto keys = read_key_set(stored);
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();

  g_freed = 0;
  g_holding_secret = 0;
  g_watching = true;
  std::size_t written = 0;
  {
    auto text = serialize_decrypted_keys(*keys);
    ASSERT_TRUE(text.has_value());
    written = text->size();
    g_watching = false;
    {
      auto back = read_key_set(*text);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_TRUE(*back == *keys) << "the grown text is the whole set";
    }
    g_watching = true;
    // What the callers do with the text once it is sealed.
    wipe_record(*text);
  }
  g_watching = false;
  ASSERT_GT(written, 4U * 16 * 1024) << "the set outgrows the writer's first block";
  EXPECT_EQ(g_holding_secret.load(), 0U) << g_freed.load() << " blocks let go";
}

// The sync identity is sealed the same way: its keys come first in its text,
// and an identity with a few paired phones (each with its certificate)
// outgrows the writer's first block.
TEST(KeySetWipe, WritingASyncIdentityWithSeveralPhonesLetsGoOfNoBlockHoldingAKey) {
  SyncIdentity identity;
  identity.device_id = "desktop";
  identity.ed25519_seed_b64 = "SECRET-seed-0123456789abcdefghijklmnopqrstu";
  identity.x25519_secret_b64 = "SECRET-x25519-0123456789abcdefghijklmnopqr";
  identity.tls_key_der_b64 = "SECRET-tls-" + std::string(180, 'K');
  identity.tls_cert_der_b64 = std::string(600, 'C');
  for (int i = 0; i < 4; ++i) {
    PairedPhone phone;
    phone.device_id = "phone-" + std::to_string(i);
    phone.name = "Phone";
    phone.platform = "android";
    phone.ed25519_pub_b64 = std::string(44, 'P');
    phone.tls_cert_der_b64 = std::string(700, 'C');
    phone.pairing_key_b64 = "SECRET-pairing-0123456789abcdefghijklmnopq";
    identity.paired.push_back(std::move(phone));
  }

  g_freed = 0;
  g_holding_secret = 0;
  g_watching = true;
  std::size_t written = 0;
  {
    auto text = encode_sync_identity(identity);
    ASSERT_TRUE(text.has_value());
    written = text->size();
    wipe_record(*text);
  }
  g_watching = false;
  ASSERT_GT(written, 4096U) << "the identity outgrows the writer's first block";
  EXPECT_EQ(g_holding_secret.load(), 0U) << g_freed.load() << " blocks let go";
}

}  // namespace
}  // namespace tamsu::records
