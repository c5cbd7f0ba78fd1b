#include "tamsu/assistant/prompt_library.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using records::Prompt;

constexpr std::string_view kPromptsFile = "prompts.json";

fs::path prompts_path(const profile::AppState& state) { return state.profile_dir() / kPromptsFile; }

// Every read-merge-write of `prompts.json` (a load that restores built-ins
// writes too) holds it, so a write never replaces another's unseen.
// Outermost of the library's locks; the settings lock is taken only after
// it is let go.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::size_t trimmed_chars(std::string_view text) {
  return common::utf8_length(common::trim_white_space(text));
}

// Puts the built-ins in: a missing one appended, a stored one's name,
// output and (but for a Summarizer that keeps 40 characters) directive
// restored. True when anything changed.
bool merge_builtins(std::vector<Prompt>& prompts) {
  bool changed = false;
  for (const Prompt& builtin : summarize::builtin_styles()) {
    auto stored = std::ranges::find(prompts, builtin.id, &Prompt::id);
    if (stored == prompts.end()) {
      prompts.push_back(builtin);
      changed = true;
      continue;
    }
    // A user's entry under a built-in id stands in for it.
    if (!stored->builtin) continue;
    if (stored->name != builtin.name || stored->output != builtin.output) {
      stored->name = builtin.name;
      stored->output = builtin.output;
      changed = true;
    }
    if (builtin.id == kSummarizerPromptId &&
        trimmed_chars(stored->directive_md) >= kSummarizerMinChars)
      continue;
    if (stored->directive_md != builtin.directive_md) {
      stored->directive_md = builtin.directive_md;
      changed = true;
    }
  }
  std::ranges::stable_partition(
      prompts, [](const Prompt& prompt) { return prompt.id == kSummarizerPromptId; });
  return changed;
}

Result<void> write_locked(const fs::path& path, const std::vector<Prompt>& prompts) {
  const std::string bytes =
      records::serialize_prompts_file({records::kPromptsFileVersion, prompts});
  // A file that holds the change though its folder's flush failed is
  // written: told otherwise, the user would save a new style a second time.
  if (auto written = syncsafe::write_atomic_synced_or_in_place(path, syncsafe::as_bytes(bytes));
      !written)
    return std::unexpected(AssistantError::from_io(written.error()));
  // Even a rewrite within one tick of the clock is read again.
  library::invalidate_cached_file(path);
  return {};
}

// The file as stored, for the profile's file cache: a missing file (or
// one that is no regular file) is the empty library.
Result<records::PromptsFile> read_prompts_file(const fs::path& path) {
  if (!syncsafe::is_regular(path)) return records::PromptsFile{};
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(AssistantError::from_io(bytes.error()));
  auto file = records::deserialize_prompts_file(syncsafe::as_text(*bytes));
  if (!file)
    return std::unexpected(
        AssistantError::config(fmt::format("parse prompts.json: {}", file.error().to_string())));
  return std::move(*file);
}

// The prompts with the built-ins merged in; true when that changed them.
Result<std::pair<std::vector<Prompt>, bool>> read_merged(const fs::path& path) {
  auto file = library::cached_load<records::PromptsFile>(path, read_prompts_file);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<Prompt> prompts = std::move(file->prompts);
  const bool changed = merge_builtins(prompts);
  return std::pair(std::move(prompts), changed);
}

// The whole load, with the library lock held: what the merge changed is
// written back.
Result<std::vector<Prompt>> load_locked(const fs::path& path) {
  auto merged = read_merged(path);
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (merged->second) {
    if (auto written = write_locked(path, merged->first); !written)
      return std::unexpected(written.error());
  }
  return std::move(merged->first);
}

Result<void> save_settings_default(profile::AppState& state, std::string_view id,
                                   std::optional<std::string_view> only_if) {
  if (auto kept = profile::keep_legacy_machine_settings(state); !kept) {
    return std::unexpected(
        AssistantError::config(fmt::format("save settings: {}", kept.error().display())));
  }
  bool saved = false;
  {
    auto lock = state.lock_profile_settings();
    profile::SettingsLoad load = profile::load_settings_file(state.settings_path(), state.clock());
    // A newer or unreadable settings file is never saved over.
    auto settings = profile::settings_for_update(load, state.settings_path());
    if (!settings)
      return std::unexpected(
          AssistantError::config(fmt::format("save settings: {}", settings.error().display())));
    if (only_if && settings->default_summary_prompt_id != *only_if) return {};
    settings->default_summary_prompt_id = std::string(id);
    if (auto written = records::serialize_settings_file(*settings, state.settings_path());
        !written) {
      return std::unexpected(
          AssistantError::config(fmt::format("save settings: {}", written.error().display())));
    }
    saved = true;
  }
  if (saved) state.notify_settings_changed(false);
  return {};
}

}  // namespace

