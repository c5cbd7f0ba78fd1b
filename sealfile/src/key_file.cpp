#include "tamsu/sealfile/key_file.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "key_crypto.hpp"
#include "key_unwrap.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sealfile {
namespace {

enum KeyFileField : std::size_t { kContentPub, kEphemeralPub, kNonce, kVersion, kWrapped };
constexpr json::Field kKeyFileFields[] = {
    {"content_pub_b64"}, {"ephemeral_pub_b64"}, {"nonce_b64"}, {"v"}, {"wrapped_b64"}};
constexpr json::RecordSpec kKeyFileSpec{"KeyFile", kKeyFileFields};

void read_key_file_record(json::Reader& r, KeyFile& file) {
  r.read_record(kKeyFileSpec, [&](std::size_t field) {
    switch (field) {
      case kContentPub:
        file.content_pub_b64 = r.read_string();
        break;
      case kEphemeralPub:
        file.ephemeral_pub_b64 = r.read_string();
        break;
      case kNonce:
        file.nonce_b64 = r.read_string();
        break;
      case kVersion:
        file.v = r.read_u32();
        break;
      case kWrapped:
        file.wrapped_b64 = r.read_string();
        break;
    }
  });
}

void write_key_file_record(json::Writer& w, const KeyFile& file) {
  w.begin_object();
  w.member("content_pub_b64", file.content_pub_b64);
  w.member("ephemeral_pub_b64", file.ephemeral_pub_b64);
  w.member("nonce_b64", file.nonce_b64);
  w.member("v", file.v);
  w.member("wrapped_b64", file.wrapped_b64);
  w.end_object();
}

SealError not_bytes(std::string_view field, std::size_t count) {
  return SealError::format(fmt::format("{}: not {} bytes", field, count));
}

constexpr std::string_view kEnvelopeMagic = "TSE1";
constexpr std::size_t kEnvelopeHeader = kSealedEnvelopeHeader;

}  // namespace

std::expected<KeyFile, SealError> deserialize_key_file(ByteView bytes) {
  auto file = json::read_json_record<KeyFile>(syncsafe::as_text(bytes), read_key_file_record);
  if (!file) {
    return std::unexpected(SealError::format("key.json: " + file.error().to_string()));
  }
  if (file->v != 1) {
    return std::unexpected(SealError::format(fmt::format("key.json version {}", file->v)));
  }
  return std::move(*file);
}

std::string serialize_key_file(const KeyFile& file) {
  // Base64 texts and an integer cannot fail to serialise.
  return json::write_json_compact(file, write_key_file_record).value();
}

std::expected<std::array<std::uint8_t, 32>, SealError> decode_b64_field32(std::string_view value,
                                                                          std::string_view field) {
  auto decoded = common::base64_decode(value);
  if (!decoded || decoded->size() != 32) {
    return std::unexpected(not_bytes(field, 32));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

std::expected<std::string, SealError> write_key_file(const ContentPublicKey& content_pub,
                                                     const SessionKey& session_key) {
  auto wrapped =
      wrap_to_public_key(content_pub, bytes_of(SESSION_KEY_WRAP_LABEL), session_key.bytes());
  if (!wrapped) {
    return std::unexpected(wrapped.error());
  }
  KeyFile file;
  file.content_pub_b64 = common::base64_encode(content_pub.bytes);
  file.ephemeral_pub_b64 = common::base64_encode(wrapped->ephemeral_pub);
  file.nonce_b64 = common::base64_encode(wrapped->nonce);
  file.v = 1;
  file.wrapped_b64 = common::base64_encode(wrapped->wrapped);
  return serialize_key_file(file);
}

std::expected<ContentPublicKey, SealError> decode_key_file(ByteView bytes) {
  auto file = deserialize_key_file(bytes);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto content_pub = decode_b64_field32(file->content_pub_b64, "content_pub_b64");
  if (!content_pub) {
    return std::unexpected(content_pub.error());
  }
  return ContentPublicKey{*content_pub};
}

std::expected<SessionKey, SealError> read_key_file(const ContentSecret& secret, ByteView bytes) {
  return detail::read_key_file_with_known_public_key(secret, public_key_of(secret), bytes);
}

std::expected<SessionKey, SealError> detail::read_key_file_with_known_public_key(
    const ContentSecret& secret, const ContentPublicKey& own, ByteView bytes) {
  auto file = deserialize_key_file(bytes);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto content_pub = decode_b64_field32(file->content_pub_b64, "content_pub_b64");
  if (!content_pub) {
    return std::unexpected(content_pub.error());
  }
  if (!detail::equal_ct(own.bytes, *content_pub)) {
    return std::unexpected(SealError::other_content_key());
  }
  WrappedKey wrapped;
  auto ephemeral = decode_b64_field32(file->ephemeral_pub_b64, "ephemeral_pub_b64");
  if (!ephemeral) {
    return std::unexpected(ephemeral.error());
  }
  wrapped.ephemeral_pub = *ephemeral;
  auto nonce = common::base64_decode(file->nonce_b64);
  if (!nonce || nonce->size() != 12) {
    return std::unexpected(not_bytes("nonce_b64", 12));
  }
  std::copy(nonce->begin(), nonce->end(), wrapped.nonce.begin());
  auto ciphertext = common::base64_decode(file->wrapped_b64);
  if (!ciphertext) {
    return std::unexpected(SealError::format("wrapped_b64: " + ciphertext.error().text));
  }
  wrapped.wrapped = std::move(*ciphertext);
  auto plain =
      detail::unwrap_with_known_public_key(secret, own, bytes_of(SESSION_KEY_WRAP_LABEL),
                                           wrapped.ephemeral_pub, wrapped.nonce, wrapped.wrapped);
  if (!plain) {
    return std::unexpected(plain.error());
  }
  auto key = SecretKey32::from_bytes(plain->span());
  if (!key) {
    return std::unexpected(SealError::format("session key length"));
  }
  return SessionKey(key->bytes());
}

std::expected<std::vector<std::uint8_t>, SealError> seal_to_public_key(
    const ContentPublicKey& recipient, ByteView context, ByteView payload) {
  auto wrapped = wrap_to_public_key(recipient, context, payload);
  if (!wrapped) {
    return std::unexpected(wrapped.error());
  }
  std::vector<std::uint8_t> out;
  out.reserve(kEnvelopeHeader + wrapped->wrapped.size());
  out.insert(out.end(), kEnvelopeMagic.begin(), kEnvelopeMagic.end());
  out.push_back(1);
  out.insert(out.end(), recipient.bytes.begin(), recipient.bytes.end());
  out.insert(out.end(), wrapped->ephemeral_pub.begin(), wrapped->ephemeral_pub.end());
  out.insert(out.end(), wrapped->nonce.begin(), wrapped->nonce.end());
  out.insert(out.end(), wrapped->wrapped.begin(), wrapped->wrapped.end());
  return out;
}

std::expected<PublicKeyStreamSealer, SealError> PublicKeyStreamSealer::begin(
    const ContentPublicKey& recipient, ByteView context, const SealSink& write) {
  auto start = begin_wrap_to_public_key(recipient, context);
  if (!start) {
    return std::unexpected(start.error());
  }
  std::array<std::uint8_t, kEnvelopeHeader> header{};
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), header.begin());
  header[4] = 1;
  std::copy(recipient.bytes.begin(), recipient.bytes.end(), header.begin() + 5);
  std::copy(start->ephemeral_pub.begin(), start->ephemeral_pub.end(), header.begin() + 37);
  std::copy(start->nonce.begin(), start->nonce.end(), header.begin() + 69);
  if (auto wrote = write(header); !wrote) {
    return std::unexpected(SealError::io(wrote.error()));
  }
  return PublicKeyStreamSealer(GcmStreamSealer(start->kek, start->nonce));
}

