/*
 * Builds the table of models this program knows, with their sizes, digests and sources, and
 * answers from it where a model belongs on disk and whether it is there. The table is made once
 * and shared; speech models, language models and file sets are kept in separate lists. Each row's
 * kind decides its folder layout, its download base and where its verification marker lies, so a
 * new kind has to be handled in each of those switches. A copy in the models directory counts as
 * installed when its file sizes match and its marker repeats the row's digests, while copies in
 * override folders go by size alone. Contents are not hashed here.
 */
#include "tamsu/models/catalogue.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/download.hpp"
#include "tamsu/syncsafe/files.hpp"

#ifndef TAMSU_WHISPER_HUB_BASE
// The address names a fixed revision, so the files behind it stay the ones whose digests are
// listed below. A build that points elsewhere must serve the same bytes. Each of these macros can
// be set by the build.
#define TAMSU_WHISPER_HUB_BASE \
  "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1"
#endif
#ifndef TAMSU_HUB_BASE
#define TAMSU_HUB_BASE "https://huggingface.co"
#endif
#ifndef TAMSU_TRANSDUCER_BASE_URL
#define TAMSU_TRANSDUCER_BASE_URL ""
#endif
#ifndef TAMSU_TRANSDUCER_SHA256S
// The digests are given in the order of the row's files, since split_pins assigns them by
// position.
#define TAMSU_TRANSDUCER_SHA256S ""
#endif
#ifndef TAMSU_LLM_BASE_URL
#define TAMSU_LLM_BASE_URL ""
#endif
#ifndef TAMSU_LLM_SHA256S
#define TAMSU_LLM_SHA256S ""
#endif

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

// One row of the table below, which build_compiled turns into a catalogue entry. The id is also
// the file's name on the hub and on disk.
struct WhisperPin {
  std::string_view id;
  std::string_view display_name;
  // A rounded figure for display, while `file_size` is the exact length a copy must have. Tiny has
  // 78000000 here and 77691713 there.
  std::uint64_t shown_size;
  bool multilingual;
  std::uint64_t file_size;
  std::string_view sha256;
};

