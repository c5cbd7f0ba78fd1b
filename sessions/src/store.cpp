/*
 * Reads and writes the files of a session folder: its manifest, its JSON transcripts, the Markdown
 * rendered from them and the notes. Bytes come through sealfile::read_session_file and are then
 * decoded or checked as UTF-8; lenient readers answer nullopt on failure, strict ones an error
 * text. Later manifest changes pass through a load and an update in the recording module, while
 * the first manifest is encoded and stored under the manifest lock. Rendering picks a transcript,
 * adds chunk starts and speaker names from the manifest, and writes transcript.md;
 * rerender_transcript_md does so under the session mutation lock. New folders are claimed by mkdir
 * itself, so two callers cannot win the same name.
 */
#include "tamsu/sessions/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/markdown.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

// Appears in an error text only. What read_strict accepts is set by its own bound of 2, so raising
// this value does not change which manifests are read.
constexpr std::uint32_t kExpectedSchema = records::kManifestSchemaVersion;
// Bound on the names tried for one new folder: for "p-42" with suffixes these are p-42, then
// p-42-2 up to p-42-1000.
constexpr int kUniqueNames = 1000;

SessionError config(std::string text) {
  return SessionError::of(SessionError::Kind::Config, std::move(text));
}
SessionError io(std::string text) {
  return SessionError::of(SessionError::Kind::Io, std::move(text));
}

// fs::status follows symbolic links, so a link to a regular file counts. A missing path or a
// failed status gives false instead of an exception.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// An unreadable file and one that is not UTF-8 look the same to the caller. Blank text is still
// returned; callers for which that means nothing test it with blank().
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Tests whether an id is present, not its value: speaker 0 is a real speaker.
bool has_speaker_ids(const records::SessionTranscript& transcript) {
  for (const auto& chunk : transcript.chunks)
    for (const auto& track : chunk.tracks)
      for (const auto& segment : track.segments)
        if (segment.speaker_id) return true;
  return false;
}

bool blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// Switches for the wording of read_strict's errors. Which manifests pass does not depend on them.
struct StrictTexts {
  bool named_path;
  bool names_expected;
};

// A failed read, a failed decode and an old schema are all Config errors. `session_id` goes into
// the message as passed in; it is not compared with the id stored in the manifest.
Result<records::SessionManifest> read_strict(const fs::path& folder, std::string_view session_id,
                                             StrictTexts texts) {
  const fs::path path = folder / kManifestFile;
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    return std::unexpected(
        config(texts.named_path ? fmt::format("read {}: {}", path.string(), bytes.error().display())
                                : fmt::format("read manifest: {}", bytes.error().display())));
  }
  auto manifest = records::decode_session_manifest(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
      recording::chunk_files_exist_in(folder));
  if (!manifest) {
    return std::unexpected(config(fmt::format("parse manifest: {}", manifest.error().to_string())));
  }
  // Versions 0 and 1 place chunks and tracks differently; a later version
  // only adds fields, which reading may pass over.
  if (manifest->schema_version < 2) {
    std::string text = fmt::format("session {}: manifest schema v{} unsupported", session_id,
                                   manifest->schema_version);
    if (texts.names_expected) text += fmt::format(" (expected v{})", kExpectedSchema);
    return std::unexpected(config(std::move(text)));
  }
  return std::move(*manifest);
}

// Nothing is changed when the load fails, and that failure is always Config; a failed update may
// be Io or Config.
Result<void> update_manifest(const fs::path& folder, const recording::ManifestChange& change) {
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::unexpected(config(handle.error().to_string()));
  auto updated = recording::update_session_manifest(*handle, change);
  if (!updated) {
    // File trouble keeps its own kind so that a caller can tell it from a manifest that was
    // refused.
    const bool file = updated.error().kind() == recording::RecordingError::Kind::Io;
    return std::unexpected(file ? io(updated.error().to_string())
                                : config(updated.error().to_string()));
  }
  return {};
}

}  // namespace

