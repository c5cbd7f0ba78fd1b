#include "tamsu/sessions/session_read.hpp"

#include <sys/stat.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace {

using Kind = SessionError::Kind;

bool directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

Result<SessionView> read_session(const std::filesystem::path& folder, std::string_view session_id) {
  if (!directory(folder))
    return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
  sealfile::SealingState& sealing = sealfile::sealing_state();
  // Without content keys only a session whose key is cached (the one being
  // recorded) can be read; asking first keeps a locked vault from looking
  // like a damaged manifest.
  if (!sealing.has_content_keys() && !sealing.session_key_for_folder(folder))
    return std::unexpected(SessionError::of(Kind::VaultLocked, {}));

  auto loaded = recording::load_session_manifest(folder);
  if (!loaded)
    return std::unexpected(SessionError::of(Kind::Recording, loaded.error().to_string()));
  records::SessionManifest& manifest = loaded->manifest;
  // The loader already keeps one entry per chunk; this copy is the reply's
  // alone, so the file on disk stays as it was.
  if (records::manifest_chunks_need_repair(manifest)) records::dedupe_manifest_chunks(manifest);
  auto value = records::session_manifest_to_value(manifest);
  if (!value) return std::unexpected(SessionError::of(Kind::Config, value.error().to_string()));

  SessionView view;
  view.session_id = std::string(session_id);
  view.manifest_json = std::move(*value);
  const std::filesystem::path markdown = folder / kTranscriptMarkdownFile;
  if (syncsafe::is_regular(markdown)) {
    auto bytes = sealfile::read_session_file(markdown);
    if (!bytes) return std::unexpected(SessionError::of(Kind::Io, bytes.error().display()));
    std::string text(bytes->begin(), bytes->end());
    if (!common::is_valid_utf8(text))
      return std::unexpected(SessionError::of(Kind::Io, "stream did not contain valid UTF-8"));
    view.transcript_md = std::move(text);
  }
  view.has_dedup = syncsafe::is_regular(folder / kDedupTranscriptFile);
  view.has_transcript = syncsafe::is_regular(folder / kTranscriptFile);
  view.has_summary = syncsafe::is_regular(folder / "summary.md");
  return view;
}

std::string session_view_json(const SessionView& view) {
  json::Writer writer(json::WriterOptions{.layout = json::Layout::Compact});
  writer.begin_object();
  writer.member("session_id", view.session_id);
  writer.member("manifest_json", view.manifest_json);
  writer.member("transcript_md", view.transcript_md);
  writer.member("has_dedup", view.has_dedup);
  writer.member("has_transcript", view.has_transcript);
  writer.member("has_summary", view.has_summary);
  writer.end_object();
  auto text = std::move(writer).finish();
  // Every member is text already checked as UTF-8 or a value tree.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace tamsu::sessions
