#include "tamsu/sessions/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>

#include <fmt/format.h>

#include "tamsu/common/time.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/records/notes.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

SessionError export_config_error(std::string text) {
  return SessionError::of(SessionError::Kind::Config, std::move(text));
}

std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

// One end of the text without White_Space, through the one trimming rule.
std::string_view trim_white_space_start(std::string_view text) {
  const std::string_view both = common::trim_white_space(text);
  if (both.empty()) return {};
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}
std::string_view trim_white_space_end(std::string_view text) {
  const std::string_view both = common::trim_white_space(text);
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() + both.size() - text.data()));
}

// A whole session file as text; none when missing or blank. One that is
// there but cannot be read, or is not UTF-8, is an Io error naming it: the
// document would otherwise go out without that part and without a word.
Result<std::optional<std::string>> read_session_text_file(const fs::path& folder,
                                                          std::string_view name) {
  auto bytes = sealfile::read_session_file(folder / name);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(SessionError::of(
        SessionError::Kind::Io, fmt::format("read {}: {}", name, bytes.error().display())));
  }
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text))
    return std::unexpected(
        SessionError::of(SessionError::Kind::Io, fmt::format("read {}: not UTF-8 text", name)));
  if (common::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// The day count's bound keeps the calendar arithmetic inside the range the
// date fields can show; further out there is no date. The clock's time
// points count nanoseconds, which reach only from 1677 to 2262: a start
// beyond them takes the offset at the edge.
std::optional<std::string> local_date(std::int64_t unix_seconds, const common::Clock& clock) {
  constexpr std::int64_t kFarSeconds = std::int64_t{1} << 46;
  if (unix_seconds > kFarSeconds || unix_seconds < -kFarSeconds) return std::nullopt;
  constexpr std::int64_t kClockEdge = 9'000'000'000;
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::seconds(std::clamp(unix_seconds, -kClockEdge, kClockEdge)));
  const std::int64_t offset = clock.utc_offset(at).count();
  const std::int64_t local = unix_seconds + offset;
  std::int64_t days = local / 86400;
  if (local % 86400 < 0) --days;
  if (days + 719163 > INT32_MAX || days + 719163 < INT32_MIN) return std::nullopt;
  const common::CivilTime civil = common::civil_time(unix_seconds * 1000, offset);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", civil.year, civil.month, civil.day,
                     civil.hour, civil.minute);
}

// A plain text (the title, a chapter, a phone's note) as Markdown that
// shows it as written. Every character that can open Markdown or HTML
// inside a line is escaped with a backslash, and each line break becomes
// one space: the text stays within the line it is placed in, after the
// document's own marker there, so nothing it holds can start a heading, a
// rule, a list or a quote either. The summary, the desktop notes and the
// transcript are Markdown already and are kept as they are.
std::string markdown_plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        [[fallthrough]];
      case '\n':
        out += ' ';
        break;
      case '\\':
      case '`':
      case '*':
      case '_':
      case '~':
      case '[':
      case ']':
      case '<':
      case '&':
      case '#':
        out += '\\';
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// The phone's texts escaped; the typed line breaks, which split the runs
// into note lines, are kept.
records::NoteDocument escaped_note_document(records::NoteDocument document) {
  for (auto& run : document.runs) {
    std::string text;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = run.text.find('\n', start);
      text += markdown_plain_text(std::string_view(run.text).substr(start, end - start));
      if (end == std::string::npos) break;
      text += '\n';
      start = end + 1;
    }
    run.text = std::move(text);
  }
  for (auto& note : document.annotations) {
    note.text = markdown_plain_text(note.text);
    if (note.speaker) note.speaker = markdown_plain_text(*note.speaker);
  }
  return document;
}

std::string chapter_line(const records::Chapter& chapter) {
  std::string line = fmt::format("- [{}] **{}**", markdown_plain_text(chapter.start_hms),
                                 markdown_plain_text(trimmed(chapter.title)));
  if (chapter.summary) {
    const std::string summary = trimmed(*chapter.summary);
    if (!summary.empty()) line += ": " + markdown_plain_text(summary);
  }
  return line;
}

