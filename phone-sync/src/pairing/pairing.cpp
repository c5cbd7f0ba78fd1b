/*
 * Runs the desktop's side of pairing with a phone. A window holds at most one session, with its
 * key, host, offer and pending exchanges, and pairing_offer puts a fresh one in place. A start
 * request proves knowledge of the key, agrees on a secret and leaves a pending exchange; a confirm
 * request then proves that secret, after which the phone is saved to the identity and the window
 * closes. The handlers reach the session through Access::run, which keeps the window's mutex for
 * the whole request.
 */
#include "tamsu/phone_sync/pairing.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/import_utils.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/sync_events.hpp"
#include "tamsu/phone_sync/version_gate.hpp"
#include "tamsu/records/sync_status.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::phone_sync {

namespace {

constexpr std::string_view kTarget = "phone_sync";

// The fields stay as received text here; process_pair_start decodes them and checks their lengths.
struct PairStartRequest {
  std::uint32_t v = 0;
  std::string device_id;
  std::string ed25519_pub_b64;
  std::string tls_cert_der_b64;
  std::string eph_pub_b64;
  std::string nonce_b64;
  std::string cP_b64;
};

// The values index kStartFields, and read_record hands that index to the switch below, so both
// lists must keep the same order: kCert is 3 and so is "tls_cert_der_b64".
enum StartField : std::size_t { kV, kDevice, kEd25519, kCert, kEph, kNonce, kCommitment };
constexpr json::Field kStartFields[] = {
    {"v"},           {"device_id"}, {"ed25519_pub_b64"}, {"tls_cert_der_b64"},
    {"eph_pub_b64"}, {"nonce_b64"}, {"cP_b64"}};
constexpr json::RecordSpec kStartSpec{"PairStartRequest", kStartFields};

// Checks only the shape of the JSON. The value of v is left to the caller.
json::Result<PairStartRequest> read_start_request(std::string_view body) {
  return json::read_json_record<PairStartRequest>(
      body, [](json::Reader& r, PairStartRequest& request) {
        r.read_record(kStartSpec, [&](std::size_t field) {
          switch (field) {
            case kV:
              request.v = r.read_u32();
              break;
            case kDevice:
              request.device_id = r.read_string();
              break;
            case kEd25519:
              request.ed25519_pub_b64 = r.read_string();
              break;
            case kCert:
              request.tls_cert_der_b64 = r.read_string();
              break;
            case kEph:
              request.eph_pub_b64 = r.read_string();
              break;
            case kNonce:
              request.nonce_b64 = r.read_string();
              break;
            case kCommitment:
              request.cP_b64 = r.read_string();
              break;
          }
        });
      });
}

// Strict Base64 of exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> decode32(std::string_view text) {
  auto decoded = common::base64_decode(text);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), decoded->data(), 32);
  // The decoded buffer is cleared once it has been copied, so the bytes live on only in the
  // returned array.
  sealfile::wipe_bytes(*decoded);
  return out;
}

// Different lengths return at once. With equal lengths the time does not depend on where the bytes
// differ, which matters for MACs and commitments.
bool equal_bytes_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only a view: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

std::string desktop_name(const PairingDesk& desk) {
  // The callback may be unset, give nothing or give bytes that are not UTF-8; each case falls back
  // to a fixed name, so pairing does not fail over a host name.
  auto name = desk.host_name ? desk.host_name() : std::nullopt;
  if (!name || !common::is_valid_utf8(*name)) return desktop_name_for_pairing("unknown-machine");
  return desktop_name_for_pairing(*name);
}

