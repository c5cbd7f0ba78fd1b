/*
 * Makes and names X25519 content keys, finds their files in a profile folder, and seals short
 * secrets to a public key. A key's id is computed from its public key and is part of its file
 * names, so the listing can check a pub file against its own name. Wrapping agrees a secret
 * between a throwaway key pair and the recipient, turns it into a key with HKDF and seals with
 * AES-GCM. Unwrapping repeats the agreement from the other side, and it succeeds only if both
 * sides feed the derivation the same purpose and the same two public keys.
 */
#include "tamsu/sealfile/keys.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <openssl/sha.h>

#include "key_crypto.hpp"
#include "key_unwrap.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/sealfile/recovery.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {

// The id is the first 8 bytes of the key's SHA-256 in hex, hence the 16 digits that
// is_valid_content_key_id asks for. It names a key but is too short to stand in for the key
// itself.
std::string content_key_id(const ContentPublicKey& public_key) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(public_key.bytes.data(), public_key.bytes.size(), digest.data());
  return common::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

// Upper case is refused because ids are compared as text with what content_key_id returns:
// 0123456789ABCDEF would never equal its lower-case form.
bool is_valid_content_key_id(std::string_view id) {
  if (id.size() != 16) {
    return false;
  }
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ContentPublicKey public_key_of(const ContentSecret& secret) {
  return ContentPublicKey{detail::x25519_public(secret.bytes())};
}

ContentKeyPair new_content_key_pair() {
  ContentKeyPair pair;
  detail::random_bytes(pair.secret.mutable_bytes());
  // Must follow the random fill, since the public key is computed from the secret's bytes at this
  // moment.
  pair.public_key = public_key_of(pair.secret);
  return pair;
}

SessionKey random_key() {
  SessionKey key;
  detail::random_bytes(key.mutable_bytes());
  return key;
}

std::array<std::uint8_t, 7> random_stream_salt() {
  std::array<std::uint8_t, 7> salt{};
  detail::random_bytes(salt);
  return salt;
}

// With id 0123456789abcdef and suffix "pub" the name is content.0123456789abcdef.pub; an entry
// without an id gives the legacy form, content.pub. The listing parses these same two forms, so
// both must change together.
std::filesystem::path content_key_file_path(const ContentKeyEntry& entry, std::string_view suffix) {
  std::string name = "content.";
  if (entry.key_id) {
    name += *entry.key_id;
    name += '.';
  }
  name += suffix;
  return entry.profile_dir / name;
}

// Only the marker's presence as a regular file counts, not its content. The error_code overload
// keeps this from throwing: a marker that is missing or cannot be examined reads as not archived.
bool content_key_is_archived(const ContentKeyEntry& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(content_key_file_path(entry, "archived"), ec);
}

namespace {

// Independent of the locale, and a negative char is simply no space, whereas std::isspace is
// undefined for one.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// An unreadable file, bad base64 and a wrong length all come back as no key. The listing still
// reports such an entry, just without its public key.
std::optional<ContentPublicKey> read_pub_file(const std::filesystem::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) {
    return std::nullopt;
  }
  auto decoded = common::base64_decode(trim(*text));
  // The length test also guards the copy below, which writes into a fixed array of 32 bytes.
  if (!decoded || decoded->size() != 32) {
    return std::nullopt;
  }
  ContentPublicKey key;
  std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  return key;
}

// The id an entry sorts under. A legacy entry has none in its name, so it borrows the id of its
// public key and lands beside the named entry for the same key; without a readable key it has no
// id at all.
std::optional<std::string> effective_id(const ContentKeyEntry& entry) {
  if (entry.key_id) {
    return entry.key_id;
  }
  if (entry.public_key) {
    return content_key_id(*entry.public_key);
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: the walk collects ids from file names alone, then each id becomes one entry
// and its pub file is read. Any file with a key file suffix is enough for an entry, so a key whose
// pub file is lost still shows up.
[[nodiscard]] std::expected<std::vector<ContentKeyEntry>, syncsafe::IoError>
list_content_public_keys(const std::filesystem::path& profile_dir) {
  std::vector<ContentKeyEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator listing(profile_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return entries;
  }
  if (ec) {
    return std::unexpected(syncsafe::IoError::from_errno(ec.value(), profile_dir));
  }
  bool legacy = false;
  // A set, because one key can have several files, such as .pub and .vault.json, and must give one
  // entry.
  std::set<std::string> ids;
  for (const std::filesystem::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) {
      return std::unexpected(syncsafe::IoError::from_errno(ec.value(), profile_dir));
    }
    std::string name = listing->path().filename().string();
    std::string_view view = name;
    if (!view.starts_with("content.")) {
      continue;
    }
    // 8 is the length of "content.", so content.pub leaves "pub" and content.0123456789abcdef.pub
    // leaves "0123456789abcdef.pub".
    std::string_view rest = view.substr(8);
    if (is_content_key_file_suffix(rest)) {
      legacy = true;
      continue;
    }
    // 17 is 16 id digits and a dot. The size test must come first: it makes rest[16] and
    // substr(17) valid for short names.
    if (rest.size() >= 17 && rest[16] == '.' && is_content_key_file_suffix(rest.substr(17)) &&
        is_valid_content_key_id(rest.substr(0, 16))) {
      ids.insert(std::string(rest.substr(0, 16)));
    }
  }
  // A read that fails ends the walk as its end would: only `ec` tells them
  // apart.
  if (ec) {
    return std::unexpected(syncsafe::IoError::from_errno(ec.value(), profile_dir));
  }
  for (const std::string& id : ids) {
    ContentKeyEntry entry{profile_dir, id, std::nullopt};
    std::optional<ContentPublicKey> key = read_pub_file(content_key_file_path(entry, "pub"));
    // A pub file holding some other key is not believed: the entry stays, but without a public
    // key, so nobody wraps to a key under the wrong id.
    if (key && content_key_id(*key) == id) {
      entry.public_key = key;
    }
    entries.push_back(std::move(entry));
  }
  if (legacy) {
    // There is no id in the name to check this key against, so whatever key the file holds is
    // taken.
    ContentKeyEntry entry{profile_dir, std::nullopt, std::nullopt};
    entry.public_key = read_pub_file(content_key_file_path(entry, "pub"));
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ContentKeyEntry& a, const ContentKeyEntry& b) {
                     std::optional<std::string> ia = effective_id(a);
                     std::optional<std::string> ib = effective_id(b);
                     // Entries with no id to sort by go last.
                     if (ia.has_value() != ib.has_value()) {
                       return ia.has_value();
                     }
                     if (ia && *ia != *ib) {
                       return *ia < *ib;
                     }
                     // Reached when the ids are equal or both missing: the named entry goes ahead
                     // of the legacy one for the same key.
                     return a.key_id.has_value() && !b.key_id.has_value();
                   });
  return entries;
}

// Looks at no file, so the key need not exist on disk.
ContentKeyEntry content_key_entry_for_public_key(const std::filesystem::path& profile_dir,
                                                 const ContentPublicKey& public_key) {
  return ContentKeyEntry{profile_dir, content_key_id(public_key), public_key};
}

// Uses the strongest evidence the entry has: the full public key, else the id. An entry with
// neither cannot rule out a secret, so true then means only that nothing contradicts it.
bool secret_matches_content_key(const ContentKeyEntry& entry, const ContentSecret& secret) {
  ContentPublicKey derived = public_key_of(secret);
  if (entry.public_key) {
    return detail::equal_ct(derived.bytes, entry.public_key->bytes);
  }
  if (!entry.key_id) {
    return true;
  }
  return content_key_id(derived) == *entry.key_id;
}

// The label is the HKDF salt, the shared secret the key material, and the info is purpose,
// ephemeral key, recipient key in that order. Both keys are 32 bytes, so a purpose of any length
// stays unambiguous: 7 bytes of purpose give 71 bytes of info. Changing the order or the label
// makes existing wraps unopenable.
DerivedKey derive_envelope_kek(const EnvelopeKekInput& input) {
  std::vector<std::uint8_t> info(input.purpose.begin(), input.purpose.end());
  info.insert(info.end(), input.ephemeral_pub.begin(), input.ephemeral_pub.end());
  info.insert(info.end(), input.recipient_pub.begin(), input.recipient_pub.end());
  DerivedKey kek;
  detail::hkdf_sha256({bytes_of(ENVELOPE_LABEL), input.shared_secret.bytes(), info},
                      kek.mutable_bytes());
  return kek;
}

// Nothing random goes in, so the same secret and session id give the same key again and it need
// not be stored.
SessionKey derive_session_kek(const ContentSecret& secret, std::string_view session_id) {
  SessionKey key;
  detail::hkdf_sha256({bytes_of(SESSION_KEY_LABEL), secret.bytes(), bytes_of(session_id)},
                      key.mutable_bytes());
  return key;
}

// Does everything but the sealing. The ephemeral secret stays local and only its public half is
// handed out. Seal one message with the returned key and nonce: using the pair twice breaks
// AES-GCM.
std::expected<WrapStart, SealError> begin_wrap_to_public_key(const ContentPublicKey& recipient,
                                                             ByteView purpose) {
  ContentSecret ephemeral;
  detail::random_bytes(ephemeral.mutable_bytes());
  WrapStart out;
  out.ephemeral_pub = detail::x25519_public(ephemeral.bytes());
  DerivedKey shared;
  // Fails for a recipient key of small order, where the shared secret would be zero whatever the
  // ephemeral secret is.
  if (!detail::x25519_shared(ephemeral.bytes(), recipient.bytes, shared.mutable_bytes())) {
    return std::unexpected(SealError::auth());
  }
  out.kek = derive_envelope_kek({shared, purpose, out.ephemeral_pub, recipient.bytes});
  out.nonce = random_nonce();
  return out;
}

std::expected<WrappedKey, SealError> wrap_to_public_key(const ContentPublicKey& recipient,
                                                        ByteView purpose, ByteView plaintext) {
  auto start = begin_wrap_to_public_key(recipient, purpose);
  if (!start) {
    return std::unexpected(start.error());
  }
  WrappedKey out;
  out.ephemeral_pub = start->ephemeral_pub;
  out.nonce = start->nonce;
  // The purpose needs no separate check on opening: it is already part of the key, so a different
  // one fails authentication.
  out.wrapped = aes_gcm_seal(start->kek, start->nonce, {}, plaintext);
  return out;
}

std::expected<SecretBytes, SealError> unwrap_with_secret_key(
    const ContentSecret& secret, ByteView purpose, std::span<const std::uint8_t, 32> ephemeral_pub,
    const std::array<std::uint8_t, 12>& nonce, ByteView wrapped) {
  return detail::unwrap_with_known_public_key(secret, public_key_of(secret), purpose, ephemeral_pub,
                                              nonce, wrapped);
}

// Does not check that `own` belongs to `secret`. A mismatch derives another key, and the opening
// then fails with the same Auth error as a refused agreement or altered data.
std::expected<SecretBytes, SealError> detail::unwrap_with_known_public_key(
    const ContentSecret& secret, const ContentPublicKey& own, ByteView purpose,
    std::span<const std::uint8_t, 32> ephemeral_pub, const std::array<std::uint8_t, 12>& nonce,
    ByteView wrapped) {
  DerivedKey shared;
  if (!detail::x25519_shared(secret.bytes(), ephemeral_pub, shared.mutable_bytes())) {
    return std::unexpected(SealError::auth());
  }
  DerivedKey kek = derive_envelope_kek({shared, purpose, ephemeral_pub, own.bytes});
  auto plain = aes_gcm_open(kek, nonce, {}, wrapped);
  if (!plain) {
    return std::unexpected(SealError::auth());
  }
  return plain;
}

// The buffer goes in sealed and holds the plaintext on success.
std::expected<void, SealError> unwrap_in_place_with_secret_key(
    const ContentSecret& secret, ByteView purpose, std::span<const std::uint8_t, 32> ephemeral_pub,
    const std::array<std::uint8_t, 12>& nonce, SecretBytes& wrapped) {
  DerivedKey shared;
  if (!detail::x25519_shared(secret.bytes(), ephemeral_pub, shared.mutable_bytes())) {
    // The buffer still holds sealed bytes here; clearing it keeps a caller from taking them for
    // plaintext.
    wrapped.clear();
    return std::unexpected(SealError::auth());
  }
  ContentPublicKey own = public_key_of(secret);
  DerivedKey kek = derive_envelope_kek({shared, purpose, ephemeral_pub, own.bytes});
  if (!aes_gcm_open_in_place(kek, nonce, {}, wrapped)) return std::unexpected(SealError::auth());
  return {};
}

std::expected<SecretBytes, SealError> unwrap_with_secret_key(const ContentSecret& secret,
                                                             ByteView purpose,
                                                             const WrappedKey& wrapped) {
  return unwrap_with_secret_key(secret, purpose, wrapped.ephemeral_pub, wrapped.nonce,
                                wrapped.wrapped);
}

}  // namespace tamsu::sealfile
