#include "tamsu/phone_sync/staged_audio.hpp"

#include <optional>
#include <utility>

#include "tamsu/common/sha256.hpp"
#include "tamsu/records/relative_path.hpp"

namespace tamsu::phone_sync {
namespace {

std::optional<std::string> extension_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(dot + 1));
}

bool is_wav_or_m4a(const std::optional<std::string>& extension) {
  if (!extension || extension->size() != 3) return false;
  std::string lower;
  for (char c : *extension) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lower == "wav" || lower == "m4a";
}

}  // namespace

std::expected<recording::ConditionedAudio, ImportError> open_staged_phone_audio(
    const StagedContext& staged, std::string_view path, std::vector<std::string>& digests) {
  if (!records::is_safe_relative_path(path)) return std::unexpected(ImportError::Missing);
  auto read = staged.inbox->open_inbox_file(staged.device_id, staged.session, path);
  if (!read) return std::unexpected(ImportError::Missing);
  auto content = open_staged_bytes(read->span(), staged.keys);
  if (!content) return std::unexpected(content.error());
  digests.push_back(common::sha256_tagged_hex(content->span()));
  const std::optional<std::string> extension = extension_of(path);
  auto decoded = recording::decode_audio_bytes(content->span(), extension);
  // A file of its format that holds no samples (a chunk the phone closed
  // as it began) is a chunk of no length, as an imported file holding none
  // is a session of none: the recording's other chunks are not refused
  // with it.
  if (!decoded && decoded.error().kind() == recording::AudioImportError::Kind::NoAudio)
    decoded = recording::condition_imported_audio(recording::DecodedAudio{});
  if (!decoded) {
    return std::unexpected(is_wav_or_m4a(extension) ? ImportError::Undecodable
                                                    : ImportError::Unsupported);
  }
  return std::move(*decoded);
}

std::expected<void, ImportError> for_each_staged_phone_audio(const StagedContext& staged,
                                                             std::span<const std::string> paths,
                                                             std::vector<std::string>& digests,
                                                             const StagedAudioSink& sink) {
  for (const std::string& path : paths) {
    auto one = open_staged_phone_audio(staged, path, digests);
    if (!one) return std::unexpected(one.error());
    if (auto taken = sink(path, *one); !taken) return taken;
  }
  return {};
}

}  // namespace tamsu::phone_sync
