/*
 * Lists the catalogue's speech models with their state on this machine, checks whether one may be
 * selected, and deletes one. A model can exist twice: as the profile's copy under the models
 * folder and as a copy in an override folder that ships with the program. The list reports the two
 * separately, selection accepts whichever copy is located, and deletion removes the profile's copy
 * alone. Nothing is cached here, so each call looks at the disk again. Deletion works with the
 * download queue and the model hold, and touches the active setting only after the files are dealt
 * with.
 */
#include "tamsu/models/asr_models.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

QueueError config_error(std::string message) {
  return QueueError{QueueError::Kind::Config, std::move(message)};
}
QueueError io_error(std::string message) {
  return QueueError{QueueError::Kind::Io, std::move(message)};
}

// Follows symbolic links, so a link to a folder counts as one; a path that can't be examined
// counts as absent.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Fields are written by hand: one added to AsrModelRow reaches the JSON only when it is added here
// too.
void write_row(json::Writer& w, const AsrModelRow& row) {
  w.begin_object();
  w.member("id", row.id);
  w.member("engine", row.engine);
  w.member("display", row.display);
  w.member("installed", row.installed);
  w.member("active", row.active);
  w.member("bundled_floor", row.bundled_floor);
  w.member("profile_copy", row.profile_copy);
  w.member("multilingual", row.multilingual);
  w.member("bytes", row.bytes);
  w.member("license", row.license);
  w.member("license_url", row.license_url);
  w.end_object();
}

}  // namespace

std::string_view model_engine_name(ModelKind kind) {
  switch (kind) {
    case ModelKind::SingleFile:
      return "whisper";
    case ModelKind::Directory:
      return "nemotron";
    case ModelKind::OsManaged:
      return "speechanalyzer";
    case ModelKind::LanguageModel:
      return "llm";
    case ModelKind::FileSet:
      return "files";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind is not handled.
  return "whisper";
}

// Looks at the path's type only, not at sizes or digests, so an incomplete copy is still found and
// can be deleted. A Directory row "x" is looked for at models_dir/nemotron/x, a SingleFile row "x"
// at models_dir/x; other kinds give none.
std::optional<fs::path> profile_copy_path(const ModelRegistryEntry& row,
                                          const fs::path& models_dir) {
  if (row.kind == ModelKind::SingleFile) {
    fs::path path = models_dir / row.id;
    if (syncsafe::is_regular(path)) return path;
  } else if (row.kind == ModelKind::Directory) {
    fs::path path = models_dir / "nemotron" / row.id;
    if (is_folder(path)) return path;
  }
  return std::nullopt;
}

// Stricter than the profile lookup: the override folder must hold the complete set. An unset
// folder, a kind without one and a failed check all answer false.
bool ships_with_program(const ModelRegistryEntry& row, const ModelDirOverrides& overrides) {
  const std::optional<fs::path>* folder = nullptr;
  if (row.kind == ModelKind::SingleFile) folder = &overrides.whisper_dir;
  if (row.kind == ModelKind::Directory) folder = &overrides.transducer_dir;
  if (folder == nullptr || !folder->has_value()) return false;
  auto checked = check_model_files(row, **folder);
  return checked && *checked == FilesCheck::Complete;
}

std::vector<AsrModelRow> list_asr_model_rows(const Catalogue& catalogue,
                                             const std::optional<std::string>& active,
                                             const fs::path& models_dir,
                                             const ModelDirOverrides& overrides) {
  const auto installed = asr_model_rows(catalogue, active, models_dir, overrides);
  // The installed rows come with the active one first, so the mark follows the front row and not
  // the setting itself. With nothing installed, no row is marked active.
  const std::string* effective = installed.empty() ? nullptr : &installed.front().row->id;
  std::vector<AsrModelRow> rows;
  for (const auto& row : catalogue.models) {
    if (row.kind == ModelKind::OsManaged) continue;
    bool is_installed = false;
    // Compares addresses, not ids: the installed rows point into this same catalogue object, so a
    // copy of it would match nothing.
    for (const auto& present : installed) is_installed = is_installed || present.row == &row;
    rows.push_back(AsrModelRow{
        .id = row.id,
        .engine = std::string(model_engine_name(row.kind)),
        .display = row.display_name,
        .installed = is_installed,
        .active = effective != nullptr && *effective == row.id,
        .bundled_floor = ships_with_program(row, overrides),
        .profile_copy = profile_copy_path(row, models_dir).has_value(),
        .multilingual = row.multilingual,
        .bytes = row.size_bytes,
        .license = row.license,
        .license_url = row.license_url,
    });
  }
  return rows;
}

std::string asr_model_rows_json(const std::vector<AsrModelRow>& rows) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.write_list(rows, write_row);
  // A failed write yields an empty array, so the caller receives valid JSON either way.
  return std::move(w).finish().value_or("[]");
}

