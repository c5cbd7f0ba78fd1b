#include "tamsu/workflows/store.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/workflows/follow_ids.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;

// Held across each load, change and save: the file has no lock of its own,
// and two saves racing from one stored copy would lose one of the changes.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path workflows_path(const fs::path& profile_dir) { return profile_dir / kWorkflowsFile; }

// The file as this process last wrote it: its bytes and the records they
// read as, kept under the store mutex. A change that finds the same bytes
// on disk takes the records without reading the whole file again (at 500
// workflows that read costs more than the rest of an upsert); any other
// bytes, whoever wrote them, are read afresh.
struct KnownFile {
  fs::path path;
  std::string bytes;
  records::WorkflowsFile file;
};

std::optional<KnownFile>& known_file() {
  static std::optional<KnownFile> known;
  return known;
}

Result<records::WorkflowsFile> parse_workflows(std::string_view text) {
  auto file = records::deserialize_workflows_file(text);
  if (!file) {
    return std::unexpected(
        WorkflowError::config("parse workflows.json: " + file.error().to_string()));
  }
  return std::move(*file);
}

std::string write_workflows(const fs::path& profile_dir, const records::WorkflowsFile& file,
                            Result<void>& written) {
  std::string text = records::serialize_workflows_file(file);
  // Told it failed though the file holds it, the user would save a new
  // workflow again (a second copy) or be refused a deletion's retry.
  auto done = syncsafe::write_atomic_synced_or_in_place(workflows_path(profile_dir),
                                                        syncsafe::as_bytes(text));
  written = done ? Result<void>{} : std::unexpected(WorkflowError::io(done.error().display()));
  return text;
}

// The load of a change, under the store mutex: what `load_workflows` gives.
// The known copy is handed over (the change edits it), so it is gone until
// the change's save leaves a new one.
Result<records::WorkflowsFile> load_for_change(const fs::path& profile_dir) {
  std::optional<KnownFile> known = std::exchange(known_file(), std::nullopt);
  const fs::path path = workflows_path(profile_dir);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return records::WorkflowsFile{};
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(WorkflowError::io(bytes.error().display()));
  const std::string_view text = syncsafe::as_text(*bytes);
  if (known && known->path == path && known->bytes == text) return std::move(known->file);
  return parse_workflows(text);
}

// A workflow that reads back from its own writing exactly, and nowhere near
// the file's nesting limit: kept beside records that came from a read, the
// known copy still reads as its bytes do.
bool reads_back_as_written(const records::Workflow& workflow) {
  if (records::condition_depth(workflow.condition) > records::kMaxConditionDepth) return false;
  auto back = records::deserialize_workflow(records::serialize_workflow(workflow));
  return back && *back == workflow;
}

// The save of a change, under the store mutex. `known` says whether the
// records are still what their bytes read as once written (they came from
// a read, less some, or with workflows that read back as written).
Result<void> save_for_change(const fs::path& profile_dir, records::WorkflowsFile file, bool known) {
  Result<void> written;
  std::string text = write_workflows(profile_dir, file, written);
  if (written && known) {
    known_file() = KnownFile{workflows_path(profile_dir), std::move(text), std::move(file)};
  }
  return written;
}

std::vector<std::string> output_folders(const records::Workflow& workflow) {
  std::vector<std::string> folders;
  for (const records::ActionStep& step : workflow.actions) {
    const auto* run = std::get_if<records::RunPromptStep>(&step);
    if (run && run->write_to_dir) folders.push_back(*run->write_to_dir);
  }
  return folders;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string new_id(const StoreContext& store) {
  return store.new_id ? store.new_id() : common::new_uuid_string();
}

std::int64_t created_now(const StoreContext& store) {
  return std::max<std::int64_t>(0, common::unix_seconds(store.clock->wall_now()));
}

WorkflowError no_such_workflow(std::string_view id) {
  return WorkflowError::config("no such workflow: " + common::echoed_text(id));
}

}  // namespace

Result<records::WorkflowsFile> load_workflows(const fs::path& profile_dir) {
  const fs::path path = workflows_path(profile_dir);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return records::WorkflowsFile{};
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(WorkflowError::io(bytes.error().display()));
  return parse_workflows(syncsafe::as_text(*bytes));
}

