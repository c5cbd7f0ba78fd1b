#include "tamsu/app/dialog_picks.hpp"

#include <system_error>

namespace tamsu::app {
namespace {

std::filesystem::path comparable(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  std::filesystem::path given = path.lexically_normal();
  if (given.has_relative_path() && given.filename().empty()) given = given.parent_path();
  return given;
}

}  // namespace

void DialogPicks::remember(std::string_view purpose, const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  picks_.insert_or_assign(std::string(purpose), comparable(folder));
}

std::expected<void, AppError> DialogPicks::check(std::string_view purpose,
                                                 std::string_view given) const {
  const std::filesystem::path wanted = comparable(std::filesystem::path(std::string(given)));
  std::lock_guard lock(mutex_);
  auto found = picks_.find(purpose);
  if (found == picks_.end() || found->second != wanted)
    return std::unexpected(AppError::config("the folder was not chosen in the folder picker"));
  return {};
}

void DialogPicks::take(std::string_view purpose) {
  std::lock_guard lock(mutex_);
  auto found = picks_.find(purpose);
  if (found != picks_.end()) picks_.erase(found);
}

}  // namespace tamsu::app