// A point of the Ed25519 curve: y below p, and (y² − 1) / (d·y² + 1) a
// square (zero only with the sign bit clear).
bool ed25519_point_decompresses(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 32> big{};
  // Ed25519 keys are little-endian and BN_bin2bn reads big-endian, so the bytes are turned round.
  // The sign bit of x, the top bit of the last key byte, ends up in big[0] and is taken off before
  // y is read.
  for (std::size_t i = 0; i < 32; ++i) big[i] = key[31 - i];
  const bool sign = (big[0] & 0x80) != 0;
  big[0] &= 0x7F;
  BN_CTX* ctx = BN_CTX_new();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* one = BN_CTX_get(ctx);
  bool valid = false;
  // Builds p as 2^255 − 19 and refuses y at or above p, a second spelling of a smaller y. The
  // chain stops at the first failing call and leaves valid false. The last inverse exists for
  // every y, as d·y² + 1 is never zero on this curve.
  if (v && BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) &&
      BN_bin2bn(big.data(), 32, y) && BN_cmp(y, p) < 0 && BN_set_word(one, 1) &&
      BN_set_word(t, 121666) && BN_mod_inverse(t, t, p, ctx) && BN_set_word(d, 121665) &&
      BN_mod_mul(d, d, t, p, ctx) && BN_sub(d, p, d) &&                // d = −121665/121666
      BN_mod_sqr(t, y, p, ctx) &&                                      // y²
      BN_mod_sub(u, t, one, p, ctx) &&                                 // y² − 1
      BN_mod_mul(v, d, t, p, ctx) && BN_mod_add(v, v, one, p, ctx) &&  // d·y² + 1
      BN_mod_inverse(v, v, p, ctx) && BN_mod_mul(u, u, v, p, ctx)) {
    // u is x². When it is zero, x has no negative, so a set sign bit names no point: y = 1 passes
    // with the bit clear and fails with it set.
    if (BN_is_zero(u)) {
      valid = !sign;
    } else {
      // No root comes back when u is not a square. A root that does come back is squared again and
      // must give u.
      BIGNUM* root = BN_mod_sqrt(nullptr, u, p, ctx);
      if (root) {
        BN_mod_sqr(t, root, p, ctx);
        valid = BN_cmp(t, u) == 0;
        BN_free(root);
      }
    }
  }
  // Ends the life of the numbers taken from ctx. The root is not one of them, which is why it is
  // freed on its own.
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return valid;
}

}  // namespace

// Window -------------------------------------------------------------------

PairingSession new_pairing_session(std::string host, std::int64_t now) {
  PairingSession session;
  session.host = std::move(host);
  session.key = PairingKey::random();
  // The first second that no longer counts: the checks use now < expires_unix, so a request at
  // exactly this time is too late.
  session.expires_unix = now + kPairingWindowSeconds;
  return session;
}

// Callers declare their Dropped before the lock_guard. Locals die in reverse order, so the mutex
// is released first, and the cancel call and the end of the session happen outside it. Swapping
// the two lines would run foreign code under the lock.
PairingWindow::Dropped::~Dropped() {
  if (cancel) cancel();
}

PairingWindow::~PairingWindow() {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  dropped = drop_locked();
}

// Needs mutex_ held. A moved-from optional still counts as holding a value and a moved-from
// std::function is in no defined state, so both members are cleared by hand. The phase is left for
// the caller to set.
PairingWindow::Dropped PairingWindow::drop_locked() {
  Dropped dropped;
  dropped.session = std::move(session_);
  session_.reset();
  dropped.cancel = std::move(cancel_expiry_);
  cancel_expiry_ = nullptr;
  return dropped;
}

bool PairingWindow::open(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  // The time is compared as well as the phase, because the phase stays Open after the deadline
  // until expire or time_out runs.
  return phase_ == Phase::Open && session_ && now < session_->expires_unix;
}

bool PairingWindow::present() const {
  std::lock_guard lock(mutex_);
  // Also true for an expired window, which has no session left but has not been closed.
  return phase_ != Phase::Closed;
}

PairingWindow::Phase PairingWindow::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::size_t PairingWindow::pending_exchanges() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->pending.size() : 0;
}

std::optional<records::PairingOffer> PairingWindow::offer_at(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Open || !session_ || now >= session_->expires_unix) return std::nullopt;
  return session_->offer;
}

// Works from any phase. Closing an expired window turns the answer to a late phone from "expired"
// into "closed".
void PairingWindow::close() {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  dropped = drop_locked();
  phase_ = Phase::Closed;
}

