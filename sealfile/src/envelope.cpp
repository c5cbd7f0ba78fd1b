/*
 * Seals a payload under a passphrase and opens it again. Argon2id turns passphrase and salt into a
 * 32-byte key, AES-GCM encrypts with it, and the salt, nonce, ciphertext and costs travel in an
 * Envelope that is written and read as JSON. Sealing and opening share derive_passphrase_key,
 * which refuses costs out of range before spending any memory. Failures are returned as
 * EnvelopeError values. The process-wide state is two atomics: a count of Argon2id runs and an
 * optional override of the sealing costs.
 */
#include "tamsu/sealfile/envelope.hpp"

#include <atomic>
#include <cctype>

#include <argon2.h>
#include <fmt/format.h>

#include "argon2id.hpp"
#include "key_crypto.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/password_strength.hpp"

namespace tamsu::sealfile {

namespace detail {

namespace {
std::atomic<std::uint64_t> g_argon2id_runs{0};
}  // namespace

std::uint64_t argon2id_runs() { return g_argon2id_runs.load(std::memory_order_relaxed); }

// Fills out completely, its size being the requested hash length, and returns an empty string on
// success. Otherwise the string is the reason, and out must not be used as a key.
std::string argon2id(const Argon2idInput& input, std::span<std::uint8_t> out) {
  // Counted before the call, so a run that libargon2 refuses counts too. Relaxed order is enough
  // because no other data is published through this number.
  g_argon2id_runs.fetch_add(1, std::memory_order_relaxed);
  // Zeroing the context also leaves the allocation callbacks null, which makes libargon2 use its
  // own allocator.
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 writes to these only when asked to clear them, which it is not.
  context.pwd = const_cast<std::uint8_t*>(input.password.data());
  context.pwdlen = static_cast<std::uint32_t>(input.password.size());
  context.salt = const_cast<std::uint8_t*>(input.salt.data());
  context.saltlen = static_cast<std::uint32_t>(input.salt.size());
  context.secret = const_cast<std::uint8_t*>(input.secret.data());
  context.secretlen = static_cast<std::uint32_t>(input.secret.size());
  context.ad = const_cast<std::uint8_t*>(input.associated_data.data());
  context.adlen = static_cast<std::uint32_t>(input.associated_data.size());
  context.t_cost = input.iterations;
  context.m_cost = input.memory_kib;
  context.lanes = input.lanes;
  // The number of lanes changes the derived key; the number of threads only spreads the work.
  // Setting them equal lets each lane run on its own thread.
  context.threads = input.lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  int code = argon2_ctx(&context, Argon2_id);
  if (code == ARGON2_OK) return {};
  std::string reason = argon2_error_message(code);
  // The reason is placed after a prefix such as "argon2 hash: ", hence the small first letter. The
  // cast to unsigned char is needed because tolower is undefined for negative values other than
  // EOF.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace detail

namespace {

// Null: the costs of KdfParams' defaults. Only tests set it (through
// tamsu/sealfile/testing/cheap_kdf.hpp), so that their many seals do not
// each take 64 MiB and three passes.
std::atomic<const KdfParams*> g_sealing_kdf{nullptr};

using ByteSpan = std::span<const std::uint8_t>;

// Costs beyond these are refused before deriving: the writer stores 64 MiB,
// 3 passes and 4 lanes, and a tampered record must not make opening it hang
// or exhaust memory.
constexpr std::uint32_t kMaxMemoryKib = 1024 * 1024;
constexpr std::uint32_t kMaxIterations = 16;
constexpr std::uint32_t kMaxParallelism = 16;
constexpr std::uint64_t kMaxPayload = std::uint64_t{1} << 36;
// Applies to sealing only. Opening passes on the stored salt at whatever length it has, and
// libargon2 refuses one that is too short.
constexpr std::size_t kSaltSize = 16;

ByteSpan bytes_of_text(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns a decoding failure into an EnvelopeError, so open_with_passphrase can pass it on
// unchanged.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EnvelopeError> decode(
    std::string_view text) {
  auto bytes = common::base64_decode(text);
  if (!bytes) return std::unexpected(EnvelopeError::base64(bytes.error().text));
  return std::move(*bytes);
}

// The position in this array is the number the reader's callback receives, so the switch in
// read_kdf_params has to follow any change of order. The same goes for kEnvelopeFields and
// read_envelope.
constexpr json::Field kKdfFields[] = {{"memory_kib"}, {"iterations"}, {"parallelism"}};
constexpr json::RecordSpec kKdfSpec{"KdfParams", kKdfFields};
constexpr json::Field kEnvelopeFields[] = {{"schema_version"}, {"kdf"},       {"kdf_params"},
                                           {"salt_b64"},       {"nonce_b64"}, {"ciphertext_b64"}};
constexpr json::RecordSpec kEnvelopeSpec{"Envelope", kEnvelopeFields};

// Stores the numbers as they come. Their ranges are checked in derive_passphrase_key, so nothing
// should use them for a derivation without going through it.
void read_kdf_params(json::Reader& r, KdfParams& params) {
  r.read_record(kKdfSpec, [&](std::size_t field) {
    switch (field) {
      case 0:
        params.memory_kib = r.read_u32();
        break;
      case 1:
        params.iterations = r.read_u32();
        break;
      case 2:
        params.parallelism = r.read_u32();
        break;
    }
  });
}

// Sets only the kind. The factories below add the fields their kind needs, and
// display_envelope_error must read no others for that kind.
EnvelopeError error_of(EnvelopeErrorKind kind) {
  EnvelopeError e;
  e.kind = kind;
  return e;
}

}  // namespace

EnvelopeError EnvelopeError::too_short(std::uint64_t chars, std::uint64_t minimum) {
  EnvelopeError e = error_of(EnvelopeErrorKind::PassphraseTooShort);
  e.chars = chars;
  e.minimum = minimum;
  return e;
}
EnvelopeError EnvelopeError::too_weak(std::string warning, std::uint8_t score) {
  EnvelopeError e = error_of(EnvelopeErrorKind::PassphraseTooWeak);
  e.text = std::move(warning);
  e.score = score;
  return e;
}
EnvelopeError EnvelopeError::authentication_failed() {
  return error_of(EnvelopeErrorKind::AuthenticationFailed);
}
EnvelopeError EnvelopeError::not_a_recipient() {
  return error_of(EnvelopeErrorKind::NotARecipient);
}
EnvelopeError EnvelopeError::unsupported_schema(std::uint32_t version) {
  EnvelopeError e = error_of(EnvelopeErrorKind::UnsupportedSchema);
  e.schema_version = version;
  return e;
}
EnvelopeError EnvelopeError::kdf(std::string text) {
  EnvelopeError e = error_of(EnvelopeErrorKind::Kdf);
  e.text = std::move(text);
  return e;
}
EnvelopeError EnvelopeError::cipher(std::string text) {
  EnvelopeError e = error_of(EnvelopeErrorKind::Cipher);
  e.text = std::move(text);
  return e;
}
EnvelopeError EnvelopeError::base64(std::string description) {
  EnvelopeError e = error_of(EnvelopeErrorKind::Base64);
  e.text = std::move(description);
  return e;
}
EnvelopeError EnvelopeError::json(std::string description) {
  EnvelopeError e = error_of(EnvelopeErrorKind::Json);
  e.text = std::move(description);
  return e;
}

std::string display_envelope_error(const EnvelopeError& error) {
  switch (error.kind) {
    case EnvelopeErrorKind::PassphraseTooShort:
      return fmt::format("passphrase is too short: {} chars (minimum {})", error.chars,
                         error.minimum);
    case EnvelopeErrorKind::PassphraseTooWeak:
      return fmt::format("passphrase too weak (score {}/4): {}", error.score, error.text);
    case EnvelopeErrorKind::AuthenticationFailed:
      return "authentication failed \u2014 wrong passphrase or corrupted vault";
    case EnvelopeErrorKind::NotARecipient:
      return "this machine is not a recipient of that file";
    case EnvelopeErrorKind::UnsupportedSchema:
      return fmt::format("vault format unsupported: schema_version={}", error.schema_version);
    case EnvelopeErrorKind::Kdf:
      return fmt::format("kdf error: {}", error.text);
    case EnvelopeErrorKind::Cipher:
      return fmt::format("cipher error: {}", error.text);
    case EnvelopeErrorKind::Base64:
      return fmt::format("base64 decode error: {}", error.text);
    case EnvelopeErrorKind::Json:
      return fmt::format("json error: {}", error.text);
  }
  // Reached only for a value outside the enumerators handled above. With no default label,
  // compilers can warn when a new kind is missing from the switch.
  return {};
}

// The member names must match kEnvelopeFields and kKdfFields, or read_envelope could not read back
// what is written here.
void write_envelope(json::Writer& w, const Envelope& envelope) {
  w.begin_object();
  w.member("schema_version", envelope.schema_version);
  w.member("kdf", envelope.kdf);
  w.key("kdf_params");
  w.begin_object();
  w.member("memory_kib", envelope.kdf_params.memory_kib);
  w.member("iterations", envelope.kdf_params.iterations);
  w.member("parallelism", envelope.kdf_params.parallelism);
  w.end_object();
  w.member("salt_b64", envelope.salt_b64);
  w.member("nonce_b64", envelope.nonce_b64);
  w.member("ciphertext_b64", envelope.ciphertext_b64);
  w.end_object();
}

void read_envelope(json::Reader& r, Envelope& envelope) {
  r.read_record(kEnvelopeSpec, [&](std::size_t field) {
    switch (field) {
      case 0:
        envelope.schema_version = r.read_u32();
        break;
      case 1:
        envelope.kdf = r.read_string();
        break;
      case 2:
        read_kdf_params(r, envelope.kdf_params);
        break;
      case 3:
        envelope.salt_b64 = r.read_string();
        break;
      case 4:
        envelope.nonce_b64 = r.read_string();
        break;
      case 5:
        envelope.ciphertext_b64 = r.read_string();
        break;
    }
  });
}

// Keeps only the text of the JSON error, so callers see a single error type for parsing and for
// decryption.
std::expected<Envelope, EnvelopeError> deserialize_envelope(std::string_view bytes) {
  auto envelope = json::read_json_record<Envelope>(bytes, read_envelope);
  if (!envelope) return std::unexpected(EnvelopeError::json(envelope.error().to_string()));
  return std::move(*envelope);
}

namespace detail {
// Stores the pointer and not a copy, so params must stay alive and unchanged while anything may
// seal. Null goes back to the defaults. The release store pairs with the acquire load in
// seal_with_passphrase, which makes the pointed-to values visible there.
void set_sealing_kdf_params(const KdfParams* params) {
  g_sealing_kdf.store(params, std::memory_order_release);
}
}  // namespace detail

// Gives the same key for the same passphrase, salt and costs, which is what lets an envelope be
// opened later. The first check that matches decides which reason is reported.
std::expected<SecretKey32, EnvelopeError> derive_passphrase_key(std::string_view passphrase,
                                                                ByteSpan salt,
                                                                const KdfParams& params) {
  const char* reason = nullptr;
  // Argon2 needs at least 8 KiB per lane. Dividing the memory avoids an overflow that 8 *
  // parallelism could cause: 64 KiB allows 64 / 8 = 8 lanes, and 9 are refused. Zero lanes pass
  // here and are caught further down.
  if (params.memory_kib < 8 || params.memory_kib / 8 < params.parallelism) {
    reason = "memory cost is too small";
  } else if (params.iterations == 0) {
    reason = "time cost is too small";
  } else if (params.parallelism == 0) {
    reason = "not enough threads";
  } else if (params.parallelism >= (1u << 24) || params.parallelism > kMaxParallelism) {
    reason = "too many threads";
  } else if (params.memory_kib > kMaxMemoryKib) {
    reason = "memory cost is too large";
  } else if (params.iterations > kMaxIterations) {
    reason = "time cost is too large";
  }
  if (reason != nullptr)
    return std::unexpected(EnvelopeError::kdf(fmt::format("invalid params: {}", reason)));

  // The hash is written straight into the secret key, so no second copy of it is left in an
  // ordinary buffer.
  SecretKey32 key;
  detail::Argon2idInput input;
  input.password = bytes_of_text(passphrase);
  input.salt = salt;
  input.memory_kib = params.memory_kib;
  input.iterations = params.iterations;
  input.lanes = params.parallelism;
  std::string failure = detail::argon2id(input, key.mutable_bytes());
  if (!failure.empty())
    return std::unexpected(EnvelopeError::kdf(fmt::format("argon2 hash: {}", failure)));
  return key;
}

// Each call draws its own salt and nonce, so sealing the same payload twice gives two different
// envelopes. The passphrase rules apply here only; opening accepts any passphrase and lets the tag
// decide.
std::expected<Envelope, EnvelopeError> seal_with_passphrase(ByteSpan payload,
                                                            std::string_view passphrase) {
  PasswordStrength strength = estimate_password_strength(passphrase);
  // Strength comes before length, so a passphrase that is both short and weak is reported as weak.
  // Only one that scores 3 or more can be reported as too short.
  if (strength.score < 3) {
    return std::unexpected(EnvelopeError::too_weak(
        std::string(strength_warning_text(strength.warning)), strength.score));
  }
  // size() would count bytes, and a letter such as é takes two of them in UTF-8.
  std::uint64_t chars = common::utf8_length(passphrase);
  if (chars < kMinPassphraseChars)
    return std::unexpected(EnvelopeError::too_short(chars, kMinPassphraseChars));

  std::array<std::uint8_t, kSaltSize> salt{};
  detail::random_bytes(salt);
  Nonce nonce{};
  detail::random_bytes(nonce);
  Envelope envelope;
  // An override is stored in the envelope along with the rest, so opening derives with the same
  // costs and need not know that one was set.
  if (const KdfParams* cheap = g_sealing_kdf.load(std::memory_order_acquire)) {
    envelope.kdf_params = *cheap;
  }
  auto key = derive_passphrase_key(passphrase, salt, envelope.kdf_params);
  if (!key) return std::unexpected(std::move(key.error()));
  // aes_gcm_seal returns a plain vector and cannot report an error, so the limit is enforced here.
  // Exactly 2^36 bytes still pass.
  if (payload.size() > kMaxPayload)
    return std::unexpected(EnvelopeError::cipher("encrypt: payload too long"));

  // Salt and costs are not passed as associated data. Changing either one still makes opening
  // fail, because it leads to another key. The result carries the 16-byte tag: 100 bytes of
  // payload become 116, or 156 characters of padded base64.
  std::vector<std::uint8_t> sealed = aes_gcm_seal(*key, nonce, {}, payload);
  envelope.salt_b64 = common::base64_encode(salt);
  envelope.nonce_b64 = common::base64_encode(nonce);
  envelope.ciphertext_b64 = common::base64_encode(sealed);
  return envelope;
}

// Goes from cheap to costly: version and base64 are checked before the derivation, so a malformed
// envelope is refused without the memory and time of Argon2id.
std::expected<SecretBytes, EnvelopeError> open_with_passphrase(const Envelope& envelope,
                                                               std::string_view passphrase) {
  // Checked before any other field, since another version could give those fields a different
  // meaning.
  if (envelope.schema_version != 1)
    return std::unexpected(EnvelopeError::unsupported_schema(envelope.schema_version));
  auto salt = decode(envelope.salt_b64);
  if (!salt) return std::unexpected(std::move(salt.error()));
  auto nonce = decode(envelope.nonce_b64);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto sealed = decode(envelope.ciphertext_b64);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The kdf text is not consulted: the derivation is always Argon2id.
  auto key = derive_passphrase_key(passphrase, *salt, envelope.kdf_params);
  if (!key) return std::unexpected(std::move(key.error()));
  // Nonce has a fixed size, and the copy below would write past its end if the stored one were
  // longer.
  if (nonce->size() != kNonceSize) return std::unexpected(EnvelopeError::cipher("nonce length"));
  Nonce n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  auto payload = aes_gcm_open(*key, n, {}, *sealed);
  // Each failure of aes_gcm_open ends up as the same error. A wrong passphrase gives a wrong key
  // and so a tag mismatch, which cannot be told apart from altered ciphertext.
  if (!payload) return std::unexpected(EnvelopeError::authentication_failed());
  return std::move(*payload);
}

}  // namespace tamsu::sealfile