// The published digests of the hub's files at the pinned revision.
constexpr std::array<WhisperPin, 10> kWhisperPins{{
    {"ggml-tiny.bin", "Tiny", 78000000, true, 77691713,
     "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
    {"ggml-tiny.en.bin", "Tiny (English)", 78000000, false, 77704715,
     "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
    {"ggml-base.bin", "Base", 148000000, true, 147951465,
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
    {"ggml-base.en.bin", "Base (English)", 148000000, false, 147964211,
     "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
    {"ggml-small.bin", "Small", 488000000, true, 487601967,
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
    {"ggml-small.en.bin", "Small (English)", 488000000, false, 487614201,
     "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"},
    {"ggml-medium.bin", "Medium", 1534000000, true, 1533763059,
     "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
    {"ggml-medium.en.bin", "Medium (English)", 1534000000, false, 1533774781,
     "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356"},
    {"ggml-large-v3.bin", "Large v3", 3095000000, true, 3095033483,
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
    {"ggml-large-v3-turbo.bin", "Large v3 Turbo", 1625000000, true, 1624555275,
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
}};

// Only lower-case hexadecimal digits pass, so a digest written in capitals counts as no pin at
// all. Being constexpr, the function serves the compile-time check below as well as the check
// before a download.
constexpr bool is_pin(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr bool all_whisper_pins_filled() {
  for (const auto& pin : kWhisperPins) {
    if (!is_pin(pin.sha256)) return false;
  }
  return true;
}
// A digest that is cut short or holds a wrong character stops the build, where it would otherwise
// show up as a refused download. A wrong digest of the right form is not noticed here.
static_assert(all_whisper_pins_filled(), "every Whisper row must carry a 64-digit SHA-256 pin");

// A build's digests for a multi-file row: one per file, comma-separated;
// missing ones stay empty and the row then refuses to download.
std::vector<std::string> split_pins(std::string_view text, std::size_t count) {
  // The result has `count` entries from the start, so callers can index it by file however few
  // digests the text holds. Digests beyond `count` are ignored.
  std::vector<std::string> out(count);
  std::size_t index = 0;
  while (!text.empty() && index < count) {
    auto comma = text.find(',');
    // Without a comma the length is npos, which takes the rest of the text. For "aa,,cc" and a
    // count of 4 the result is "aa", an empty entry, "cc" and another empty entry.
    out[index++] = std::string(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Row order matters: it is the order in which models are listed, and the last step of the
// preference order in asr_model_rows.
Catalogue build_compiled() {
  Catalogue c;
  for (const auto& pin : kWhisperPins) {
    c.models.push_back(ModelRegistryEntry{
        .id = std::string(pin.id),
        .display_name = std::string(pin.display_name),
        .license = "MIT",
        .license_url = "https://github.com/openai/whisper/blob/main/LICENSE",
        .files = {ModelFile{std::string(pin.id), std::string(pin.sha256), pin.file_size}},
        .platforms = {},
        .size_bytes = pin.shown_size,
        .kind = ModelKind::SingleFile,
        .multilingual = pin.multilingual,
    });
  }
  // These lengths are compared with the files on disk. They add up to 704550790, the row's
  // `size_bytes`, so a change to one means a change to the other.
  const std::array<std::pair<const char*, std::uint64_t>, 5> transducer_files{{
      {"encoder.int8.onnx", 3843353},
      {"encoder.int8.onnx.data", 664920064},
      {"decoder.onnx", 28883664},
      {"joiner.onnx", 6894757},
      {"tokens.txt", 8952},
  }};
  auto transducer_pins = split_pins(TAMSU_TRANSDUCER_SHA256S, transducer_files.size());
  ModelRegistryEntry transducer{
      .id = std::string(kTransducerId),
      .display_name = "Nemotron Speech Streaming 0.6B (int8)",
      .license = "NVIDIA Open Model License",
      .license_url =
          "https://www.nvidia.com/en-us/agreements/enterprise-software/nvidia-open-model-license/",
      .files = {},
      .platforms = {"windows", "linux"},
      .size_bytes = 704550790,
      .kind = ModelKind::Directory,
      .multilingual = false,
  };
  for (std::size_t i = 0; i < transducer_files.size(); ++i) {
    // Name, digest and length are joined by index, so the build's digest list has to follow the
    // order of the file table above.
    transducer.files.push_back(
        ModelFile{transducer_files[i].first, transducer_pins[i], transducer_files[i].second});
  }
  c.models.push_back(std::move(transducer));
  // The system provides this model, so the row has no files. The path and file checks therefore
  // report it as not installed, though its id is known.
  c.models.push_back(ModelRegistryEntry{
      .id = "speechanalyzer",
      .display_name = "Apple SpeechAnalyzer",
      .license = "OS-managed",
      .license_url = "",
      .files = {},
      .platforms = {"macos"},
      .size_bytes = 0,
      .kind = ModelKind::OsManaged,
      .multilingual = true,
  });
  // The first shard has to stay first, because model_install_path returns the path of the first
  // file. The four lengths add up to 5126307360, the row's `size_bytes`.
  const std::array<std::pair<const char*, std::uint64_t>, 4> shards{{
      {"gemma-4-e4b-it-q4-00001-of-00004.gguf", 70845696},
      {"gemma-4-e4b-it-q4-00002-of-00004.gguf", 1937768640},
      {"gemma-4-e4b-it-q4-00003-of-00004.gguf", 1885292544},
      {"gemma-4-e4b-it-q4-00004-of-00004.gguf", 1232400480},
  }};
  auto llm_pins = split_pins(TAMSU_LLM_SHA256S, shards.size());
  ModelRegistryEntry llm{
      .id = std::string(kBuiltinModelId),
      .display_name = "Gemma 4 E4B",
      .license = "Apache-2.0",
      .license_url = "https://www.apache.org/licenses/LICENSE-2.0",
      .files = {},
      .platforms = {},
      .size_bytes = 5126307360,
      .kind = ModelKind::LanguageModel,
      .multilingual = true,
  };
  for (std::size_t i = 0; i < shards.size(); ++i) {
    llm.files.push_back(ModelFile{shards[i].first, llm_pins[i], shards[i].second});
  }
  c.llm.push_back(std::move(llm));
  // The publishers' files at pinned revisions, installed under the names
  // the voiceprint and search code open.
  c.sets.push_back(ModelRegistryEntry{
      .id = std::string(kVoiceModelsId),
      .display_name = "Voice models",
      .license = "MIT (segmentation), CC-BY-4.0 (speaker embedding)",
      .license_url = "https://creativecommons.org/licenses/by/4.0/",
      .files = {ModelFile{"segmentation-3.0.onnx",
                          "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079",
                          5992913,
                          "csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/"
                          "9403a6902bb58e3d5ae8c7e77c3422de279db2e0/model.onnx"},
                ModelFile{"model.onnx",
                          "7bb2f06e9df17cdf1ef14ee8a15ab08ed28e8d0ef5054ee135741560df2ec068",
                          26530309,
                          "Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/"
                          "f0c48c298fd835726c27956a5d617bad7115627e/voxceleb_resnet34_LM.onnx"}},
      .platforms = {},
      .size_bytes = 5992913 + 26530309,
      .kind = ModelKind::FileSet,
      .multilingual = true,
      .install_folder = "voiceprints",
  });
  // The fourth value of a file is its path on the hub, which may end in another name than the
  // installed one: the quantised model is stored as plain model.onnx. The voice set has a
  // model.onnx too, so the two sets need different install folders.
  c.sets.push_back(ModelRegistryEntry{
      .id = std::string(kSearchModelId),
      .display_name = "Search model",
      .license = "Apache-2.0",
      .license_url = "https://www.apache.org/licenses/LICENSE-2.0",
      .files = {ModelFile{"model.onnx",
                          "a6022dd8220ea6f6595562a1328ee216f4a94faa55362f2f4747c80f1e78772e",
                          98247878,
                          "ibm-granite/granite-embedding-97m-multilingual-r2/resolve/"
                          "835ad14087e140460703cf0fae09f97d469d65c2/onnx/model_quint8_avx2.onnx"},
                ModelFile{"tokenizer.json",
                          "4f2842d568e2724370aec203652a42ac783c7937f8347a1a2cc7506d71f1582f",
                          25301672,
                          "ibm-granite/granite-embedding-97m-multilingual-r2/resolve/"
                          "835ad14087e140460703cf0fae09f97d469d65c2/tokenizer.json"}},
      .platforms = {},
      .size_bytes = 98247878 + 25301672,
      .kind = ModelKind::FileSet,
      .multilingual = true,
      .install_folder = "embeddings",
  });
  c.whisper_base_url = TAMSU_WHISPER_HUB_BASE;
  c.hub_base_url = TAMSU_HUB_BASE;
  c.transducer_base_url = TAMSU_TRANSDUCER_BASE_URL;
  c.llm_base_url = TAMSU_LLM_BASE_URL;
  return c;
}

std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset; otherwise it would give an empty path, which
  // leads to the current directory.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return fs::path(value);
}

}  // namespace

const Catalogue& compiled_catalogue() {
  // Built on the first call, and C++ guarantees that this happens once even when several threads
  // arrive together. Pointers and references to its rows stay valid for the rest of the run.
  static const Catalogue catalogue = build_compiled();
  return catalogue;
}

// The pointer leads into the catalogue's own list, so it is good only while that catalogue lives
// and the list is unchanged. An id that is not there gives null. Language models and file sets are
// in other lists and are not found here.
const ModelRegistryEntry* find_registry_entry(const Catalogue& catalogue, std::string_view id) {
  for (const auto& row : catalogue.models) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const ModelRegistryEntry* find_llm_entry(const Catalogue& catalogue, std::string_view id) {
  for (const auto& row : catalogue.llm) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const ModelRegistryEntry* find_model_set(const Catalogue& catalogue, std::string_view id) {
  for (const auto& row : catalogue.sets) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

bool model_set_installed(const ModelRegistryEntry& row, const fs::path& models_dir) {
  auto path = model_install_path(row, models_dir);
  // For a file set the install path is the folder, which holds both the files and the marker. The
  // size check comes first, so the marker is read only when the files could be right.
  return path && model_files_complete(*path, row.files) && verified_marker_matches(row, *path);
}

std::optional<std::string> whisper_sha256_for_size(const Catalogue& catalogue,
                                                   std::string_view size_name) {
  // The size name is the middle of the id: "tiny.en" becomes "ggml-tiny.en.bin". A name without
  // such a row gives no digest.
  const std::string id = fmt::format("ggml-{}.bin", size_name);
  for (const auto& row : catalogue.models) {
    if (row.kind == ModelKind::SingleFile && row.id == id && !row.files.empty()) {
      return row.files.front().sha256;
    }
  }
  return std::nullopt;
}

// Works from the row alone and does not touch the disk, so a path is no proof of an installed
// copy. `folder` is the directory that holds the models of this kind, not the model's own.
std::optional<fs::path> model_install_path(const ModelRegistryEntry& row, const fs::path& folder) {
  switch (row.kind) {
    case ModelKind::SingleFile:
    case ModelKind::Directory:
      return folder / row.id;
    case ModelKind::OsManaged:
      return std::nullopt;
    case ModelKind::FileSet:
      if (row.install_folder.empty()) return std::nullopt;
      return folder / row.install_folder;
    case ModelKind::LanguageModel:
      if (row.files.empty()) return std::nullopt;
      // For a language model this is the first shard and not the folder. Code that needs the
      // folder, such as the marker lookup, has to build it from the id.
      return folder / row.id / row.files.front().name;
  }
  return std::nullopt;
}

// There are three outcomes: complete, incomplete, or an error when the disk could not be asked.
// The error matters to callers that must not take an unreadable folder for an absent model.
std::expected<FilesCheck, FilesCheckError> check_model_files(const ModelRegistryEntry& row,
                                                             const fs::path& folder) {
  fs::path base;
  switch (row.kind) {
    case ModelKind::SingleFile:
      base = folder;
      break;
    case ModelKind::Directory:
    case ModelKind::LanguageModel:
      base = folder / row.id;
      break;
    case ModelKind::FileSet:
      base = folder / row.install_folder;
      break;
    case ModelKind::OsManaged:
      return FilesCheck::Incomplete;
  }
  // Without this a row with no files would pass the loop and count as complete.
  if (row.files.empty()) return FilesCheck::Incomplete;
  // The loop goes on after a file that is absent or wrong, so that a read error on a later file is
  // still reported and not hidden behind Incomplete.
  bool incomplete = false;
  for (const auto& file : row.files) {
    const fs::path path = base / file.name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // Only a path that does not exist means the file is absent. Other failures, such as denied
      // access, leave the question open and are returned with the path concerned.
      if (errno == ENOENT) {
        incomplete = true;
        continue;
      }
      return std::unexpected(
          FilesCheckError{path, std::error_code(errno, std::generic_category())});
    }
    // A folder under the file's name or a length off by one byte makes the copy incomplete. Links
    // are followed, so a link to a file of the right length passes.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != file.size_bytes) {
      incomplete = true;
    }
  }
  return incomplete ? FilesCheck::Incomplete : FilesCheck::Complete;
}

// The plain yes-or-no form for a folder the caller already knows: it stops at the first file that
// fails, and a read error counts the same as an absent file.
bool model_files_complete(const fs::path& folder, const std::vector<ModelFile>& files) {
  if (files.empty()) return false;
  for (const auto& file : files) {
    struct stat info {};
    const fs::path path = folder / file.name;
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != file.size_bytes) {
      return false;
    }
  }
  return true;
}

// Gives the address to fetch a row from, but only if everything needed to verify it is at hand.
// Otherwise the caller gets a text that names the row.
std::expected<std::string, std::string> pinned_base_url(const Catalogue& catalogue,
                                                        const ModelRegistryEntry& row) {
  const std::string* base = nullptr;
  switch (row.kind) {
    case ModelKind::SingleFile:
      base = &catalogue.whisper_base_url;
      break;
    case ModelKind::Directory:
      base = &catalogue.transducer_base_url;
      break;
    case ModelKind::LanguageModel:
      base = &catalogue.llm_base_url;
      break;
    case ModelKind::FileSet:
      base = &catalogue.hub_base_url;
      break;
    case ModelKind::OsManaged:
      break;
  }
  // An OS-managed row has no base and ends up refused like a row whose address was not set by the
  // build.
  bool pinned = base != nullptr && !base->empty() && !row.files.empty();
  for (const auto& file : row.files) {
    // One unusable digest refuses the whole row, since a set with an unverified file could not be
    // vouched for.
    if (!is_pin(file.sha256)) pinned = false;
  }
  if (!pinned) return std::unexpected(fmt::format("{} for {}", kPinMissingText, row.id));
  return *base;
}

fs::path verified_marker_path(const ModelRegistryEntry& row, const fs::path& install_path) {
  if (row.kind == ModelKind::SingleFile) {
    fs::path marker = install_path;
    // Appends to the file name itself, giving ggml-tiny.bin.verified beside the model. The `/`
    // operator would give a path below the file, where nothing can be written.
    marker += ".verified";
    return marker;
  }
  // For the other kinds `install_path` has to be the model's folder, so for a language model it is
  // not the path that model_install_path returns.
  return install_path / ".verified";
}

std::string verified_marker_text(const ModelRegistryEntry& row) {
  std::string text;
  // One line per file, with two spaces between digest and name. Since the digests are part of the
  // text, a new pin in the catalogue makes older markers stop matching, and copies verified
  // against the old one no longer count as installed.
  for (const auto& file : row.files) text += fmt::format("{}  {}\n", file.sha256, file.name);
  return text;
}

bool verified_marker_matches(const ModelRegistryEntry& row, const fs::path& install_path) {
  auto text = syncsafe::read_to_string_retrying(verified_marker_path(row, install_path));
  // The whole text must be equal. A marker that is absent or can't be read counts as no match.
  return text && *text == verified_marker_text(row);
}

ModelDirOverrides model_dir_overrides() {
  // The environment is read anew on each call, so a changed variable shows in the next result.
  return ModelDirOverrides{env_dir("TAMSU_WHISPER_MODEL_DIR"), env_dir("TAMSU_NEMOTRON_MODEL_DIR")};
}

// Looks through the folders in order, the models directory first and then the override, and
// returns the first copy that passes. An unusable copy in the models directory therefore does not
// hide a good one in the override folder.
std::optional<fs::path> locate_installed_asr_model(const Catalogue& catalogue,
                                                   const ModelRegistryEntry& row,
                                                   const fs::path& models_dir,
                                                   const ModelDirOverrides& overrides) {
  (void)catalogue;
  struct Candidate {
    fs::path folder;
    // Set for the models directory, where a file may be half copied or put there by hand. Copies
    // in an override folder are accepted on their sizes.
    bool needs_marker;
  };
  // For kinds other than the two below the list stays empty and the result is that nothing is
  // installed.
  std::vector<Candidate> candidates;
  if (row.kind == ModelKind::SingleFile) {
    candidates.push_back({models_dir, true});
    if (overrides.whisper_dir) candidates.push_back({*overrides.whisper_dir, false});
  } else if (row.kind == ModelKind::Directory) {
    // The transducer has one more level than Whisper files: its folder lies in "nemotron" under
    // the models directory, while an override names the parent of the model's folder directly.
    candidates.push_back({models_dir / "nemotron", true});
    if (overrides.transducer_dir) candidates.push_back({*overrides.transducer_dir, false});
  }
  for (const auto& candidate : candidates) {
    auto checked = check_model_files(row, candidate.folder);
    if (!checked) {
      TAMSU_WARN("tamsu::models::catalogue", "model {}: cannot read {}: {}", row.id,
                 checked.error().path.string(), checked.error().error.message());
      // An unreadable folder is logged and skipped, so the next candidate still gets its chance.
      // The marker is left alone, because the file may well be intact.
      continue;
    }
    if (*checked != FilesCheck::Complete) {
      // The Whisper file a marker vouched for is gone (removed, or another
      // one being copied in): a file of the right size there later was
      // never verified. A running download of it writes the marker itself;
      // a removal that fails is tried at the next look, without waiting.
      if (candidate.needs_marker && row.kind == ModelKind::SingleFile) {
        // Without the hold the marker stays, as a download in progress may be about to write it. A
        // failed removal is ignored, since this copy is not accepted in either case.
        if (auto hold = acquire_model_hold(row.id, false, true)) {
          std::error_code ec;
          fs::remove(verified_marker_path(row, candidate.folder / row.id), ec);
        }
      }
      continue;
    }
    auto path = model_install_path(row, candidate.folder);
    if (!path) continue;
    if (candidate.needs_marker && !verified_marker_matches(row, *path)) continue;
    return path;
  }
  return std::nullopt;
}

// Lists the installed speech models in order of preference: the setting, the transducer, the
// English base model, then the rest in catalogue order. With Tiny and the English base model
// installed, the base model comes first, unless the setting names Tiny. The entries point at the
// catalogue's rows, so the catalogue has to outlive the result.
std::vector<InstalledAsrModel> asr_model_rows(const Catalogue& catalogue,
                                              const std::optional<std::string>& active,
                                              const fs::path& models_dir,
                                              const ModelDirOverrides& overrides) {
  std::vector<InstalledAsrModel> out;
  auto consider = [&](const ModelRegistryEntry* row) {
    if (row == nullptr || row->kind == ModelKind::OsManaged) return;
    for (const auto& present : out) {
      // A row can be reached more than once, for example as the setting and again in the catalogue
      // loop. It keeps the place it got first.
      if (present.row->id == row->id) return;
    }
    if (auto path = locate_installed_asr_model(catalogue, *row, models_dir, overrides)) {
      out.push_back({row, *path});
    }
  };
  // A setting that names an unknown or absent model adds nothing, and the order falls through to
  // the next choice.
  if (active) consider(find_registry_entry(catalogue, *active));
  consider(find_registry_entry(catalogue, kTransducerId));
  consider(find_registry_entry(catalogue, "ggml-base.en.bin"));
  for (const auto& row : catalogue.models) consider(&row);
  return out;
}

}  // namespace tamsu::models