// Ends the window by the clock. True means that this very call ended it, so a second call returns
// false.
bool PairingWindow::expire(std::int64_t now) {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Open || !session_ || now < session_->expires_unix) return false;
  dropped = drop_locked();
  phase_ = Phase::Expired;
  return true;
}

// Ends the window on a timer's word, without looking at the clock. The generation ties the timer
// to its window: one set for generation 3 does nothing once replace has moved on to 4.
bool PairingWindow::time_out(std::uint64_t generation) {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Open || !session_ || generation != generation_) return false;
  dropped = drop_locked();
  phase_ = Phase::Expired;
  return true;
}

// The window may have closed or been replaced since its generation was handed out. In that case
// the given cancel is run as this method returns; otherwise it is stored, and the one it replaces
// is run.
void PairingWindow::set_expiry(std::uint64_t generation, std::function<void()> cancel) {
  Dropped dropped;
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Open && generation == generation_) {
    dropped.cancel = std::exchange(cancel_expiry_, std::move(cancel));
  } else {
    dropped.cancel = std::move(cancel);
  }
}

// The pairing sources' reach into the window's state, under its lock.
struct PairingWindow::Access {
  // What a callback may touch while the lock is held. It refers to locals of run, so it must not
  // be kept after the callback returns.
  struct Held {
    PairingWindow& window;
    Dropped& dropped;
    Phase phase() const { return window.phase_; }
    PairingSession* session() { return window.session_ ? &*window.session_ : nullptr; }
    // Moves the session out, so a pointer got from session() must not be used after this or after
    // replace.
    void close() {
      dropped = window.drop_locked();
      window.phase_ = Phase::Closed;
    }
    // An open window is dropped with its pending exchanges and its timer's cancel. Raising the
    // generation is what makes a late time_out for the old window miss.
    std::uint64_t replace(PairingSession session) {
      dropped = window.drop_locked();
      window.session_ = std::move(session);
      window.phase_ = Phase::Open;
      return ++window.generation_;
    }
  };
  // The callback must not call the window's own public methods, since they take the same mutex
  // again.
  template <class Fn>
  static auto run(PairingWindow& window, Fn&& fn) {
    Dropped dropped;
    std::lock_guard lock(window.mutex_);
    Held held{window, dropped};
    return fn(held);
  }
};

std::uint64_t PairingWindow::store(PairingSession session) {
  return Access::run(*this, [&](Access::Held& held) { return held.replace(std::move(session)); });
}

// Errors -------------------------------------------------------------------

std::string_view pair_error_text(PairError code) {
  switch (code) {
    case PairError::Malformed:
      return "malformed";
    case PairError::BadPoint:
      return "bad_point";
    case PairError::BadKey:
      return "bad_key";
    case PairError::BadMac:
      return "bad_mac";
    case PairError::CertMismatch:
      return "cert_mismatch";
    case PairError::Closed:
      return "closed";
    case PairError::Expired:
      return "expired";
    case PairError::Internal:
      return "internal";
    case PairError::DeviceIdTaken:
      return "device_id_taken";
  }
  // Answers a value that none of the cases names.
  return "internal";
}

// 400 stands for input that cannot be used, 403 for a proof or certificate that does not match,
// 409 for a conflict with the present state, 410 for a window that ran out and 500 for trouble on
// this side.
int pair_error_status(PairError code) {
  switch (code) {
    case PairError::Malformed:
    case PairError::BadPoint:
      return 400;
    case PairError::BadKey:
    case PairError::BadMac:
    case PairError::CertMismatch:
      return 403;
    case PairError::Closed:
    case PairError::DeviceIdTaken:
      return 409;
    case PairError::Expired:
      return 410;
    case PairError::Internal:
      return 500;
  }
  return 500;
}

// A closed window gives {"error":"closed"}. Only a taken device id adds a message, as the user has
// to act on the computer first. If writing fails the body is empty.
std::string pair_error_body(PairError code) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("error", pair_error_text(code));
  if (code == PairError::DeviceIdTaken) {
    w.member("message",
             "A phone is already paired with this computer under that device id. Unpair it on "
             "the computer, then show a new key.");
  }
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

// Texts --------------------------------------------------------------------

