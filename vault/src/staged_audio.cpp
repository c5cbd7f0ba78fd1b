/*
 * Turns audio files staged in an inbox into decoded audio. A name is checked, its bytes are read
 * through the context's reader, a version 2 envelope is opened with the context's key, and the
 * plain content is fingerprinted and then decoded. Each way to fail maps to one
 * StagedAudioFailure. Buffers from the reader are wiped once their content has been opened, copied
 * or refused.
 */
#include "tamsu/vault/staged_audio.hpp"

#include <optional>
#include <utility>

#include "tamsu/common/sha256.hpp"
#include "tamsu/sealfile/envelope.hpp"

namespace tamsu::vault {
namespace {

// Takes what follows the last dot: "a.b.wav" gives "wav", "noise" gives nothing, and "a." gives an
// empty extension.
std::optional<std::string> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_wav_or_m4a(const std::optional<std::string>& extension) {
  if (!extension || extension->size() != 3) return false;
  std::string lower;
  for (char c : *extension) lower.push_back(ascii_lower(c));
  return lower == "wav" || lower == "m4a";
}

// Envelopes whose form is not understood count as unsupported; every other failure to open counts
// as sealed.
StagedAudioFailure envelope_failure(const sealfile::EnvelopeError& error) {
  switch (error.kind) {
    case sealfile::EnvelopeErrorKind::UnsupportedSchema:
    case sealfile::EnvelopeErrorKind::Base64:
    case sealfile::EnvelopeErrorKind::Json:
      return StagedAudioFailure::Unsupported;
    default:
      return StagedAudioFailure::Sealed;
  }
}

}  // namespace

bool is_plain_staged_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 makes the NUL part of the set; without it the literal would end after
  // the backslash.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<StagedAudio, StagedAudioFailure> open_staged_phone_audio(
    const StagedAudioContext& context, std::string_view name, std::vector<std::string>& digests) {
  // Checked before the reader is called, so a name with a path in it never reaches the inbox.
  if (!is_plain_staged_name(name) || !context.open_inbox_file) {
    return std::unexpected(StagedAudioFailure::Read);
  }
  auto read = context.open_inbox_file(name, context.max_file_bytes);
  // The reader is given the limit, but its result is measured too.
  if (!read || read->size() > context.max_file_bytes) {
    if (read) sealfile::wipe_secret_map(*read);
    return std::unexpected(StagedAudioFailure::Read);
  }

  // Opened or not, the content is held in one wiping buffer from here on.
  sealfile::SecretBytes content;
  // This view points into the read buffer, so the buffer may be wiped only after the last use of
  // the view.
  const std::string_view as_text(reinterpret_cast<const char*>(read->data()), read->size());
  if (sealfile::is_envelope_v2(as_text)) {
    if (context.secret_key == nullptr) {
      sealfile::wipe_secret_map(*read);
      return std::unexpected(StagedAudioFailure::Sealed);
    }
    auto opened = sealfile::open_envelope_v2(as_text, *context.secret_key, context.device_id);
    sealfile::wipe_secret_map(*read);
    if (!opened) return std::unexpected(envelope_failure(opened.error()));
    content = std::move(*opened);
  } else {
    content = sealfile::SecretBytes::copy_of(*read);
    sealfile::wipe_secret_map(*read);
  }

  // Taken from the opened content, not the envelope, and added before decoding: a file that fails
  // to decode still leaves its digest with the caller.
  digests.push_back(common::sha256_tagged_hex(content.span()));
  const std::optional<std::string> extension = extension_of(name);
  auto decoded = recording::decode_audio_bytes(content.span(), extension);
  if (!decoded) {
    return std::unexpected(is_wav_or_m4a(extension) ? StagedAudioFailure::Undecodable
                                                    : StagedAudioFailure::Unsupported);
  }
  return StagedAudio{std::string(name), std::move(*decoded)};
}

// The first failure drops the audio decoded so far, but digests already added stay in the caller's
// list.
std::expected<std::vector<StagedAudio>, StagedAudioFailure> open_staged_phone_audio_files(
    const StagedAudioContext& context, std::span<const std::string> names,
    std::vector<std::string>& digests) {
  std::vector<StagedAudio> out;
  for (const std::string& name : names) {
    auto one = open_staged_phone_audio(context, name, digests);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace tamsu::vault
