/*
 * Wraps a content secret under a key stretched from a recovery phrase, stores the result as a
 * compact JSON record, and reverses this on restore. On the way out, create_recovery_record
 * gathers time, iteration count, salt and nonce, and write_recovery_file derives the wrapping key,
 * seals the secret and encodes the fields. On the way back, restore_from_recovery_file normalises
 * the typed phrase, checks the record's parameters, derives the same key again and opens the
 * wrapped bytes. Both directions share one process-wide iteration count, so a record opens only
 * while that count equals the one it was made with.
 */
#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "key_crypto.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/recovery.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {
namespace {

// Positions in kRecoveryFields, used as the switch cases when reading. The two lists must stay in
// step: "salt_b64" is entry 4 and kSalt is 4, so a name inserted in one list alone would send
// values to the wrong members.
enum RecoveryField : std::size_t {
  kCreated,
  kIterations,
  kKdf,
  kRecoveryNonce,
  kSalt,
  kRecoveryVersion,
  kRecoveryWrapped
};
constexpr json::Field kRecoveryFields[] = {
    {"created_unix_seconds"}, {"iterations"}, {"kdf"}, {"nonce_b64"}, {"salt_b64"}, {"v"},
    {"wrapped_b64"}};
constexpr json::RecordSpec kRecoverySpec{"RecoveryFile", kRecoveryFields};

void read_recovery_record(json::Reader& r, RecoveryFile& file) {
  r.read_record(kRecoverySpec, [&](std::size_t field) {
    switch (field) {
      case kCreated:
        file.created_unix_seconds = r.read_i64();
        break;
      case kIterations:
        file.iterations = r.read_u32();
        break;
      case kKdf:
        file.kdf = r.read_string();
        break;
      case kRecoveryNonce:
        file.nonce_b64 = r.read_string();
        break;
      case kSalt:
        file.salt_b64 = r.read_string();
        break;
      case kRecoveryVersion:
        file.v = r.read_u32();
        break;
      case kRecoveryWrapped:
        file.wrapped_b64 = r.read_string();
        break;
    }
  });
}

// Zero: RECOVERY_ITERATIONS. Only tests set it (through
// tamsu/sealfile/testing/cheap_kdf.hpp): under AddressSanitizer every
// round allocates, and a program that creates content keys would spend
// seconds on each of them.
std::atomic<std::uint32_t> g_recovery_iterations{0};

std::uint32_t recovery_iterations() {
  const std::uint32_t set = g_recovery_iterations.load();
  return set == 0 ? RECOVERY_ITERATIONS : set;
}

DerivedKey derive_wrapping_key(ByteView password, ByteView salt, std::uint32_t iterations) {
  DerivedKey key;
  detail::pbkdf2_sha256(password, salt, iterations, key.mutable_bytes());
  return key;
}

void write_recovery_record(json::Writer& w, const RecoveryFile& file) {
  w.begin_object();
  w.member("created_unix_seconds", file.created_unix_seconds);
  w.member("iterations", file.iterations);
  w.member("kdf", file.kdf);
  w.member("nonce_b64", file.nonce_b64);
  w.member("salt_b64", file.salt_b64);
  w.member("v", file.v);
  w.member("wrapped_b64", file.wrapped_b64);
  w.end_object();
}

}  // namespace

namespace detail {
void set_recovery_iterations(std::uint32_t iterations) { g_recovery_iterations.store(iterations); }
}  // namespace detail

// Uses RECOVERY_ITERATIONS even when set_recovery_iterations has put another count in force.
DerivedKey pbkdf2_hmac_sha256(ByteView password, ByteView salt) {
  return derive_wrapping_key(password, salt, RECOVERY_ITERATIONS);
}

// Uses the phrase's bytes exactly as given. Since restoring derives from the normalised phrase,
// the caller must pass that same form or the keys will differ. The kdf and v members keep the
// values RecoveryFile is constructed with.
std::string write_recovery_file(const RecoveryRecordInput& input) {
  DerivedKey wrapping = derive_wrapping_key(bytes_of(input.phrase), input.salt, input.iterations);
  std::vector<std::uint8_t> wrapped = aes_gcm_seal(wrapping, input.nonce, {}, input.secret.bytes());
  RecoveryFile file;
  file.created_unix_seconds = input.created_unix_seconds;
  file.iterations = input.iterations;
  file.nonce_b64 = common::base64_encode(input.nonce);
  file.salt_b64 = common::base64_encode(input.salt);
  file.wrapped_b64 = common::base64_encode(wrapped);
  // Texts and integers cannot fail to serialise.
  return json::write_json_compact(file, write_recovery_record).value();
}

std::string create_recovery_record(std::string_view phrase, const ContentSecret& secret,
                                   const common::Clock& clock) {
  auto since_epoch = clock.wall_now().time_since_epoch();
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  RecoveryRecordInput input{phrase, secret};
  // A clock set before 1970 gives a negative count, which is stored as 0: -5 becomes 0.
  input.created_unix_seconds = std::max<std::int64_t>(seconds, 0);
  input.iterations = recovery_iterations();
  // Salt and nonce are drawn anew for each record, so the same phrase and secret give a different
  // text each time.
  detail::random_bytes(input.salt);
  input.nonce = random_nonce();
  return write_recovery_file(input);
}

// Every failure returns the same auth error, so a caller cannot tell a mistyped phrase from a
// damaged record.
std::expected<ContentSecret, SealError> restore_from_recovery_file(std::string_view typed_phrase,
                                                                   ByteView record) {
  std::optional<SecretBytes> phrase = normalize_recovery_phrase(typed_phrase);
  if (!phrase) {
    return std::unexpected(SealError::auth());
  }
  auto file = json::read_json_record<RecoveryFile>(syncsafe::as_text(record), read_recovery_record);
  // Checked before the key derivation, so the count read from the record never sets how much work
  // is done: any value other than the one in force is refused here.
  if (!file || file->v != 1 || file->kdf != RECOVERY_KDF ||
      file->iterations != recovery_iterations()) {
    return std::unexpected(SealError::auth());
  }
  auto salt = common::base64_decode(file->salt_b64);
  auto nonce_bytes = common::base64_decode(file->nonce_b64);
  auto wrapped = common::base64_decode(file->wrapped_b64);
  // The nonce length must be checked before the copy below, which writes as many bytes as were
  // decoded into a fixed-size array.
  if (!salt || !nonce_bytes || nonce_bytes->size() != kNonceSize || !wrapped) {
    return std::unexpected(SealError::auth());
  }
  Nonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  DerivedKey wrapping = derive_wrapping_key(phrase->span(), *salt, file->iterations);
  // The empty associated data must match what write_recovery_file sealed with, or authentication
  // fails even with the right phrase.
  auto plain = aes_gcm_open(wrapping, nonce, {}, *wrapped);
  if (!plain) {
    return std::unexpected(SealError::auth());
  }
  auto secret = SecretKey32::from_bytes(plain->span());
  if (!secret) {
    return std::unexpected(SealError::auth());
  }
  return ContentSecret(secret->bytes());
}

}  // namespace tamsu::sealfile
