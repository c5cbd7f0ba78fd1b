// A phone session imported again into the folder the library already holds
// of it is fitted to what the library kept: the desktop may have cut the
// session since (a truncation, a split), and what the cut removed never
// comes back from the phone's copy.
//
//   auto fit = read_library_fit(target, safe_paths);   // none for a first import
//   ... decode only fit->paths; for each chunk:
//   if (keeps_library_chunk(*fit, target, path, samples.size())) continue;  // shortened here
//   fit_manifest_chunks(manifest_object, *fit);
//   fit_transcript(arriving_transcript, *fit);
//
// The phone's manifest still names every chunk it recorded: a chunk the
// library's manifest no longer names was removed here; a chunk whose audio
// in the library is shorter than the phone's was cut here, and keeps the
// library's audio and manifest entry. Nothing is stored for this: the
// library's manifest and chunk files are the record of the cut.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::phone_sync {

struct LibraryFit {
  std::filesystem::path folder;
  // The library's manifest, as plain JSON and as the record.
  json::JsonValue manifest;
  records::SessionManifest typed;
  // The phone's chunk paths whose chunk the library still names, in the
  // phone's order: the only audio the import reads.
  std::vector<std::string> paths;
  // Imported chunk paths ("…/mic.wav") the library no longer names.
  std::set<std::string, std::less<>> dropped;
  // Imported chunk paths whose audio and entry the library keeps.
  std::set<std::string, std::less<>> kept;
  // Some chunk is kept because the desktop shortened it.
  bool shortened = false;

  // The desktop removed part of the phone's recording.
  bool cut_here() const { return !dropped.empty() || shortened; }
};

// None when the folder's manifest does not read or names none of the
// phone's chunks: there is nothing to fit to, and the import writes the
// phone's session as it is.
std::optional<LibraryFit> read_library_fit(const std::filesystem::path& folder,
                                           const std::vector<std::string>& safe_paths);

// The library's entries stand for every chunk it holds (the import writes
// no audio).
void keep_every_library_chunk(LibraryFit& fit);

// True, with the chunk kept, when the library's audio of the phone's chunk
// `phone_path` holds fewer samples than the phone's (`decoded_samples`); a
// chunk whose raw audio was cleared is measured by its manifest entry's
// sample count.
bool keeps_library_chunk(LibraryFit& fit, const std::filesystem::path& folder,
                         const std::string& phone_path, std::size_t decoded_samples);

// In the phone's rewritten manifest (chunk paths already the imported
// ones): the dropped chunks go, the kept ones take the library's entries,
// and after a cut here the recording segments are the library's.
void fit_manifest_chunks(json::JsonValue::Object& manifest, const LibraryFit& fit);

// The arriving transcript without what lies past the library's last chunk,
// or past the end of that chunk when the library kept its own (its audio's
// length, else its manifest entry's); true when anything went.
bool fit_transcript(records::SessionTranscript& transcript, const LibraryFit& fit);

}  // namespace tamsu::phone_sync