std::expected<void, SealError> seal_to_public_key_streamed(const ContentPublicKey& recipient,
                                                           ByteView context, ByteView payload,
                                                           const SealSink& write) {
  auto sealer = PublicKeyStreamSealer::begin(recipient, context, write);
  if (!sealer) return std::unexpected(sealer.error());
  if (auto sealed = sealer->update(payload, write); !sealed) return sealed;
  return sealer->finish(write);
}

std::expected<SecretBytes, SealError> open_sealed_envelope(const ContentSecret& secret,
                                                           ByteView context, ByteView envelope) {
  if (envelope.size() < kEnvelopeHeader + kTagSize ||
      syncsafe::as_text(envelope.first(4)) != kEnvelopeMagic) {
    return std::unexpected(SealError::format("not a sealed file"));
  }
  if (envelope[4] != 1) {
    return std::unexpected(SealError::format(fmt::format("sealed file version {}", envelope[4])));
  }
  ByteView recipient = envelope.subspan(5, 32);
  if (!detail::equal_ct(public_key_of(secret).bytes, recipient)) {
    return std::unexpected(SealError::other_content_key());
  }
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(envelope.begin() + 69, 12, nonce.begin());
  return unwrap_with_secret_key(secret, context, envelope.subspan<37, 32>(), nonce,
                                envelope.subspan(kEnvelopeHeader));
}

std::expected<void, SealError> open_sealed_envelope_in_place(const ContentSecret& secret,
                                                             ByteView context, ByteView header,
                                                             SecretBytes& body) {
  if (header.size() != kEnvelopeHeader || body.size() < kTagSize ||
      syncsafe::as_text(header.first(4)) != kEnvelopeMagic) {
    return std::unexpected(SealError::format("not a sealed file"));
  }
  if (header[4] != 1) {
    return std::unexpected(SealError::format(fmt::format("sealed file version {}", header[4])));
  }
  if (!detail::equal_ct(public_key_of(secret).bytes, header.subspan(5, 32))) {
    return std::unexpected(SealError::other_content_key());
  }
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(header.begin() + 69, 12, nonce.begin());
  return unwrap_in_place_with_secret_key(secret, context, header.subspan<37, 32>(), nonce, body);
}

std::optional<std::vector<std::uint8_t>> read_key_json_conflict_copy(
    std::filesystem::directory_iterator& listing, const std::filesystem::path& folder) {
  std::error_code ec;
  for (const std::filesystem::directory_iterator end; listing != end;) {
    std::string name = listing->path().filename().string();
    listing.increment(ec);
    if (ec) {
      listing = end;
    }
    if (!syncsafe::is_conflict_copy_of(name, KEY_FILE_NAME)) {
      continue;
    }
    auto bytes = syncsafe::read_retrying(folder / name);
    if (bytes) {
      return std::move(*bytes);
    }
  }
  return std::nullopt;
}

void push_candidate_key(CandidateKeys& list, const std::optional<SessionKey>& primary,
                        SessionKey key) {
  if (primary && primary->equals(key)) {
    return;
  }
  for (const SessionKey& listed : list) {
    if (listed.equals(key)) {
      return;
    }
  }
  list.push_back(std::move(key));
}

}  // namespace tamsu::sealfile