std::string clean_phone_text(std::string_view text, std::size_t max_chars) {
  // Invalid bytes are replaced first, then unwanted characters are stripped, and the cut comes
  // last, so max_chars counts only characters that are kept.
  return std::string(common::utf8_prefix(strip_phone_text(common::utf8_lossy(text)), max_chars));
}

// Start --------------------------------------------------------------------

PairingRandomness::PairingRandomness() {
  // Three draws of the secure source; a failure to draw is fatal there.
  for (std::size_t offset = 0; offset < bytes.size(); offset += 32) {
    auto drawn = sealfile::SecretKey32::random();
    // The last draw gives only what is still needed: 80 bytes are filled with 32, 32 and 16.
    const std::size_t take = std::min<std::size_t>(32, bytes.size() - offset);
    std::memcpy(bytes.data() + offset, drawn.bytes().data(), take);
  }
}

// The bytes include the desktop's ephemeral secret, which must not stay in memory after the
// request.
PairingRandomness::~PairingRandomness() { sealfile::wipe_bytes(bytes); }

// Takes exactly 32 lowercase hex digits. Capitals are refused, so an id has one spelling and can
// be compared as text later. "0f" becomes 0 * 16 + 15 = 15.
std::optional<std::array<std::uint8_t, 16>> parse_device_id_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// Changes the session, so the caller must hold the window's lock. The random bytes come in as an
// argument and none are drawn here. The checks go from cheap to costly, and a request that fails
// one leaves no pending exchange.
std::expected<std::string, PairError> process_pair_start(PairingSession& session,
                                                         const records::SyncIdentity& identity,
                                                         std::int64_t now, std::string_view body,
                                                         const std::optional<std::string>& cert,
                                                         std::string_view name, std::uint16_t port,
                                                         const PairingRandomness& randomness) {
  using Fail = std::unexpected<PairError>;
  if (now >= session.expires_unix) return Fail(PairError::Expired);
  // The same cut name goes into the desktop blob and into the reply, so the transcript covers the
  // name the phone is shown.
  const std::string cut_name = desktop_name_for_pairing(name);
  auto request = read_start_request(body);
  // A start must carry 2 here, while the confirm body must carry 1.
  if (!request || request->v != 2) return Fail(PairError::Malformed);
  const auto device = parse_device_id_hex(request->device_id);
  if (!device) return Fail(PairError::Malformed);
  const auto ed25519 = decode32(request->ed25519_pub_b64);
  if (!ed25519) return Fail(PairError::Malformed);
  const auto certificate = common::base64_decode(request->tls_cert_der_b64);
  if (!certificate) return Fail(PairError::Malformed);
  const auto phone_ephemeral = decode32(request->eph_pub_b64);
  const auto phone_nonce = decode32(request->nonce_b64);
  const auto commitment = decode32(request->cP_b64);
  if (!phone_ephemeral || !phone_nonce || !commitment) return Fail(PairError::Malformed);

  // The certificate the phone pins must be the one its connection showed.
  if (certificate->empty() || !cert || !equal_bytes_ct(*certificate, bytes_of(*cert))) {
    return Fail(PairError::CertMismatch);
  }
  const auto blob = phone_blob(*device, *ed25519, *certificate);
  // The commitment is worked out again from the session's key and the values the phone sent. A
  // phone with a wrong key stops here, before any key agreement.
  const auto expected = start_commitment(session.key, blob, *phone_ephemeral, *phone_nonce);
  if (!equal_bytes_ct(expected, *commitment)) return Fail(PairError::BadKey);

  // The random block is cut into parts that do not overlap: bytes 0 to 31 are the ephemeral
  // secret, 32 to 63 the nonce and 64 to 79 the session id.
  const std::span<const std::uint8_t, 32> desktop_secret(randomness.bytes.data(), 32);
  const std::span<const std::uint8_t, 32> desktop_nonce(randomness.bytes.data() + 32, 32);
  const std::span<const std::uint8_t, 16> session_bytes(randomness.bytes.data() + 64, 16);
  const auto desktop_ephemeral = sealfile::x25519_public_key(desktop_secret);
  sealfile::SecretKey32 shared;
  const bool agreed =
      sealfile::x25519_shared_secret(desktop_secret, *phone_ephemeral, shared.mutable_bytes());
  const std::array<std::uint8_t, 32> zero{};
  // A phone key of low order gives an all-zero result whatever the desktop's secret is, so such a
  // result must not become key material.
  if (!agreed || equal_bytes_ct(shared.bytes(), zero)) return Fail(PairError::BadPoint);

  auto signing = identity_signing_key(identity);
  auto x25519_text = identity_x25519_public_b64(identity);
  auto spki_text = identity_tls_spki_sha256_b64(identity);
  // These values come from the desktop's own identity, so a failure is reported as Internal and
  // not blamed on the phone.
  if (!signing || !x25519_text || !spki_text) return Fail(PairError::Internal);
  const auto x25519 = decode32(*x25519_text);
  const auto spki = decode32(*spki_text);
  const auto desktop_device = parse_device_id_hex(identity.device_id);
  if (!x25519 || !spki || !desktop_device) return Fail(PairError::Internal);

  const auto desktop = desktop_blob(DesktopBlobInput{*desktop_device, signing->public_key, *x25519,
                                                     *spki, cut_name, session.host, port});
  if (!desktop) return Fail(PairError::Internal);
  // Takes in both sides' blobs, ephemeral keys and nonces. The confirmation and the secret are
  // derived over it, so they depend on all of these values.
  const auto transcript = pairing_transcript(TranscriptInput{
      blob, *desktop, *phone_ephemeral, desktop_ephemeral, *phone_nonce, desktop_nonce});
  if (!transcript) return Fail(PairError::Internal);
  auto confirmed = confirm_and_secret(session.key, shared.bytes(), *transcript);

  PendingPairing pending;
  pending.session_id = b64(session_bytes);
  pending.secret = std::move(confirmed.secret);
  pending.phone_ed25519 = *ed25519;
  // Only the hash is kept. The phone sends the certificate again with its confirm, where it is
  // hashed and compared.
  pending.certificate_hash = common::sha256(std::span<const std::uint8_t>(*certificate));
  pending.device_id = *device;
  // Copied before pending is moved into the list, as the reply still needs it.
  const std::string session_id = pending.session_id;
  // New exchanges go to the back, so the front is the oldest. When the list is full that one is
  // dropped, and its later confirm is answered Malformed because its id is no longer found.
  if (session.pending.size() >= kMaxPendingPairings) session.pending.erase(session.pending.begin());
  session.pending.push_back(std::move(pending));

  records::PairStartReply reply;
  reply.session_id = session_id;
  reply.device_id = identity.device_id;
  reply.name = cut_name;
  reply.ed25519_pub_b64 = b64(signing->public_key);
  reply.x25519_pub_b64 = *x25519_text;
  reply.tls_spki_sha256_b64 = *spki_text;
  reply.host = session.host;
  reply.port = port;
  reply.eph_pub_b64 = b64(desktop_ephemeral);
  reply.nonce_b64 = b64(desktop_nonce);
  reply.cD_b64 = b64(confirmed.confirmation);
  auto encoded = records::encode_pair_start_reply(reply);
  // An empty text is how the encoder reports failure.
  if (encoded.empty()) return Fail(PairError::Internal);
  return encoded;
}

