#include "tamsu/app/dialog_picks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kFolderPurposes[] = {"profile-new", "profile-move", "profile-switch",
                                                "workflow-output"};

AppError audio_not_picked() {
  return AppError::config("the audio file was not chosen in the file picker");
}

std::filesystem::path comparable(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  // Unresolvable: compared as given, component by component. Doubled
  // separators, a trailing one and "." (but a leading one) add nothing;
  // ".." stays a component, since what it leads to is not known.
  std::filesystem::path given;
  bool first = true;
  for (const std::filesystem::path& part : path) {
    const bool dot = part == ".";
    if (part.empty() || (dot && !first)) continue;
    given /= part;
    first = false;
  }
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

void DialogPicks::remember_audio(const std::filesystem::path& file) {
  std::filesystem::path stored = comparable(file);
  std::optional<std::string> reply;
  if (std::string shown = common::utf8_lossy(file.native()); shown != file.native())
    reply = std::move(shown);
  std::lock_guard lock(audio_mutex_);
  audio_ = std::move(stored);
  audio_reply_ = std::move(reply);
  ++audio_pick_;
}

// Under the audio lock; `wanted` is the comparable form of `given`.
bool DialogPicks::is_audio_pick(std::string_view given, const std::filesystem::path& wanted) const {
  if (!audio_) return false;
  return *audio_ == wanted || (audio_reply_ && given == *audio_reply_);
}

std::expected<void, AppError> DialogPicks::check_audio(std::string_view given) const {
  const std::filesystem::path wanted = comparable(std::filesystem::path(std::string(given)));
  std::lock_guard lock(audio_mutex_);
  if (!is_audio_pick(given, wanted)) return std::unexpected(audio_not_picked());
  return {};
}

void DialogPicks::take_audio() {
  std::lock_guard lock(audio_mutex_);
  audio_.reset();
}

std::expected<AudioClaim, AppError> DialogPicks::claim_audio(std::string_view given) {
  const std::filesystem::path wanted = comparable(std::filesystem::path(std::string(given)));
  std::lock_guard lock(audio_mutex_);
  if (!is_audio_pick(given, wanted)) return std::unexpected(audio_not_picked());
  AudioClaim claimed{std::move(*audio_), audio_pick_};
  // The reply text stays with it: it is read only while a pick is held,
  // and a claim given back is that same pick again.
  audio_.reset();
  return claimed;
}

void DialogPicks::restore_audio(const AudioClaim& claimed) {
  std::lock_guard lock(audio_mutex_);
  if (!audio_ && audio_pick_ == claimed.pick) audio_ = claimed.file;
}

void DialogPicks::clear() {
  {
    std::lock_guard lock(audio_mutex_);
    audio_.reset();
    audio_reply_.reset();
    ++audio_pick_;
  }
  std::lock_guard lock(mutex_);
  picks_.clear();
}

std::expected<void, AppError> check_folder_purpose(std::string_view purpose) {
  for (std::string_view known : kFolderPurposes)
    if (purpose == known) return {};
  return std::unexpected(
      AppError::config(fmt::format("unknown folder purpose: {}", echo_argument(purpose))));
}

bool folder_purpose_allowed_locked(std::string_view purpose) {
  return purpose == "profile-switch" || purpose == "profile-new";
}

}  // namespace tamsu::app
