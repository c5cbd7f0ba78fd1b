// Taking a session, or a text, out of the private library: the Markdown
// document of a session (built, never written), the meeting audio as its
// Ogg-Opus bytes or as a 16 kHz WAV file, and any text, written to a file
// the user chose. Sealed sessions come out in the clear.
//
//   auto md = export_session_markdown(folder, clock);
//   auto written = export_session_audio_file({profile, source, AudioExportFormat::Wav, dest});
//
// Files outside the profile are written as a temporary sibling in the
// destination's folder (created 0600, never through a link), synced and
// renamed over the destination, so a failed export leaves a file the user
// had there as it was. Destinations inside the profile folder, named
// directly or reached through links or "..", are refused, and so are those
// inside the folder a sessions folder that is a link leads to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::sessions {

// Without a manifest, summary, chapters, notes or transcript the document
// is "# Recording\n"; a missing or blank part, or chapters that do not
// decode, are left out. A summary.md, notes.md or transcript.md that is
// there but cannot be read or is not UTF-8 fails it (Io, naming the file)
// rather than leaving that part out unsaid. Times are in the clock's local
// zone. The title, the chapters and a phone's notes are
// plain text and come out escaped, each on its one line; the summary,
// `notes.md` and the transcript are Markdown and keep their structure.
Result<std::string> export_session_markdown(const std::filesystem::path& folder,
                                            const common::Clock& clock);

// A leading "# " title line dropped (leading white space first).
std::string strip_markdown_title(std::string_view text);
// Every heading of one to five "#" one level deeper; LF line ends.
std::string demote_markdown_headings(std::string_view text);
// "45 s", "59 min", "1 h 5 min"; none for 0.
std::optional<std::string> format_export_duration(std::uint64_t ms);

// More samples than this would overflow the RIFF size field.
inline constexpr std::uint64_t kMaxWavSamples = 0x7FFFFFED;
// A whole 16 kHz 16-bit PCM file; none when there are too many samples.
std::optional<std::vector<std::uint8_t>> build_wav_16k(std::uint8_t channels,
                                                       std::span<const std::int16_t> samples);

enum class AudioExportFormat { Opus, Wav };
// "opus" or "wav"; none for anything else.
std::optional<AudioExportFormat> parse_audio_export_format(std::string_view text);
std::string_view audio_export_extension(AudioExportFormat format);

// Config "export into the sessions folder refused: {}" (or "... the
// profile folder ...") when the destination lies inside the profile
// folder as written, or once every link on its way is followed (a dangling
// link included), or inside the folder the sessions folder leads to when it
// is a link.
[[nodiscard]] Result<void> check_export_destination(const std::filesystem::path& profile_dir,
                                                    const std::filesystem::path& destination);

struct AudioExport {
  std::filesystem::path profile_dir;
  // From resolve_playback_audio_path (playback.hpp).
  std::filesystem::path source;
  AudioExportFormat format = AudioExportFormat::Opus;
  std::filesystem::path destination;
};

// Config "decode audio: {}", "the recording is too long for a WAV file",
// "read audio: {}", "create parent dir: {}", "write: {}", or a refused
// destination.
[[nodiscard]] Result<void> export_session_audio_file(const AudioExport& request);

// Writes the text (parent folders created). Config "create parent dir: {}"
// or "write: {}", or a refused destination.
[[nodiscard]] Result<void> save_text_to_path(const std::filesystem::path& profile_dir,
                                             const std::filesystem::path& destination,
                                             std::string_view contents);

}  // namespace tamsu::sessions