Result<std::vector<Prompt>> load_prompts(profile::AppState& state) {
  const fs::path path = prompts_path(state);
  // A file that needs no mending is answered without the library lock.
  auto merged = read_merged(path);
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (!merged->second) return std::move(merged->first);
  std::lock_guard lock(library_mutex());
  return load_locked(path);
}

Result<void> write_prompts_file(profile::AppState& state, const std::vector<Prompt>& prompts) {
  std::lock_guard lock(library_mutex());
  return write_locked(prompts_path(state), prompts);
}

Result<Prompt> resolve_summary_prompt(profile::AppState& state,
                                      const std::optional<std::string>& requested) {
  auto prompts = load_prompts(state);
  if (!prompts) return std::unexpected(prompts.error());
  std::string wanted;
  if (requested) {
    wanted = *requested;
  } else {
    profile::SettingsLoad load = profile::load_settings_file(state.settings_path(), state.clock());
    wanted = load.settings.default_summary_prompt_id.value_or(std::string(kSummarizerPromptId));
  }
  for (std::string_view id : {std::string_view(wanted), kSummarizerPromptId}) {
    auto found = std::ranges::find(*prompts, id, &Prompt::id);
    if (found != prompts->end()) return *found;
  }
  return summarize::builtin_styles().front();
}

Result<Prompt> save_prompt(profile::AppState& state, const records::SavePromptRequest& request) {
  const std::string name(common::trim_white_space(request.name));
  if (name.empty()) return std::unexpected(AssistantError::config("style name is empty"));
  const fs::path path = prompts_path(state);
  std::lock_guard lock(library_mutex());
  auto prompts = load_locked(path);
  if (!prompts) return std::unexpected(prompts.error());

  Prompt saved;
  if (!request.id) {
    saved = Prompt{common::new_uuid_string(), name, request.output, request.directive_md, false};
    prompts->push_back(saved);
  } else {
    auto found = std::ranges::find(*prompts, *request.id, &Prompt::id);
    if (found == prompts->end())
      return std::unexpected(
          AssistantError::config(fmt::format("no style {}", common::echoed_text(*request.id))));
    if (found->builtin && found->id != kSummarizerPromptId)
      return std::unexpected(AssistantError::config("built-in prompts cannot be edited in place"));
    if (found->builtin) {
      if (trimmed_chars(request.directive_md) < kSummarizerMinChars) {
        return std::unexpected(AssistantError::config(fmt::format(
            "The Summarizer prompt must be at least {} characters \u2014 it drives every summary.",
            kSummarizerMinChars)));
      }
    } else {
      // The output is chosen once, when the prompt is made.
      found->name = name;
    }
    found->directive_md = request.directive_md;
    saved = *found;
  }
  if (auto written = write_locked(path, *prompts); !written)
    return std::unexpected(written.error());
  return saved;
}

Result<void> delete_prompt(profile::AppState& state, std::string_view id) {
  {
    const fs::path path = prompts_path(state);
    std::lock_guard lock(library_mutex());
    auto prompts = load_locked(path);
    if (!prompts) return std::unexpected(prompts.error());
    if (std::ranges::any_of(
            *prompts, [&](const Prompt& prompt) { return prompt.id == id && prompt.builtin; }))
      return std::unexpected(AssistantError::config("built-in prompts cannot be deleted"));
    std::erase_if(*prompts, [&](const Prompt& prompt) { return prompt.id == id; });
    if (auto written = write_locked(path, *prompts); !written)
      return std::unexpected(written.error());
  }
  if (profile::read_settings(state).default_summary_prompt_id == id) {
    // The deletion stands whatever the settings file says.
    (void)save_settings_default(state, kSummarizerPromptId, id);
  }
  return {};
}

Result<Prompt> reset_prompt(profile::AppState& state, std::string_view id) {
  const std::vector<Prompt> builtins = summarize::builtin_styles();
  auto builtin = std::ranges::find(builtins, id, &Prompt::id);
  if (builtin == builtins.end())
    return std::unexpected(AssistantError::config(
        fmt::format("{} is not a built-in prompt", common::echoed_text(id))));
  const fs::path path = prompts_path(state);
  std::lock_guard lock(library_mutex());
  auto prompts = load_locked(path);
  if (!prompts) return std::unexpected(prompts.error());
  auto found = std::ranges::find(*prompts, id, &Prompt::id);
  if (found == prompts->end())
    return std::unexpected(
        AssistantError::config(fmt::format("no prompt {}", common::echoed_text(id))));
  found->name = builtin->name;
  found->directive_md = builtin->directive_md;
  found->output = builtin->output;
  const Prompt reset = *found;
  if (auto written = write_locked(path, *prompts); !written)
    return std::unexpected(written.error());
  return reset;
}

Result<void> set_default_summary_prompt(profile::AppState& state, std::string_view id) {
  return save_settings_default(state, id, std::nullopt);
}

}  // namespace tamsu::assistant