// `without_manifest` may be null. Otherwise folders lacking a regular manifest file are appended
// to it without clearing it first, and it may already hold some when the walk ends in an error.
// The order of the result is that of the directory, which is unspecified.
std::expected<std::vector<fs::path>, syncsafe::IoError> list_session_dirs(
    const fs::path& root, std::vector<fs::path>* without_manifest) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A root that does not exist yet simply has no sessions. Any other failure to open it, such as
    // a root that is a file, is an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(syncsafe::IoError::from_errno(ec.value(), root));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps out a link to a folder. An
    // entry whose type cannot be read is skipped.
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    // The lossy name serves only the test for a leading dot. The paths handed out keep the
    // original bytes, so a folder whose name is not UTF-8 can still be opened.
    const std::string name = common::utf8_lossy(entry.path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    if (!is_regular(entry.path() / kManifestFile)) {
      if (without_manifest) without_manifest->push_back(root / entry.path().filename());
      continue;
    }
    out.push_back(root / entry.path().filename());
  }
  // A read that fails ends the walk as its end would: only `ec` tells them
  // apart, and the sessions it did not reach are not absent.
  if (ec) return std::unexpected(syncsafe::IoError::from_errno(ec.value(), root));
  return out;
}

// Lenient reader: it has no schema bound of its own, so it also returns versions 0 and 1, and it
// drops the reason of a failure. Callers that need either use the strict readers below.
std::optional<records::SessionManifest> read_manifest_in_dir(const fs::path& folder) {
  auto text = sealfile::read_session_file(folder / kManifestFile);
  if (!text) return std::nullopt;
  auto manifest = records::decode_session_manifest(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
      recording::chunk_files_exist_in(folder));
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

Result<records::SessionManifest> read_manifest_checked(const fs::path& folder,
                                                       std::string_view session_id) {
  return read_strict(folder, session_id, {false, false});
}

// Same checks as read_manifest_checked; the errors differ in naming the manifest's path when it
// cannot be read and the expected version when the schema is too old.
Result<records::SessionManifest> load_manifest_by_session_id(const fs::path& folder,
                                                             std::string_view session_id) {
  return read_strict(folder, session_id, {true, true});
}

Result<void> write_manifest_by_session_id(const fs::path& folder,
                                          const records::SessionManifest& manifest) {
  // The whole record is assigned, so whatever `current` held is discarded. To change one field,
  // edit `current` in place as mark_integration_sent does.
  return update_manifest(folder, [&](records::SessionManifest& current) { current = manifest; });
}

Result<void> mark_integration_sent(const fs::path& folder, std::string_view session_id,
                                   std::string_view integration_id) {
  // This strict read is a gate: versions 0 and 1 are refused before anything is written. The
  // manifest it loads is dropped, and the edit below applies to the one the update hands in.
  if (auto loaded = load_manifest_by_session_id(folder, session_id); !loaded)
    return std::unexpected(loaded.error());
  return update_manifest(folder, [&](records::SessionManifest& current) {
    auto& sent = current.sent_integration_ids;
    // Marking the same id twice leaves one entry and still succeeds.
    if (std::find(sent.begin(), sent.end(), integration_id) == sent.end())
      sent.emplace_back(integration_id);
  });
}

// The deduplicated transcript wins over the plain one. The choice rests on the file being there,
// not on its content, so a deduplicated file that does not parse is still the one returned.
std::optional<fs::path> session_transcript_path(const fs::path& folder) {
  for (std::string_view name : {kDedupTranscriptFile, kTranscriptFile}) {
    if (is_regular(folder / name)) return folder / name;
  }
  return std::nullopt;
}

std::optional<records::SessionTranscript> read_session_transcript(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto transcript = records::deserialize_session_transcript(*text);
  if (!transcript) return std::nullopt;
  return std::move(*transcript);
}

// The two files are judged differently: a deduplicated transcript counts by being a regular file,
// while the plain one must also decode.
bool session_has_transcript(const fs::path& folder) {
  if (is_regular(folder / kDedupTranscriptFile)) return true;
  return read_session_transcript(folder / kTranscriptFile).has_value();
}

// Unlike session_transcript_path this looks into both transcripts, because the deduplicated one
// may lack ids that the plain one has. A speaker map in the manifest answers first and spares
// reading them.
bool session_has_speaker_attribution(const fs::path& folder) {
  if (auto manifest = read_manifest_in_dir(folder); manifest && !manifest->speaker_map.empty())
    return true;
  for (std::string_view name : {kDedupTranscriptFile, kTranscriptFile}) {
    if (auto transcript = read_session_transcript(folder / name);
        transcript && has_speaker_ids(*transcript))
      return true;
  }
  return false;
}

// True when the preferred transcript can be read, has at least one segment and none of them has an
// id. A single id among a hundred segments gives false, as does a missing or unreadable
// transcript.
bool transcript_lacks_speakers(const fs::path& folder) {
  const auto path = session_transcript_path(folder);
  if (!path) return false;
  const auto transcript = read_session_transcript(*path);
  if (!transcript) return false;
  // Tells a transcript without segments, where there is nobody to name, from one whose segments
  // lack ids.
  bool any = false;
  for (const auto& chunk : transcript->chunks)
    for (const auto& track : chunk.tracks)
      for (const auto& segment : track.segments) {
        if (segment.speaker_id) return false;
        any = true;
      }
  return any;
}

// `included` grows exactly when text is returned, so it lists the labels of the parts used, in the
// order of the calls. The text comes back untrimmed; blankness only decides whether it counts.
std::optional<std::string> read_included_part_text(const fs::path& folder,
                                                   std::vector<std::string>& included,
                                                   bool selected, std::string_view label,
                                                   std::string_view file_name) {
  if (!selected) return std::nullopt;
  auto text = read_text(folder / file_name);
  if (!text || blank(*text)) return std::nullopt;
  included.emplace_back(label);
  return text;
}

namespace {

// The bytes of transcript.md when it is a regular file, else of notes.md;
// none when that file is missing.
std::expected<std::optional<std::string>, syncsafe::IoError> transcript_or_notes_bytes(
    const fs::path& folder) {
  const fs::path transcript = folder / kTranscriptMarkdownFile;
  // A regular transcript.md is chosen even when it is blank, so the notes do not stand in for an
  // empty transcript.
  const fs::path source = is_regular(transcript) ? transcript : folder / kNotesFile;
  auto bytes = sealfile::read_session_file(source);
  if (!bytes) {
    // Absence is a normal answer here. Other failures go up as errors with the path attached, so
    // that a file that could not be read is not taken for one that does not exist.
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(bytes.error().at(source));
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<std::optional<std::string>, syncsafe::IoError> read_transcript_or_notes(
    const fs::path& folder) {
  auto bytes = transcript_or_notes_bytes(folder);
  // Passes on both early outcomes unchanged: the read error, and the empty optional of a missing
  // file.
  if (!bytes || !*bytes) return bytes;
  // A damaged stretch (bytes that are not UTF-8) costs only its own words:
  // the rest of the meeting stays searchable.
  std::string text =
      common::is_valid_utf8(**bytes) ? std::move(**bytes) : common::utf8_lossy(**bytes);
  if (blank(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_session_markdown(const fs::path& folder, MarkdownMode mode) {
  const fs::path transcript = folder / kTranscriptMarkdownFile;
  switch (mode) {
    // Blank text is returned as it is; the other two modes turn it into nullopt.
    case MarkdownMode::Raw:
      return read_text(transcript);
    case MarkdownMode::NonBlank: {
      auto text = read_text(transcript);
      if (!text || blank(*text)) return std::nullopt;
      return text;
    }
    case MarkdownMode::TranscriptOrNotes: {
      // Same source file as read_transcript_or_notes, but a read error and invalid UTF-8 both end
      // as nullopt here, where that function reports the one and repairs the other.
      auto text = transcript_or_notes_bytes(folder);
      if (!text || !*text || !common::is_valid_utf8(**text) || blank(**text)) return std::nullopt;
      return std::move(*text);
    }
  }
  return std::nullopt;
}

std::expected<void, syncsafe::IoError> write_transcript_md(const fs::path& folder,
                                                           std::string_view markdown) {
  return sealfile::write_session_bytes(folder / kTranscriptMarkdownFile,
                                       std::vector<std::uint8_t>(markdown.begin(), markdown.end()));
}

// A manifest that cannot be read gives an empty map, so rendering goes on without it. Should an
// index occur twice, emplace keeps its first entry.
std::map<std::uint32_t, std::uint32_t> load_manifest_chunk_map(const fs::path& folder) {
  std::map<std::uint32_t, std::uint32_t> out;
  if (auto manifest = read_manifest_in_dir(folder)) {
    for (const auto& [index, start] : recording::index_manifest_chunks(*manifest))
      out.emplace(index, start);
  }
  return out;
}

std::map<std::uint32_t, std::string> load_manifest_speaker_map(const fs::path& folder) {
  std::map<std::uint32_t, std::string> out;
  if (auto manifest = read_manifest_in_dir(folder)) {
    for (auto& [cluster, name] : recording::speaker_names_by_cluster(*manifest))
      out.emplace(cluster, std::move(name));
  }
  return out;
}

// The chunk map comes from the caller, while the speaker names are read here from the folder. A
// missing or unparsable transcript is Config and a failed read is Io; rerender_after_saved_change
// relies on that difference.
Result<std::string> render_session_transcript_markdown(
    const fs::path& folder, const std::map<std::uint32_t, std::uint32_t>& chunk_map) {
  const auto path = session_transcript_path(folder);
  if (!path) {
    return std::unexpected(
        config(fmt::format("{}: no transcript to render", common::utf8_lossy(folder.string()))));
  }
  // Read and decoded in separate steps because read_session_transcript would not say which of the
  // two failed.
  auto bytes = sealfile::read_session_file(*path);
  if (!bytes) return std::unexpected(io(bytes.error().display()));
  auto transcript = records::deserialize_session_transcript(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!transcript) {
    return std::unexpected(
        config(fmt::format("parse transcript: {}", transcript.error().to_string())));
  }
  return transcript::render_transcript_markdown(*transcript, chunk_map,
                                                load_manifest_speaker_map(folder));
}

// Takes no lock itself. Between its read of the transcript and its write of the Markdown another
// writer may step in, which is why rerender_transcript_md holds the mutation lock around it.
Result<void> session_transcript_markdown(const fs::path& folder,
                                         const std::map<std::uint32_t, std::uint32_t>& chunk_map) {
  auto markdown = render_session_transcript_markdown(folder, chunk_map);
  if (!markdown) return std::unexpected(markdown.error());
  if (auto written = write_transcript_md(folder, *markdown); !written)
    return std::unexpected(io(written.error().display()));
  return {};
}

Result<void> rerender_transcript_md(const fs::path& folder, std::string_view session_id) {
  std::error_code ec;
  // Checked first so that a missing folder is reported as SessionNotFound with the id, not as a
  // session that has no transcript.
  if (!fs::is_directory(fs::status(folder, ec)))
    return std::unexpected(
        SessionError::of(SessionError::Kind::SessionNotFound, std::string(session_id)));
  // From the read of the transcript to the write of its Markdown: an edit
  // of the transcript meanwhile (a cut) would otherwise be followed by this
  // older rendering.
  std::lock_guard mutation(recording::session_mutation_lock());
  // The chunk map is an argument of the call, so the manifest too is read with the lock already
  // held.
  return session_transcript_markdown(folder, load_manifest_chunk_map(folder));
}

// For use once a change has been saved: only an Io failure is reported. No transcript to render,
// one that does not parse, or a missing folder all count as success. With `kept` as "names saved"
// the message begins "names saved, but transcript.md was not written again".
Result<void> rerender_after_saved_change(const fs::path& folder, std::string_view session_id,
                                         std::string_view kept) {
  auto rendered = rerender_transcript_md(folder, session_id);
  if (rendered || rendered.error().kind != SessionError::Kind::Io) return {};
  return std::unexpected(io(
      fmt::format("{}, but transcript.md was not written again: {}", kept, rendered.error().text)));
}

fs::path notes_md_path(const fs::path& folder) { return folder / kNotesFile; }

Result<void> store_first_manifest(const fs::path& folder,
                                  const records::SessionManifest& manifest) {
  // Encoded before the lock is taken, so a manifest that cannot be encoded leaves the folder
  // untouched.
  auto bytes = recording::encode_session_manifest(manifest);
  if (!bytes) {
    return std::unexpected(SessionError::of(
        SessionError::Kind::Config, fmt::format("encode manifest: {}", bytes.error().to_string())));
  }
  // Must stay a named variable: it lives until the function returns, and the store below has to
  // run within it.
  auto lock = recording::lock_manifest(folder);
  const recording::ManifestHandle handle{folder, manifest};
  if (auto stored = recording::store_session_manifest(handle, *bytes); !stored) {
    const bool file = stored.error().kind() == recording::RecordingError::Kind::Io;
    return std::unexpected(file ? io(stored.error().to_string())
                                : config(stored.error().to_string()));
  }
  return {};
}

namespace {

// One mkdir per name, the first that does not exist yet winning.
Result<std::string> create_first_free_dir(const fs::path& sessions_root, std::string_view base,
                                          const std::function<std::string(int)>& name_of) {
  // The root and its parents are made here, because the plain mkdir below creates one level only.
  if (auto made = syncsafe::create_dir_all_retrying(sessions_root); !made)
    return std::unexpected(io(fmt::format("mkdir sessions: {}", made.error().display())));
  std::optional<syncsafe::IoError> other;
  for (int n = 1; n <= kUniqueNames; ++n) {
    std::string name = name_of(n);
    const fs::path folder = sessions_root / name;
    // mkdir tests and creates in one step. Of two callers racing for a name one gets EEXIST and
    // moves on, which a separate existence check could not ensure. Mode 0700 keeps the folder to
    // its owner.
    if (::mkdir(folder.c_str(), 0700) == 0) return name;
    // Copied at once, since later library calls may overwrite errno.
    const int error = errno;
    // A taken name is the expected case. Another error is remembered, the last one winning, but
    // the loop goes on because a later name may still succeed.
    if (error != EEXIST) other = syncsafe::IoError::from_errno(error, folder);
  }
  // A real error is more telling than "names are taken", so it is reported first, even if other
  // names did exist.
  if (other) return std::unexpected(io(fmt::format("mkdir session: {}", other->display())));
  return std::unexpected(
      io(fmt::format("mkdir session: {} and {} names after it are taken", base, kUniqueNames - 1)));
}

}  // namespace

// Keeps the number and adds a suffix: with "p-" and 42 the names are p-42, p-42-2, p-42-3. There
// is no p-42-1.
Result<std::string> create_unique_session_dir(const fs::path& sessions_root,
                                              std::string_view prefix, std::int64_t number) {
  const std::string base = fmt::format("{}{}", prefix, number);
  return create_first_free_dir(
      sessions_root, base, [&](int n) { return n == 1 ? base : fmt::format("{}-{}", base, n); });
}

// Counts the number itself up, without a suffix: with "p-" and 42 the second try is 42 + 2 - 1, so
// p-43.
Result<std::string> create_next_free_session_dir(const fs::path& sessions_root,
                                                 std::string_view prefix, std::int64_t number) {
  return create_first_free_dir(sessions_root, fmt::format("{}{}", prefix, number),
                               [&](int n) { return fmt::format("{}{}", prefix, number + n - 1); });
}

}  // namespace tamsu::sessions