Result<void> save_workflows(const fs::path& profile_dir, const records::WorkflowsFile& file) {
  Result<void> written;
  (void)write_workflows(profile_dir, file, written);
  return written;
}

Result<void> validate_workflow(const records::Workflow& workflow) {
  if (common::trim_white_space(workflow.name).empty()) {
    return std::unexpected(WorkflowError::config(std::string(kNeedsNameText)));
  }
  if (workflow.actions.empty()) {
    return std::unexpected(WorkflowError::config(std::string(kNeedsActionText)));
  }
  if (workflow.trigger != records::WorkflowTrigger::Finalized) {
    for (const records::ActionStep& step : workflow.actions) {
      if (std::holds_alternative<records::RunPromptStep>(step)) {
        return std::unexpected(WorkflowError::config(std::string(kRunPromptTriggerText)));
      }
    }
  }
  return {};
}

std::vector<std::string> new_output_folders(const records::WorkflowsFile& stored,
                                            const records::Workflow& request) {
  std::vector<std::string> approved;
  if (!request.id.empty()) {
    for (const records::Workflow& workflow : stored.workflows) {
      if (workflow.id == request.id) {
        approved = output_folders(workflow);
        break;
      }
    }
  }
  std::vector<std::string> fresh;
  for (std::string& folder : output_folders(request)) {
    if (!contains(approved, folder) && !contains(fresh, folder)) fresh.push_back(std::move(folder));
  }
  return fresh;
}

Result<Upserted> upsert_workflow(const StoreContext& store, records::Workflow request,
                                 const UpsertSteps& steps) {
  std::lock_guard lock(store_mutex());
  auto file = load_for_change(store.profile_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  Upserted done;
  done.new_folders = new_output_folders(*file, request);
  if (!done.new_folders.empty() && steps.check_folders) {
    if (auto checked = steps.check_folders(done.new_folders); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto valid = validate_workflow(request); !valid) return std::unexpected(valid.error());
  if (request.id.empty()) {
    request.id = new_id(store);
    request.created_at_unix_seconds = created_now(store);
    file->workflows.push_back(request);
  } else {
    auto stored = std::find_if(file->workflows.begin(), file->workflows.end(),
                               [&](const records::Workflow& w) { return w.id == request.id; });
    if (stored == file->workflows.end()) return std::unexpected(no_such_workflow(request.id));
    request.created_at_unix_seconds = stored->created_at_unix_seconds;
    *stored = request;
  }
  if (!done.new_folders.empty() && steps.approve_folders) {
    if (auto approved = steps.approve_folders(done.new_folders); !approved) {
      return std::unexpected(std::move(approved.error()));
    }
  }
  const bool known = reads_back_as_written(request);
  if (auto saved = save_for_change(store.profile_dir, std::move(*file), known); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  done.workflow = std::move(request);
  return done;
}

Result<void> delete_workflow(const StoreContext& store, std::string_view id) {
  std::lock_guard lock(store_mutex());
  auto file = load_for_change(store.profile_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto removed =
      std::erase_if(file->workflows, [&](const records::Workflow& w) { return w.id == id; });
  if (removed == 0) return std::unexpected(no_such_workflow(id));
  return save_for_change(store.profile_dir, std::move(*file), true);
}

Result<bool> follow_merged_ids_in_workflows(const StoreContext& store,
                                            const library::IdRedirects& tags,
                                            const library::IdRedirects& contacts) {
  if (tags.joined.empty() && contacts.joined.empty()) return false;
  std::lock_guard lock(store_mutex());
  auto file = load_for_change(store.profile_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  bool changed = false;
  for (records::Workflow& workflow : file->workflows) {
    changed |= follow_merged_ids_in_condition(workflow.condition, tags, contacts);
  }
  if (!changed) return false;
  // Rare enough not to be kept: the next change reads the file.
  if (auto saved = save_for_change(store.profile_dir, std::move(*file), false); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

std::string canonical_output_folder(std::string_view folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(folder), ec);
  return ec ? std::string(folder) : canonical.string();
}

bool output_folder_approved(const records::DecryptedKeys& keys, std::string_view folder) {
  return contains(keys.workflow_output_dirs, canonical_output_folder(folder));
}

}  // namespace tamsu::workflows