std::expected<std::string, PairError> handle_pair_start(PairingWindow& window,
                                                        const PairingDesk& desk, std::int64_t now,
                                                        std::string_view body,
                                                        const std::optional<std::string>& cert) {
  // Requests are handled one at a time, and the window cannot be closed or replaced between the
  // checks and the stored exchange.
  return PairingWindow::Access::run(
      window, [&](PairingWindow::Access::Held& held) -> std::expected<std::string, PairError> {
        const auto phase = held.phase();
        PairingSession* session = held.session();
        // Tested before the missing session, because an expired window has none either and would
        // otherwise be answered as closed.
        if (phase == PairingWindow::Phase::Expired) return std::unexpected(PairError::Expired);
        if (phase == PairingWindow::Phase::Closed || !session) {
          return std::unexpected(PairError::Closed);
        }
        auto identity = desk.load_identity();
        if (!identity) return std::unexpected(PairError::Internal);
        const std::string name = desktop_name(desk);
        // Drawn anew for each request and wiped when the callback ends, so no two starts share an
        // ephemeral key.
        const PairingRandomness randomness;
        return process_pair_start(*session, **identity, now, body, cert, name, desk.port,
                                  randomness);
      });
}

// Confirmation -------------------------------------------------------------

namespace {

// The phone is for the identity and the reply for the phone. The reply goes out only once the
// phone has been saved.
struct ConfirmOutcome {
  records::PairedPhone phone;
  PairConfirmed reply;
};

// The pending exchange's secret, once the body names the start's device,
// key and certificate over the same connection's certificate.
std::expected<sealfile::SecretKey32, PairError> check_pending_pairing(
    const PairingSession& session, std::int64_t now, std::string_view session_id,
    std::string_view body, const std::optional<std::string>& cert) {
  using Fail = std::unexpected<PairError>;
  if (now >= session.expires_unix) return Fail(PairError::Expired);
  // An id that was never given out, was pushed out by newer starts or was removed after a bad MAC
  // ends here.
  const auto pending = std::ranges::find(session.pending, session_id, &PendingPairing::session_id);
  if (pending == session.pending.end()) return Fail(PairError::Malformed);
  auto request = records::deserialize_pair_request(body);
  if (!request) return Fail(PairError::Malformed);
  const auto certificate = common::base64_decode(request->tls_cert_der_b64);
  if (!certificate) return Fail(PairError::Malformed);
  const auto device = parse_device_id_hex(request->device_id);
  if (!device) return Fail(PairError::Malformed);
  const auto ed25519 = decode32(request->ed25519_pub_b64);
  if (!ed25519) return Fail(PairError::Malformed);
  const auto hash = common::sha256(std::span<const std::uint8_t>(*certificate));
  // The device, key and certificate must be those of the start, and the certificate must also be
  // the one on this connection. All mismatches give the same error, so the answer does not tell
  // which value was wrong.
  if (*device != pending->device_id || !equal_bytes_ct(*ed25519, pending->phone_ed25519) ||
      !equal_bytes_ct(hash, pending->certificate_hash) || !cert ||
      !equal_bytes_ct(*certificate, bytes_of(*cert))) {
    return Fail(PairError::CertMismatch);
  }
  // A copy, because the exchange stays pending: if a later step fails for a reason other than the
  // MAC, the phone can confirm again.
  return pending->secret.clone();
}

std::expected<ConfirmOutcome, PairError> process_pair_confirm(
    const records::SyncIdentity& identity, const sealfile::SecretKey32& secret, std::int64_t now,
    std::string_view body, std::string_view mac_text, std::string_view name, std::uint16_t port) {
  using Fail = std::unexpected<PairError>;
  const std::string cut_name = desktop_name_for_pairing(name);
  const auto mac = common::base64_decode(mac_text);
  if (!mac) return Fail(PairError::BadMac);
  // The MAC is taken over the body exactly as it arrived. Encoding the parsed request again could
  // change bytes and break the match.
  const auto expected =
      pair_mac(secret, std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!equal_bytes_ct(*mac, expected)) return Fail(PairError::BadMac);
  auto request = records::deserialize_pair_request(body);
  if (!request || request->v != 1) return Fail(PairError::Malformed);
  const auto phone_key = decode32(request->ed25519_pub_b64);
  // 32 bytes need not name a point of the curve, so the key is tested before link values are
  // derived from it and before it is stored.
  if (!phone_key || !ed25519_point_decompresses(*phone_key)) return Fail(PairError::Malformed);

  auto signing = identity_signing_key(identity);
  auto x25519_text = identity_x25519_public_b64(identity);
  if (!signing || !x25519_text) return Fail(PairError::Internal);
  // Derived from the secret and both signing keys. The payload key and the three UUIDs go into the
  // stored phone and are not put in the reply.
  auto link = phone_link_values(secret, signing->public_key, *phone_key);

  records::PairingRecord record;
  record.device_id = identity.device_id;
  record.name = cut_name;
  record.x25519_pub_b64 = *x25519_text;
  record.phone_ed25519_pub_b64 = request->ed25519_pub_b64;
  record.port = port;
  ConfirmOutcome outcome;
  outcome.reply.body = records::encode_pairing_record(record);
  if (outcome.reply.body.empty()) return Fail(PairError::Internal);
  // Signs the exact text of the body, so the body must be sent unchanged.
  outcome.reply.signature = b64(signing->sign(outcome.reply.body));

  records::PairedPhone& phone = outcome.phone;
  phone.device_id = request->device_id;
  // The name and platform are free text chosen by the phone, so they are cleaned and shortened
  // before they are stored.
  phone.name = clean_phone_text(request->name, kPhoneNameMaxChars);
  phone.platform = clean_phone_text(request->platform, kPhonePlatformMaxChars);
  phone.ed25519_pub_b64 = request->ed25519_pub_b64;
  phone.tls_cert_der_b64 = request->tls_cert_der_b64;
  phone.pairing_key_b64 = b64(link.payload_key.bytes());
  phone.service_uuid = link.service_uuid;
  phone.wake_uuid = link.wake_uuid;
  phone.address_uuid = link.address_uuid;
  phone.paired_at_unix = now;
  return outcome;
}

}  // namespace

