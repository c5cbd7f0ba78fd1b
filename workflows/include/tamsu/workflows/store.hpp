// The user's workflows in `workflows.json` in the profile: a plain file
// (never sealed), read afresh by every operation and replaced whole and
// atomically by every change. One process-wide lock spans each load, change
// and save, so two commands saving at once both land. A change keeps what
// it wrote in memory, so the next change, finding the same bytes on disk,
// need not read them into records again.
//
//   workflows::StoreContext store{.profile_dir = dir};
//   auto listed = workflows::load_workflows(dir);         // Config "parse workflows.json: {}"
//   auto saved = workflows::upsert_workflow(store, request, steps);
//   auto gone = workflows::delete_workflow(store, id);    // Config "no such workflow: {id}"
//
// Output folders a run-prompt step writes into are approved by the user's
// pick in the folder dialog when a workflow is saved, and the approvals are
// kept in the sealed key set, not in this file: whoever can write the
// profile folder (a file-sync client) could otherwise name any folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/library/id_redirects.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/workflows.hpp"

namespace tamsu::workflows {

struct WorkflowError {
  enum class Kind : std::uint8_t { Io, Config };
  Kind kind = Kind::Config;
  std::string text;

  static WorkflowError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static WorkflowError config(std::string text) { return {Kind::Config, std::move(text)}; }
  bool operator==(const WorkflowError&) const = default;
};

template <class T>
using Result = std::expected<T, WorkflowError>;

inline constexpr std::string_view kWorkflowsFile = "workflows.json";
inline constexpr std::string_view kOutputFolderPurpose = "workflow-output";

inline constexpr std::string_view kNeedsNameText = "workflow needs a name";
inline constexpr std::string_view kNeedsActionText = "workflow needs at least one action";
inline constexpr std::string_view kRunPromptTriggerText =
    "Run-prompt steps need a transcript \u2014 only available on the \"Recording finalized\" "
    "trigger";

struct StoreContext {
  std::filesystem::path profile_dir;
  // Stamps a new workflow's creation time.
  const common::Clock* clock = &common::real_clock();
  // A new workflow's id; unset: a random version 4 UUID.
  std::function<std::string()> new_id;
};

// The whole store: no file (or no regular file) is the empty store.
[[nodiscard]] Result<records::WorkflowsFile> load_workflows(
    const std::filesystem::path& profile_dir);
// Replaces the file; the profile folder must exist.
[[nodiscard]] Result<void> save_workflows(const std::filesystem::path& profile_dir,
                                          const records::WorkflowsFile& file);

// The name, actions and trigger rules a saved workflow keeps to.
[[nodiscard]] Result<void> validate_workflow(const records::Workflow& workflow);

// The output folders of `request` that are not already those of the stored
// workflow it replaces (none for a new one), in step order, each once.
std::vector<std::string> new_output_folders(const records::WorkflowsFile& stored,
                                            const records::Workflow& request);

// The command's own steps around a save, both given the new folders.
struct UpsertSteps {
  // After the load, before validation: a failure stores nothing.
  std::function<Result<void>(std::span<const std::string> folders)> check_folders;
  // After validation, before the file is written: a failure stores nothing.
  std::function<Result<void>(std::span<const std::string> folders)> approve_folders;
};

struct Upserted {
  records::Workflow workflow;
  std::vector<std::string> new_folders;
};

// Saves `request`: an empty id adds it with a new id and the clock's time
// (0 before 1970); a stored id replaces the first workflow of that id in
// place, keeping its creation time; any other id is "no such workflow: {id}".
[[nodiscard]] Result<Upserted> upsert_workflow(const StoreContext& store, records::Workflow request,
                                               const UpsertSteps& steps = {});
// Removes every workflow of the id.
[[nodiscard]] Result<void> delete_workflow(const StoreContext& store, std::string_view id);

// Conditions follow merged tags and contacts to their survivors; the file
// is written once, and only when a condition changed. Deleted ids stay: a
// condition naming one simply never holds. Whether anything was written.
[[nodiscard]] Result<bool> follow_merged_ids_in_workflows(const StoreContext& store,
                                                          const library::IdRedirects& tags,
                                                          const library::IdRedirects& contacts);

// The form an approval is kept in: the folder's canonical path, or the
// folder as given when it cannot be resolved.
std::string canonical_output_folder(std::string_view folder);
// Whether the key set approves writing a step's results into `folder`.
bool output_folder_approved(const records::DecryptedKeys& keys, std::string_view folder);

}  // namespace tamsu::workflows
