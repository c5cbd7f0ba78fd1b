#include "tamsu/workflows/store.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/syncsafe/files.hpp"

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

// Rewrites a condition's ids through the redirects' joined entries.
bool follow(records::ConditionNode& node, const library::IdRedirects& tags,
            const library::IdRedirects& contacts) {
  using Kind = records::ConditionNode::Kind;
  bool changed = false;
  for (records::ConditionNode& child : node.children) changed |= follow(child, tags, contacts);
  const library::IdRedirects* redirects = node.kind == Kind::HasTag           ? &tags
                                          : node.kind == Kind::HasParticipant ? &contacts
                                                                              : nullptr;
  if (redirects) {
    auto found = redirects->joined.find(node.text);
    if (found != redirects->joined.end() && found->second != node.text) {
      node.text = found->second;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Result<records::WorkflowsFile> load_workflows(const fs::path& profile_dir) {
  const fs::path path = workflows_path(profile_dir);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return records::WorkflowsFile{};
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(WorkflowError::io(bytes.error().display()));
  auto file = records::deserialize_workflows_file(syncsafe::as_text(*bytes));
  if (!file) {
    return std::unexpected(
        WorkflowError::config("parse workflows.json: " + file.error().to_string()));
  }
  return std::move(*file);
}

Result<void> save_workflows(const fs::path& profile_dir, const records::WorkflowsFile& file) {
  const std::string text = records::serialize_workflows_file(file);
  auto written =
      syncsafe::write_atomic_synced(workflows_path(profile_dir), syncsafe::as_bytes(text));
  if (!written) return std::unexpected(WorkflowError::io(written.error().display()));
  return {};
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
  auto file = load_workflows(store.profile_dir);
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
  if (auto saved = save_workflows(store.profile_dir, *file); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  done.workflow = std::move(request);
  return done;
}

Result<void> delete_workflow(const StoreContext& store, std::string_view id) {
  std::lock_guard lock(store_mutex());
  auto file = load_workflows(store.profile_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto removed =
      std::erase_if(file->workflows, [&](const records::Workflow& w) { return w.id == id; });
  if (removed == 0) return std::unexpected(no_such_workflow(id));
  return save_workflows(store.profile_dir, *file);
}

Result<bool> follow_merged_ids_in_workflows(const StoreContext& store,
                                            const library::IdRedirects& tags,
                                            const library::IdRedirects& contacts) {
  if (tags.joined.empty() && contacts.joined.empty()) return false;
  std::lock_guard lock(store_mutex());
  auto file = load_workflows(store.profile_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  bool changed = false;
  for (records::Workflow& workflow : file->workflows) {
    changed |= follow(workflow.condition, tags, contacts);
  }
  if (!changed) return false;
  if (auto saved = save_workflows(store.profile_dir, *file); !saved) {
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