Result<std::optional<std::string>> notes_body(const fs::path& folder) {
  std::vector<std::string> parts;
  auto notes = read_session_text_file(folder, kNotesFile);
  if (!notes) return std::unexpected(notes.error());
  if (*notes) parts.push_back(trimmed(**notes));
  if (auto document = recording::read_session_notes(folder)) {
    for (auto& line : records::render_notes_text(escaped_note_document(std::move(*document))))
      parts.push_back(std::move(line.text));
  }
  if (parts.empty()) return std::optional<std::string>();
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return trimmed(demote_markdown_headings(joined));
}

std::string demote_heading_line(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 5 && hashes < line.size() && line[hashes] == ' ')
    return "#" + std::string(line);
  return std::string(line);
}

// Where a path leads once every link on its way is followed, ".." taken
// after the link before it; components that do not exist (a dangling
// link's target included) are appended as written. Bounded like the
// kernel's own resolution.
fs::path resolve_through_links(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  std::deque<fs::path> pending(std::next(absolute.begin()), absolute.end());
  fs::path resolved = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path candidate = resolved / part;
    struct stat info {};
    if (links < 40 && ::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      std::array<char, PATH_MAX> target{};
      const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
      if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
        ++links;
        const fs::path leads(std::string(target.data(), static_cast<std::size_t>(length)));
        std::vector<fs::path> parts;
        for (const auto& piece : leads.relative_path()) parts.push_back(piece);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        if (leads.is_absolute()) resolved = leads.root_path();
        continue;
      }
    }
    resolved = candidate;
  }
  return resolved;
}

bool lies_within(const fs::path& path, const fs::path& root) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    if (outer->empty()) continue;
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

fs::path real_or_normal(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fs::absolute(path, ec).lexically_normal();
  return real;
}

// Refused when inside the root as written or as resolved. The sessions
// folder may itself be a link (a library kept on another disk): where it
// leads is the sessions folder too.
std::optional<std::string> refusal(const fs::path& profile_dir, const fs::path& destination) {
  std::error_code ec;
  const fs::path written = fs::absolute(destination, ec).lexically_normal();
  const fs::path resolved = resolve_through_links(destination);
  const fs::path profile_written = fs::absolute(profile_dir, ec).lexically_normal();
  const fs::path profile_real = real_or_normal(profile_dir);
  const fs::path sessions_real = real_or_normal(profile_dir / "sessions");
  const auto inside = [&](const fs::path& root) {
    return lies_within(written, root) || lies_within(resolved, root);
  };
  if (inside(profile_written / "sessions") || inside(profile_real / "sessions") ||
      inside(sessions_real))
    return "sessions";
  if (inside(profile_written) || inside(profile_real)) return "profile";
  return std::nullopt;
}

SessionError write_error(int code) {
  return export_config_error(
      fmt::format("write: {}", syncsafe::IoError::from_errno(code).display()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release_close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Fills the open temporary file; the error is the command's.
using Producer = std::function<Result<void>(int fd)>;

// The destination's folder is opened once and everything after happens
// relative to that handle: the temporary file is made there without
// following a link, and the rename replaces the name itself (a link there
// is replaced, never written through). The folder actually opened is
// checked again, so a folder swapped for a link after the first check
// cannot lead into the profile.
Result<void> write_beside(const fs::path& profile_dir, const fs::path& destination,
                          const Producer& produce) {
  if (auto refused = refusal(profile_dir, destination)) {
    return std::unexpected(
        export_config_error(fmt::format("export into the {} folder refused: {}", *refused,
                                        common::utf8_lossy(destination.string()))));
  }
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(write_error(EISDIR));
  if (destination.has_parent_path()) {
    if (auto made = syncsafe::create_dir_all_retrying(parent); !made)
      return std::unexpected(
          export_config_error(fmt::format("create parent dir: {}", made.error().display())));
  }
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(write_error(errno));
  std::error_code link_error;
  fs::path opened =
      fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(folder.get()), link_error);
  if (link_error) opened = parent;
  if (auto refused = refusal(profile_dir, opened / name)) {
    return std::unexpected(
        export_config_error(fmt::format("export into the {} folder refused: {}", *refused,
                                        common::utf8_lossy(destination.string()))));
  }
  // The sibling's name is cut to fit when the destination's is long.
  const std::string temp = syncsafe::temp_sibling_path(name).filename().string();
  Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (file.get() < 0) return std::unexpected(write_error(errno));
  auto fail = [&](SessionError error) -> Result<void> {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto produced = produce(file.get()); !produced) return fail(produced.error());
  if (::fsync(file.get()) != 0 || file.release_close() != 0) return fail(write_error(errno));
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0)
    return fail(write_error(errno));
  // The export is already in place; a folder that cannot be synced only
  // risks the rename at a power loss.
  (void)::fsync(folder.get());
  return {};
}

}  // namespace