std::expected<PairConfirmed, PairError> handle_pair_confirm(
    PairingWindow& window, const PairingDesk& desk, std::int64_t now, std::string_view body,
    std::string_view mac, std::string_view session_id, const std::optional<std::string>& cert) {
  return PairingWindow::Access::run(
      window, [&](PairingWindow::Access::Held& held) -> std::expected<PairConfirmed, PairError> {
        const auto phase = held.phase();
        PairingSession* session = held.session();
        // Loaded before the phase is looked at, so an unreadable identity is answered as Internal
        // even when the window is closed.
        auto loaded = desk.load_identity();
        if (!loaded) return std::unexpected(PairError::Internal);
        if (phase == PairingWindow::Phase::Expired) return std::unexpected(PairError::Expired);
        if (phase == PairingWindow::Phase::Closed || !session) {
          return std::unexpected(PairError::Closed);
        }
        auto secret = check_pending_pairing(*session, now, session_id, body, cert);
        if (!secret) return std::unexpected(secret.error());
        const std::string name = desktop_name(desk);
        auto outcome = process_pair_confirm(**loaded, *secret, now, body, mac, name, desk.port);
        if (!outcome) {
          // A wrong MAC uses up the exchange: the next try needs a new start. Other errors leave
          // it pending.
          if (outcome.error() == PairError::BadMac) {
            std::erase_if(session->pending,
                          [&](const PendingPairing& p) { return p.session_id == session_id; });
          }
          return std::unexpected(outcome.error());
        }
        const records::SyncIdentity& identity = **loaded;
        records::PairedPhone& phone = outcome->phone;
        for (const auto& existing : identity.paired) {
          // A known device id may come back only with the key it was paired with. Otherwise a
          // phone could take the place of another by using its id. The same key falls through and
          // counts as pairing again.
          if (existing.device_id == phone.device_id &&
              existing.ed25519_pub_b64 != phone.ed25519_pub_b64) {
            TAMSU_WARN(kTarget,
                       "sync: {} is paired here under another key; it stays until it is "
                       "unpaired",
                       quoted_peer_text(phone.device_id));
            return std::unexpected(PairError::DeviceIdTaken);
          }
        }
        // The state is optional; without it this clean-up is skipped. The result of record_gate is
        // ignored, so it cannot stop the pairing.
        if (desk.state) {
          clear_phone_refusals(PhoneInbox::of_profile(*desk.state), phone.device_id);
          (void)record_gate(*desk.state, phone.device_id, std::nullopt);
        }
        const auto earlier =
            std::ranges::find(identity.paired, phone.device_id, &records::PairedPhone::device_id);
        const bool again = earlier != identity.paired.end();
        // The new record has no display name of its own, so the one stored for this phone is
        // carried over. The iterator stays valid because the changes are made to a copy of the
        // identity.
        if (again) phone.display_name = earlier->display_name;
        records::SyncIdentity changed = identity;
        // Every entry with this id goes before the new one is added, so the phone ends up listed
        // once, at the end.
        std::erase_if(changed.paired, [&](const records::PairedPhone& p) {
          return p.device_id == phone.device_id;
        });
        changed.paired.push_back(phone);
        // Saving comes before closing. If it fails, or no save callback is set, the window stays
        // open with its exchange and the phone can try again.
        if (!desk.save_identity || !desk.save_identity(changed)) {
          return std::unexpected(PairError::Internal);
        }
        // One window pairs one phone: the other pending exchanges go with the session, and the
        // session pointer is dead from here.
        held.close();
        TAMSU_INFO(kTarget, "sync: paired {}{}", phone.device_id, again ? " again" : "");
        return std::move(outcome->reply);
      });
}

