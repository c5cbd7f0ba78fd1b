#include "library_fit.hpp"

#include <algorithm>

#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/cutting.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

const records::ChunkManifest* library_chunk(const LibraryFit& fit, std::string_view imported) {
  for (const records::ChunkManifest& chunk : fit.typed.chunks) {
    if (chunk.mic_wav_relative == imported) return &chunk;
  }
  return nullptr;
}

const json::JsonValue* library_entry(const LibraryFit& fit, std::string_view imported) {
  const json::JsonValue* chunks = fit.manifest.find("chunks");
  if (!chunks || !chunks->as_list()) return nullptr;
  for (const json::JsonValue& chunk : *chunks->as_list()) {
    const json::JsonValue* mic = chunk.find("mic_wav_relative");
    if (mic && mic->as_string() && *mic->as_string() == imported) return &chunk;
  }
  return nullptr;
}

// Whether the library holds less of the chunk than the phone's `decoded`
// samples: by its audio, or, once its raw audio was cleared (meeting.opus
// holds the meeting), by the sample count its manifest entry records:
// finalization measures it before the raw audio may go, and a cut shortens
// it. Whole seconds alone cannot tell a cut within a second.
bool library_holds_less(const fs::path& folder, const records::ChunkManifest& chunk,
                        std::uint64_t decoded) {
  if (auto held = records::wav_sample_count(folder, chunk)) return *held < decoded;
  return chunk.audio_samples && *chunk.audio_samples < decoded;
}

}  // namespace

std::optional<LibraryFit> read_library_fit(const fs::path& folder,
                                           const std::vector<std::string>& safe_paths) {
  auto bytes = sealfile::read_session_file(folder / "manifest.json");
  if (!bytes) return std::nullopt;
  const std::string_view text = syncsafe::as_text(*bytes);
  auto plain = json::parse_json(text);
  auto typed = records::decode_session_manifest(text);
  if (!plain || !plain->as_object() || !typed) return std::nullopt;
  LibraryFit fit{folder, std::move(*plain), std::move(*typed), {}, {}, {}, false};
  for (const std::string& path : safe_paths) {
    std::string imported = chunk_mic_wav_path(path);
    if (library_chunk(fit, imported)) {
      fit.paths.push_back(path);
    } else {
      fit.dropped.insert(std::move(imported));
    }
  }
  if (fit.paths.empty()) return std::nullopt;
  return fit;
}

std::set<std::string, std::less<>> chunks_cut_here(const StagedContext& staged,
                                                   const fs::path& sessions_dir) {
  std::set<std::string, std::less<>> cut;
  auto manifest = open_staged_manifest(staged);
  if (!manifest) return cut;
  auto value = json::parse_json(syncsafe::as_text(manifest->span()));
  if (!value) return cut;
  const std::vector<std::string> paths = safe_chunk_mic_paths(*value);
  const std::string local =
      local_id_for(index_sessions_by_origin(sessions_dir), staged.device_id, staged.session);
  const fs::path folder = sessions_dir / local;
  const FolderOrigin origin = folder_origin_device(folder);
  if (origin.kind == FolderOrigin::Kind::Absent || !origin.names(staged.device_id)) return cut;
  const std::optional<LibraryFit> fit = read_library_fit(folder, paths);
  if (!fit) return cut;
  for (const std::string& path : paths) {
    if (std::ranges::find(fit->paths, path) == fit->paths.end()) cut.insert(path);
  }
  return cut;
}

void keep_every_library_chunk(LibraryFit& fit) {
  for (const std::string& path : fit.paths) fit.kept.insert(chunk_mic_wav_path(path));
}

bool keeps_library_chunk(LibraryFit& fit, const fs::path& folder, const std::string& phone_path,
                         std::size_t decoded_samples) {
  std::string imported = chunk_mic_wav_path(phone_path);
  const records::ChunkManifest* chunk = library_chunk(fit, imported);
  if (!chunk) return false;
  if (!library_holds_less(folder, *chunk, decoded_samples)) return false;
  fit.kept.insert(std::move(imported));
  fit.shortened = true;
  return true;
}

void fit_manifest_chunks(json::JsonValue::Object& manifest, const LibraryFit& fit) {
  if (auto it = manifest.find("chunks"); it != manifest.end() && it->second.as_list()) {
    json::JsonValue::List& chunks = *it->second.as_list();
    std::erase_if(chunks, [&](const json::JsonValue& chunk) {
      const json::JsonValue* mic = chunk.find("mic_wav_relative");
      return mic && mic->as_string() && fit.dropped.contains(*mic->as_string());
    });
    for (json::JsonValue& chunk : chunks) {
      const json::JsonValue* mic = chunk.find("mic_wav_relative");
      if (!mic || !mic->as_string() || !fit.kept.contains(*mic->as_string())) continue;
      if (const json::JsonValue* entry = library_entry(fit, *mic->as_string())) chunk = *entry;
    }
  }
  if (!fit.cut_here()) return;
  if (const json::JsonValue* segments = fit.manifest.find("recording_segments")) {
    manifest["recording_segments"] = *segments;
  }
}

bool fit_transcript(records::SessionTranscript& transcript, const LibraryFit& fit) {
  const auto last = std::ranges::max_element(fit.typed.chunks, {}, &records::ChunkManifest::index);
  if (last == fit.typed.chunks.end()) return false;
  // The kept chunk's length is that of its audio: the manifest may give
  // only whole seconds.
  std::uint64_t offset_ms = 0;
  if (fit.kept.contains(last->mic_wav_relative)) {
    if (auto samples = records::wav_sample_count(fit.folder, *last)) {
      offset_ms = *samples * 1000 / sessions::cut_rate(fit.typed);
    } else if (auto length = sessions::chunk_length_ms(*last, sessions::cut_rate(fit.typed))) {
      // Its raw audio cleared: the length its manifest entry records.
      offset_ms = *length;
    }
  }
  const records::SessionTranscript before = transcript;
  sessions::cut_transcript_at(transcript, last->index, offset_ms);
  return transcript != before;
}

}  // namespace tamsu::phone_sync
