/*
 * Picks the folder for the embedding model and checks that its two files are there. The choice
 * never fails and may name a folder that does not exist; check_model_files is what turns that into
 * an error the user can act on.
 */
#include "tamsu/embeddings/model_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::embeddings {
namespace {

namespace fs = std::filesystem;

// Follows the running program's own link, so the working directory does not matter: /opt/x/app
// gives /opt/x/models/embeddings. Only if the link cannot be read is the path relative.
fs::path beside_program() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return fs::path("models") / "embeddings";
  return exe.parent_path() / "models" / "embeddings";
}

// A path that cannot be examined counts as no folder instead of throwing.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string shown(const fs::path& path) { return common::utf8_lossy(path.native()); }

}  // namespace

fs::path embedding_model_dir(const std::optional<fs::path>& profile_dir) {
  const char* value = std::getenv("TAMSU_EMBED_DIR");
  // Taken as given, without a check that the folder exists. A value that is not UTF-8 is treated
  // as unset.
  if (value != nullptr && common::is_valid_utf8(value)) return fs::path(value);
  std::optional<fs::path> in_profile;
  if (profile_dir) {
    in_profile = *profile_dir / "models" / "embeddings";
    if (is_folder(*in_profile)) return *in_profile;
  }
  const fs::path shipped = beside_program();
  if (is_folder(shipped) || !in_profile) return shipped;
  return *in_profile;
}

std::expected<void, EmbedError> check_model_files(const fs::path& dir) {
  for (const char* name : {kModelFile, kTokenizerFile}) {
    const fs::path path = dir / name;
    struct stat info {};
    const int code = ::stat(path.c_str(), &info) == 0 ? 0 : errno;
    // A folder bearing the file's name fails this test with code 0 and is reported as missing.
    if (code == 0 && S_ISREG(info.st_mode)) continue;
    // A path through a non-folder cannot hold the file either.
    if (code != 0 && code != ENOENT && code != ENOTDIR) {
      return std::unexpected(EmbedError{
          EmbedErrorKind::ModelUnreadable,
          fmt::format("{}: {}", shown(path), syncsafe::IoError::from_errno(code).display()),
          {}});
    }
    const char* hint = name == kModelFile
                           ? " (no search model installed: download the search model from "
                             "Search, or put model.onnx and tokenizer.json in the profile's "
                             "models/embeddings)"
                           : "";
    return std::unexpected(EmbedError{
        EmbedErrorKind::ModelDirMissing, fmt::format("{} missing{}", shown(path), hint), {}});
  }
  return {};
}

}  // namespace tamsu::embeddings