std::string strip_markdown_title(std::string_view text) {
  const std::string_view rest = trim_white_space_start(text);
  if (rest.substr(0, 2) != "# ") return std::string(rest);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return {};
  return std::string(rest.substr(end + 1));
}

std::string demote_markdown_headings(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    out += demote_heading_line(line);
    first = false;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> format_export_duration(std::uint64_t ms) {
  if (ms == 0) return std::nullopt;
  const std::uint64_t s = ms / 1000;
  if (ms > 3'599'999) return fmt::format("{} h {} min", ms / 3'600'000, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{} min", s / 60);
  return fmt::format("{} s", s);
}

Result<std::string> export_session_markdown(const fs::path& folder, const common::Clock& clock) {
  auto summary = read_session_text_file(folder, "summary.md");
  if (!summary) return std::unexpected(summary.error());
  auto notes = notes_body(folder);
  if (!notes) return std::unexpected(notes.error());
  auto transcript = read_session_text_file(folder, kTranscriptMarkdownFile);
  if (!transcript) return std::unexpected(transcript.error());
  const auto manifest = read_manifest_in_dir(folder);
  std::optional<std::string> date;
  std::optional<std::string> duration;
  std::optional<std::string> title;
  if (manifest) {
    date = local_date(manifest->created_at_unix_seconds, clock);
    duration = format_export_duration(recording::total_timeline_ms(*manifest));
    if (manifest->title && !common::trim_white_space(*manifest->title).empty())
      title = markdown_plain_text(trimmed(*manifest->title));
  }
  std::string out = fmt::format("# {}\n\n", title ? *title : date ? *date : "Recording");
  if (date && duration) {
    out += fmt::format("{} \u00b7 {}\n\n", *date, *duration);
  } else if (date || duration) {
    out += fmt::format("{}\n\n", date ? *date : *duration);
  }
  if (*summary) {
    out += fmt::format("## Summary\n\n{}\n\n",
                       trimmed(demote_markdown_headings(strip_markdown_title(**summary))));
  }
  if (auto bytes = sealfile::read_session_file(folder / "chapters.json")) {
    auto chapters = records::deserialize_session_chapters(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (chapters && !chapters->chapters.empty()) {
      out += "## Chapters\n\n";
      for (const auto& chapter : chapters->chapters) out += chapter_line(chapter) + "\n";
      out += "\n";
    }
  }
  if (*notes) out += fmt::format("## Notes\n\n{}\n\n", **notes);
  if (*transcript) {
    out += fmt::format("## Transcript\n\n{}\n\n",
                       trimmed(demote_markdown_headings(strip_markdown_title(**transcript))));
  }
  out = std::string(trim_white_space_end(out));
  out += '\n';
  return out;
}

namespace {

// The header of a 16 kHz 16-bit file of `count` samples; none past the
// limit.
std::optional<sealfile::WavHeaderBytes> wav_16k_header(std::uint8_t channels, std::size_t count) {
  if (count > kMaxWavSamples) return std::nullopt;
  const auto data_size = static_cast<std::uint32_t>(count * 2);
  const sealfile::PcmFormat format{16000, channels, 16};
  return sealfile::wav_header_bytes(format, data_size + 36, data_size);
}

// The samples as WAV stores them, little-endian, after what `out` holds.
void append_wav_samples(std::vector<std::uint8_t>& out, std::span<const std::int16_t> samples) {
  for (const std::int16_t sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_wav_16k(std::uint8_t channels,
                                                       std::span<const std::int16_t> samples) {
  const auto header = wav_16k_header(channels, samples.size());
  if (!header) return std::nullopt;
  std::vector<std::uint8_t> out(header->begin(), header->end());
  out.reserve(out.size() + samples.size() * 2);
  append_wav_samples(out, samples);
  return out;
}

std::optional<AudioExportFormat> parse_audio_export_format(std::string_view text) {
  if (text == "opus") return AudioExportFormat::Opus;
  if (text == "wav") return AudioExportFormat::Wav;
  return std::nullopt;
}

std::string_view audio_export_extension(AudioExportFormat format) {
  return format == AudioExportFormat::Wav ? "wav" : "opus";
}

Result<void> check_export_destination(const fs::path& profile_dir, const fs::path& destination) {
  if (auto refused = refusal(profile_dir, destination)) {
    return std::unexpected(
        export_config_error(fmt::format("export into the {} folder refused: {}", *refused,
                                        common::utf8_lossy(destination.string()))));
  }
  return {};
}

Result<void> export_session_audio_file(const AudioExport& request) {
  if (auto refused = check_export_destination(request.profile_dir, request.destination); !refused)
    return refused;
  if (request.format == AudioExportFormat::Wav) {
    auto decoded = recording::decode_meeting_opus(request.source);
    if (!decoded)
      return std::unexpected(
          export_config_error(fmt::format("decode audio: {}", decoded.error().to_string())));
    const std::uint8_t channels = decoded->channels == 0 ? 1 : decoded->channels;
    const std::span<const std::int16_t> samples = decoded->samples;
    const auto header = wav_16k_header(channels, samples.size());
    if (!header)
      return std::unexpected(export_config_error("the recording is too long for a WAV file"));
    // Written a block at a time from the decoded samples, as build_wav_16k
    // lays them out: an hour of the meeting is 230 MB, held once.
    return write_beside(request.profile_dir, request.destination, [&](int fd) -> Result<void> {
      if (!write_all(fd, *header)) return std::unexpected(write_error(errno));
      constexpr std::size_t kBlockSamples = 32768;
      std::vector<std::uint8_t> block;
      block.reserve(kBlockSamples * 2);
      for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
        block.clear();
        append_wav_samples(block,
                           samples.subspan(at, std::min(kBlockSamples, samples.size() - at)));
        if (!write_all(fd, block)) return std::unexpected(write_error(errno));
      }
      return {};
    });
  }
  auto reader = sealfile::open_media_reader(request.source);
  if (!reader)
    return std::unexpected(
        export_config_error(fmt::format("read audio: {}", reader.error().display())));
  // meeting.opus is put in place whole, so a sealed stream without its
  // final segment is damage: copying what opens would hand out a cut
  // recording as if it were the meeting.
  if (reader->unfinished())
    return std::unexpected(export_config_error("read audio: sealed file is incomplete"));
  return write_beside(request.profile_dir, request.destination, [&](int fd) -> Result<void> {
    std::array<std::uint8_t, 8192> block{};
    for (;;) {
      auto got = reader->read(block);
      if (!got)
        return std::unexpected(
            export_config_error(fmt::format("write: {}", got.error().display())));
      if (*got == 0) return {};
      if (!write_all(fd, std::span(block.data(), *got))) return std::unexpected(write_error(errno));
    }
  });
}

Result<void> save_text_to_path(const fs::path& profile_dir, const fs::path& destination,
                               std::string_view contents) {
  return write_beside(profile_dir, destination, [&](int fd) -> Result<void> {
    const auto* data = reinterpret_cast<const std::uint8_t*>(contents.data());
    if (!write_all(fd, std::span(data, contents.size())))
      return std::unexpected(write_error(errno));
    return {};
  });
}

}  // namespace tamsu::sessions