// Opening and advertising --------------------------------------------------

std::expected<PairingOpened, vault::VaultError> pairing_offer(PairingWindow& window,
                                                              const PairingDesk& desk,
                                                              std::string host, std::int64_t now) {
  return PairingWindow::Access::run(
      window,
      [&](PairingWindow::Access::Held& held) -> std::expected<PairingOpened, vault::VaultError> {
        // Only makes sure an identity exists before a phone arrives: the
        // one place a desktop's identity is first made.
        if (auto identity = desk.load_identity(); !identity) {
          return std::unexpected(identity.error());
        }
        PairingSession session = new_pairing_session(std::move(host), now);
        auto code = pairing_key_text(session.key);
        auto qr = pairing_qr_text(session.key, session.host, desk.port);
        // The texts are copied into the offer because code and qr end with this callback.
        session.offer = records::PairingOffer{std::string(text_of(qr)), std::string(text_of(code)),
                                              session.expires_unix};
        PairingOpened opened;
        opened.offer = session.offer;
        // Read the offer before this point, as the session is moved away here. The caller needs
        // the generation to tie its timer to this window through set_expiry and time_out.
        opened.generation = held.replace(std::move(session));
        return opened;
      });
}

// Works in three steps: copy the key and host under the lock, advertise without it, then take it
// again to store the advert. A slow advertiser therefore does not hold up phones.
std::expected<void, std::string> begin_pairing(PairingWindow& window, const PairingDesk& desk,
                                               const PairingAdvertiser& advertise) {
  auto identity = desk.load_identity();
  if (!identity) return std::unexpected(identity.error().text);
  const std::string device_id = (*identity)->device_id;
  struct Copy {
    PairingKey key;
    std::string host;
  };
  auto copy = PairingWindow::Access::run(
      window, [&](PairingWindow::Access::Held& held) -> std::optional<Copy> {
        PairingSession* session = held.session();
        if (held.phase() != PairingWindow::Phase::Open || !session) return std::nullopt;
        return Copy{PairingKey(session->key.bytes()), session->host};
      });
  // A window that is no longer open is no error: there is simply nothing to advertise.
  if (!copy) return {};
  const std::string tag = pairing_key_tag(copy->key);
  auto advert = advertise(device_id, tag, copy->host, desk.port);
  if (!advert) return std::unexpected(advert.error());
  // Withdrawn after the lock when the window it was made for is gone.
  std::optional<PairingAdvert> leftover;
  PairingWindow::Access::run(window, [&](PairingWindow::Access::Held& held) {
    PairingSession* session = held.session();
    // The window may have been closed or replaced while the advertiser ran. A new session has
    // another random key, so comparing keys shows whether this advert, with its tag and host,
    // still belongs to it.
    if (held.phase() != PairingWindow::Phase::Open || !session ||
        !equal_bytes_ct(session->key.bytes(), copy->key.bytes())) {
      leftover = std::move(*advert);
      return 0;
    }
    // An advert the session already had is taken out first, so that it too ends after the lock is
    // released and not inside it.
    leftover = std::move(session->advertisement);
    session->advertisement = std::move(*advert);
    return 0;
  });
  return {};
}

}  // namespace tamsu::phone_sync
