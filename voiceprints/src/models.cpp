/*
 * Decides which folder the voice models load from, checks that the model files can be read, and
 * reads the match threshold from the environment. The folder is worked out afresh on each call, so
 * a changed variable or profile folder takes effect at the next lookup. The profile folder is
 * process-wide state behind a mutex. Both file checks share one stat helper, which keeps an absent
 * file apart from one that could not be examined.
 */
#include "tamsu/voiceprints/models.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "voiceprints";

std::string shown(const fs::path& path) { return common::utf8_lossy(path.native()); }

// An unset variable and one that is not valid UTF-8 look the same to callers, so a threshold with
// broken bytes falls back to the default without a warning.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

// Missing or not a regular file; otherwise the errno of a failed stat.
struct FileCheck {
  bool regular = false;
  // Zero with `regular` false covers a missing file and also a folder or device at the path;
  // callers report both as missing.
  int error = 0;
};

FileCheck check_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    // A path through a non-directory cannot hold the file either.
    if (code == ENOENT || code == ENOTDIR) return {};
    return {false, code};
  }
  // stat follows symbolic links, so a link to a model file counts as regular.
  return {S_ISREG(st.st_mode), 0};
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

struct ProfileFolder {
  std::mutex mutex;
  std::optional<fs::path> dir;
};

ProfileFolder& profile_folder() {
  // Built on first use, which the language makes thread-safe.
  static ProfileFolder folder;
  return folder;
}

}  // namespace

void set_profile_voice_model_dir(std::optional<fs::path> dir) {
  auto& folder = profile_folder();
  std::lock_guard lock(folder.mutex);
  folder.dir = std::move(dir);
}

// The environment wins, then an existing profile folder, then an existing shipped folder. If a
// profile folder is set but neither folder exists, the profile path is returned, so a later
// "missing" message points there.
fs::path voiceprint_model_dir() {
  if (auto dir = utf8_env("TAMSU_VOICEPRINT_DIR")) return fs::path(*dir);
  std::optional<fs::path> in_profile;
  {
    // Copied out under the lock so that the file system checks below run without holding it.
    auto& folder = profile_folder();
    std::lock_guard lock(folder.mutex);
    in_profile = folder.dir;
  }
  if (in_profile && is_folder(*in_profile)) return *in_profile;
  const fs::path base = executable_dir();
  const fs::path shipped =
      base.empty() ? fs::path("models") / "voiceprints" : base / "models" / "voiceprints";
  if (!in_profile || is_folder(shipped)) return shipped;
  return *in_profile;
}

std::expected<void, VoiceprintError> check_model_file(const fs::path& path) {
  const FileCheck check = check_file(path);
  if (check.regular) return {};
  if (check.error == 0) {
    return std::unexpected(
        VoiceprintError{VoiceprintErrorKind::ModelMissing,
                        fmt::format("{} missing ({})", shown(path), kVoiceModelsHint)});
  }
  return std::unexpected(VoiceprintError{
      VoiceprintErrorKind::ModelUnreadable,
      fmt::format("{}: {}", shown(path), syncsafe::IoError::from_errno(check.error).display())});
}

std::pair<fs::path, VoiceModelState> voice_model_files_state() {
  const fs::path dir = voiceprint_model_dir();
  // The encoder is checked first and the first bad file ends the search, so with both absent only
  // the encoder is reported.
  for (const char* name : {kEncoderModelFile, kSegmentationModelFile}) {
    const fs::path path = dir / name;
    const FileCheck check = check_file(path);
    if (check.regular) continue;
    if (check.error == 0) return {path, VoiceModelState{VoiceModelStateKind::Missing, {}}};
    return {path, VoiceModelState{VoiceModelStateKind::Unreadable,
                                  syncsafe::IoError::from_errno(check.error).display()}};
  }
  return {dir / kEncoderModelFile, VoiceModelState{}};
}

float voiceprint_threshold() {
  const auto text = utf8_env("TAMSU_VOICEPRINT_THRESHOLD");
  if (!text) return kDefaultThreshold;
  float value = 0.0F;
  const char* first = text->data();
  const char* last = first + text->size();
  // from_chars skips no leading space and stops at the first character it can't use: "0.7x" parses
  // as 0.7 but leaves `end` before `last`. "nan" does parse, then fails both range comparisons.
  const auto [end, ec] = std::from_chars(first, last, value);
  // A cosine outside [0, 1] would either accept every voice or none.
  if (ec == std::errc() && end == last && value >= 0.0F && value <= 1.0F) return value;
  TAMSU_WARN(kTarget, "TAMSU_VOICEPRINT_THRESHOLD is not a number in [0, 1]; using {}",
             kDefaultThreshold);
  return kDefaultThreshold;
}

}  // namespace tamsu::voiceprints
