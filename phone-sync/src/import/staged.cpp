#include "tamsu/phone_sync/staged.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/import_utils.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/phones.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {
namespace {

ImportError staged_envelope_failure(const sealfile::EnvelopeError& error) {
  switch (error.kind) {
    case sealfile::EnvelopeErrorKind::UnsupportedSchema:
    case sealfile::EnvelopeErrorKind::Base64:
    case sealfile::EnvelopeErrorKind::Json:
      return ImportError::Unsupported;
    default:
      return ImportError::Sealed;
  }
}

bool is_regular_followed(const std::optional<std::filesystem::path>& path) {
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The manifest's safe chunk paths; Unsupported when it does not parse or
// names none.
std::expected<std::vector<std::string>, ImportError> staged_chunk_paths(
    const StagedContext& staged) {
  auto manifest = open_staged_manifest(staged);
  if (!manifest) return std::unexpected(manifest.error());
  auto value = json::parse_json(syncsafe::as_text(manifest->span()));
  if (!value) return std::unexpected(ImportError::Unsupported);
  std::vector<std::string> paths = safe_chunk_mic_paths(*value);
  if (paths.empty()) return std::unexpected(ImportError::Unsupported);
  std::erase_if(paths, [&](const std::string& path) { return staged.cut_here.contains(path); });
  return paths;
}

std::optional<records::Claim> claim_of(const StagedContext& staged) {
  return records::deserialize_claim(staged.inbox->dir(), staged.device_id, staged.session);
}

}  // namespace

std::expected<sealfile::SecretBytes, ImportError> open_staged_bytes(
    std::span<const std::uint8_t> bytes, const EnvelopeKeys& keys) {
  const std::string_view text = syncsafe::as_text(bytes);
  if (!sealfile::is_envelope_v2(text)) return sealfile::SecretBytes::copy_of(bytes);
  if (keys.secret_key == nullptr) return std::unexpected(ImportError::Sealed);
  auto opened = sealfile::open_envelope_v2(text, *keys.secret_key, keys.device_id);
  if (!opened) return std::unexpected(staged_envelope_failure(opened.error()));
  return std::move(*opened);
}

std::expected<sealfile::SecretBytes, ImportError> open_staged_manifest(
    const StagedContext& staged) {
  auto bytes = staged.inbox->open_inbox_file(staged.device_id, staged.session, "manifest.json");
  if (!bytes) return std::unexpected(ImportError::Missing);
  return open_staged_bytes(bytes->span(), staged.keys);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> staged_audio_progress(
    const StagedContext& staged) {
  auto paths = staged_chunk_paths(staged);
  if (!paths) return std::nullopt;
  const std::uint64_t total = paths->size();
  if (auto claim = claim_of(staged); claim && claim->held_audio) return std::pair{total, total};
  std::uint64_t count = 0;
  for (const std::string& path : *paths) {
    if (is_regular_followed(
            staged.inbox->staged_file_path(staged.device_id, staged.session, path))) {
      ++count;
    }
  }
  return std::pair{count, total};
}

std::optional<std::string> staged_session_title(const StagedContext& staged) {
  if (auto meta = read_inbox_record(*staged.inbox, staged.device_id, staged.session, "meta.json")) {
    if (auto decoded = records::deserialize_session_meta(syncsafe::as_text(meta->span()));
        decoded && decoded->title) {
      if (auto cleaned = clean_session_title(decoded->title->value)) return cleaned;
    }
  }
  auto manifest = open_staged_manifest(staged);
  if (!manifest) return std::nullopt;
  auto value = json::parse_json(syncsafe::as_text(manifest->span()));
  if (!value) return std::nullopt;
  const json::JsonValue* title = value->find("title");
  if (!title || !title->as_string()) return std::nullopt;
  return clean_session_title(*title->as_string());
}

std::expected<std::vector<std::string>, ImportError> missing_chunk_audio(
    const StagedContext& staged) {
  auto paths = staged_chunk_paths(staged);
  if (!paths) return std::unexpected(paths.error());
  if (auto claim = claim_of(staged); claim && claim->held_audio) {
    return std::vector<std::string>{};
  }
  std::vector<std::string> missing;
  for (std::string& path : *paths) {
    if (!is_regular_followed(
            staged.inbox->staged_file_path(staged.device_id, staged.session, path))) {
      missing.push_back(std::move(path));
    }
  }
  return missing;
}

bool staged_session_ready(const StagedContext& staged, const common::Clock& clock) {
  auto missing = missing_chunk_audio(staged);
  if (!missing) return missing.error() != ImportError::Missing;
  if (!missing->empty()) return false;
  if (claim_is_older_than(*staged.inbox, staged.device_id, staged.session, kClaimPatience, clock)) {
    return true;
  }
  auto claim = claim_of(staged);
  if (!claim) return true;
  for (const SessionInput& input : kSessionInputs) {
    if (input.name == "manifest" || !claim->inputs.contains(input.name)) continue;
    if (std::ranges::find(claim->kept, input.name) != claim->kept.end()) continue;
    if (input.name == "live_transcript" && !claim->live_only) continue;
    if (!is_regular_followed(
            staged.inbox->staged_file_path(staged.device_id, staged.session, input.file))) {
      return false;
    }
  }
  return true;
}

std::expected<void, ImportError> refuse_staged_session(const PhoneInbox& inbox,
                                                       std::string_view device_id,
                                                       std::string_view session,
                                                       records::RefusalReason reason) {
  if (!is_session_name(session)) return std::unexpected(ImportError::Io);
  records::Refusal refusal{std::string(device_id), reason, {}};
  for (auto& [name, digest] : staged_input_digests(inbox, device_id, session)) {
    refusal.inputs.emplace(std::move(name), std::move(digest));
  }
  // The import that ends in a refusal may have run for minutes: a phone
  // unpaired meanwhile has its staging cleared, and nothing is left to
  // refuse (its refusals went with it).
  const auto work = phone_work_while_staged(inbox.phone_sessions_dir(device_id) / session);
  if (!work) return {};
  if (!write_refusal(inbox, session, refusal)) return std::unexpected(ImportError::Io);
  return {};
}

}  // namespace tamsu::phone_sync