std::expected<void, QueueError> check_selectable_asr_model(const Catalogue& catalogue,
                                                           std::string_view id,
                                                           const fs::path& models_dir,
                                                           const ModelDirOverrides& overrides) {
  const ModelRegistryEntry* row = find_registry_entry(catalogue, id);
  if (row == nullptr)
    return std::unexpected(
        config_error(fmt::format("unknown ASR model {}", common::echoed_text(id))));
  if (!locate_installed_asr_model(catalogue, *row, models_dir, overrides)) {
    return std::unexpected(
        config_error(fmt::format("model {} is not installed", common::echoed_text(id))));
  }
  return {};
}

// The order matters: cancel the download, take the hold, remove the files, release the hold, then
// clear the setting. An error at one step ends the call and leaves the earlier steps done.
std::expected<void, QueueError> delete_asr_model(const AsrModelDeletion& deletion,
                                                 std::string_view id) {
  const Catalogue& catalogue = *deletion.catalogue;
  const ModelRegistryEntry* row = find_registry_entry(catalogue, id);
  if (row == nullptr)
    return std::unexpected(
        config_error(fmt::format("unknown ASR model {}", common::echoed_text(id))));
  if (row->kind == ModelKind::OsManaged) {
    return std::unexpected(config_error("OS-managed models can't be deleted"));
  }
  // Done before the files go, as an entry left in the queue could install the model again
  // afterwards. Without a queue this step is skipped.
  if (deletion.queue != nullptr) {
    if (auto cancelled = deletion.queue->cancel_download(id); !cancelled) {
      return std::unexpected(cancelled.error());
    }
  }
  {
    // Never waits: a download that still holds the model (one just asked to
    // stop included) makes the user try again once it let go. Taken before
    // the copy is looked for, so a download that puts its copy in place
    // meanwhile is not answered with a deletion that removed nothing; let
    // go before the setting is cleared.
    auto hold = acquire_model_hold(row->id, true, true);
    if (!hold) {
      return std::unexpected(config_error(fmt::format(
          "{} is still installing. Cancel that first, then delete it.", row->display_name)));
    }
    auto copy = profile_copy_path(*row, deletion.models_dir);
    // Refused only when the shipped copy is the sole one. With both present, the profile's copy is
    // removed and the shipped one stays.
    if (!copy && ships_with_program(*row, deletion.overrides)) {
      return std::unexpected(config_error("only the bundled copy exists; nothing to delete"));
    }
    // No copy (removed by hand, or by a deletion whose clearing failed):
    // nothing to remove, but the setting may still name the model.
    if (copy) {
      if (row->kind == ModelKind::SingleFile) {
        if (auto removed = syncsafe::remove_file_retrying(*copy); !removed) {
          return std::unexpected(
              io_error(fmt::format("delete model: {}", removed.error().display())));
        }
        // The marker of a file that is gone vouches for nothing.
        (void)syncsafe::remove_file_retrying(verified_marker_path(*row, *copy));
      } else if (auto removed = syncsafe::remove_dir_all_retrying(*copy); !removed) {
        return std::unexpected(
            io_error(fmt::format("delete model dir: {}", removed.error().display())));
      }
    }
  }
  const auto active = deletion.active ? deletion.active() : std::nullopt;
  // The setting is cleared only when no copy can be located any more: a model that also ships with
  // the program stays active after its profile copy is deleted.
  if (active && *active == id &&
      !locate_installed_asr_model(catalogue, *row, deletion.models_dir, deletion.overrides) &&
      deletion.clear_active) {
    // The files are already gone if this fails; calling again finds no copy and comes back to the
    // clearing.
    if (auto cleared = deletion.clear_active(); !cleared) {
      return std::unexpected(io_error(cleared.error()));
    }
  }
  return {};
}

}  // namespace tamsu::models
