/*
 * Checks the model catalogue in two ways: the compiled rows against a second, hand-kept list of
 * sizes and digests, and the on-disk checks against small made-up rows in temporary folders. The
 * disk tests write filler files of chosen lengths, add marker files where a verified install is
 * needed, then ask which models count as present. Nothing is downloaded, and the filler bytes are
 * not meant to match the digests in the rows, so a positive answer rests on size and marker alone.
 */
#include "tamsu/models/catalogue.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

// Opening the stream truncates, so a second call on the same path can shrink a file as well as
// grow it; the tests use this to turn a complete file into a short one.
void write_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'm');
}

// The published digests of the hub's files (the project's pin list).
struct PublishedPin {
  const char* file;
  std::uint64_t size;
  const char* sha256;
};
// The order matters: entry i is compared with catalogue.models[i], and a later test takes index 9
// as the large-v3-turbo digest.
const PublishedPin kPublished[] = {
    {"ggml-tiny.bin", 77691713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
    {"ggml-tiny.en.bin", 77704715,
     "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
    {"ggml-base.bin", 147951465,
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
    {"ggml-base.en.bin", 147964211,
     "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
    {"ggml-small.bin", 487601967,
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
    {"ggml-small.en.bin", 487614201,
     "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"},
    {"ggml-medium.bin", 1533763059,
     "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
    {"ggml-medium.en.bin", 1533774781,
     "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356"},
    {"ggml-large-v3.bin", 3095033483,
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
    {"ggml-large-v3-turbo.bin", 1624555275,
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
};

TEST(Catalogue, CompiledWhisperRowsCarryThePublishedPinsAndThePinnedHubAddress) {
  const auto& catalogue = compiled_catalogue();
  // Fatal rather than a plain expectation, because the loop below indexes the first ten rows
  // directly.
  ASSERT_EQ(catalogue.models.size(), 12u);
  for (std::size_t i = 0; i < std::size(kPublished); ++i) {
    const auto& row = catalogue.models[i];
    EXPECT_EQ(row.id, kPublished[i].file);
    ASSERT_EQ(row.files.size(), 1u);
    EXPECT_EQ(row.files[0].size_bytes, kPublished[i].size);
    EXPECT_EQ(row.files[0].sha256, kPublished[i].sha256);
    auto base = pinned_base_url(catalogue, row);
    ASSERT_TRUE(base) << base.error();
    // The address ends without a slash, since the downloader appends "/" and the file name itself.
    EXPECT_EQ(*base,
              "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
              "5359861c739e955e79d9a303bcbc70fb988958b1");
  }
  const auto* transducer = find_registry_entry(catalogue, kTransducerId);
  ASSERT_NE(transducer, nullptr);
  // A row may be listed with its size and still have no pin. download_nemotron_model then returns
  // this text as its error before it takes a hold or creates a folder.
  EXPECT_EQ(pinned_base_url(catalogue, *transducer).error(),
            "catalogue pin missing for nemotron-speech-streaming-en-0.6b-560ms-int8");
  EXPECT_EQ(transducer->size_bytes, 704550790u);
  ASSERT_EQ(catalogue.llm.size(), 1u);
  EXPECT_FALSE(pinned_base_url(catalogue, catalogue.llm[0]));
}

TEST(Catalogue, LookupsAndInstallPaths) {
  const auto& c = compiled_catalogue();
  ASSERT_NE(find_registry_entry(c, "ggml-base.en.bin"), nullptr);
  EXPECT_EQ(find_registry_entry(c, "ggml-base.en.bin")->display_name, "Base (English)");
  // Ids match whole and case-sensitively: the short size name and the upper-case form both miss.
  // The language model's id misses too, because its row sits in the separate llm list.
  for (const char* id : {"base.en", "GGML-BASE.EN.BIN", "gemma-4-e4b-it-q4"}) {
    EXPECT_EQ(find_registry_entry(c, id), nullptr) << id;
  }
  // This lookup takes the bare size name, without the "ggml-" prefix and ".bin" suffix that the
  // row id carries. An id of another kind yields no digest instead of an error.
  EXPECT_EQ(whisper_sha256_for_size(c, "large-v3-turbo"), kPublished[9].sha256);
  EXPECT_EQ(whisper_sha256_for_size(c, std::string(kTransducerId)), std::nullopt);
  const auto* os = find_registry_entry(c, "speechanalyzer");
  ASSERT_NE(os, nullptr);
  // This row has no place on disk, so there is no path to give; the file check still answers
  // Incomplete rather than failing.
  EXPECT_EQ(model_install_path(*os, "/m"), std::nullopt);
  EXPECT_EQ(check_model_files(*os, "/m").value(), FilesCheck::Incomplete);
  // For a model split into several files the path names the first part, inside a folder called
  // after the id. download_llm_model returns this same path after an install.
  EXPECT_EQ(model_install_path(c.llm[0], "/m/llm"),
            fs::path("/m/llm/gemma-4-e4b-it-q4/gemma-4-e4b-it-q4-00001-of-00004.gguf"));
}

ModelRegistryEntry small_whisper_row() {
  return ModelRegistryEntry{.id = "ggml-tiny.bin",
                            .display_name = "Tiny",
                            .files = {ModelFile{"ggml-tiny.bin", std::string(64, 'a'), 10}},
                            .size_bytes = 10,
                            .kind = ModelKind::SingleFile};
}

ModelRegistryEntry small_transducer_row() {
  ModelRegistryEntry row{.id = std::string(kTransducerId), .kind = ModelKind::Directory};
  for (const char* name : {"a.onnx", "b.onnx", "c.onnx", "d.onnx", "tokens.txt"}) {
    row.files.push_back(ModelFile{name, std::string(64, 'b'), 5});
  }
  // Five files of 5 bytes each, so the total agrees with the file list.
  row.size_bytes = 25;
  return row;
}

TEST(Catalogue, FileChecksAreBySize) {
  testing::TempDir dir;
  auto whisper = small_whisper_row();
  // One byte short of the row's 10, the nearest miss a size check has to catch.
  write_file(dir.path() / "ggml-tiny.bin", 9);
  EXPECT_EQ(check_model_files(whisper, dir.path()).value(), FilesCheck::Incomplete);
  write_file(dir.path() / "ggml-tiny.bin", 10);
  EXPECT_EQ(check_model_files(whisper, dir.path()).value(), FilesCheck::Complete);
  fs::remove(dir.path() / "ggml-tiny.bin");
  // A directory under the file's name counts as a missing file, not as an error.
  fs::create_directory(dir.path() / "ggml-tiny.bin");
  EXPECT_EQ(check_model_files(whisper, dir.path()).value(), FilesCheck::Incomplete);

  auto transducer = small_transducer_row();
  // check_model_files is given the parent folder and adds the id itself, while
  // model_files_complete is given the set's own folder.
  const fs::path set = dir.path() / "nemotron" / transducer.id;
  // Stops after the four .onnx files, leaving tokens.txt as the one gap.
  for (std::size_t i = 0; i < 4; ++i) write_file(set / transducer.files[i].name, 5);
  EXPECT_EQ(check_model_files(transducer, dir.path() / "nemotron").value(), FilesCheck::Incomplete);
  EXPECT_FALSE(model_files_complete(set, transducer.files));
  write_file(set / "tokens.txt", 5);
  EXPECT_TRUE(model_files_complete(set, transducer.files));
  // Root passes permission checks, so the denial below would not occur for it.
  if (::geteuid() != 0) {
    // With no search permission on the folder, its files can't be examined. That must surface as
    // an error naming the first file, not as Incomplete, which would read as "not installed".
    fs::permissions(set, fs::perms::none);
    auto denied = check_model_files(transducer, dir.path() / "nemotron");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().path, set / "a.onnx");
    // Gives the owner access again, so the folder's contents can be deleted afterwards.
    fs::permissions(set, fs::perms::owner_all);
  }
}

TEST(Catalogue, ListingNeedsSizesAndMarkerAndKeepsThePreferenceOrder) {
  testing::TempDir dir;
  Catalogue c;
  c.models = {small_whisper_row(), small_transducer_row()};
  auto base = c.models[0];
  // Both names change together, because install places the file by row.id while the row describes
  // it by files[0].name.
  base.id = base.files[0].name = "ggml-base.en.bin";
  c.models.push_back(base);
  const fs::path models = dir.path();
  auto install = [&](const ModelRegistryEntry& row) {
    // Single files sit directly in the models folder; a set gets its own folder under "nemotron".
    fs::path path =
        row.kind == ModelKind::SingleFile ? models / row.id : models / "nemotron" / row.id;
    for (const auto& f : row.files) {
      write_file(row.kind == ModelKind::SingleFile ? path : path / f.name, f.size_bytes);
    }
    std::ofstream(verified_marker_path(row, path)) << verified_marker_text(row);
    return path;
  };
  for (const auto& row : c.models) install(row);
  // Reads the disk afresh on each call, so the same lambda shows the effect of the later damage.
  auto ids = [&](const std::optional<std::string>& active) {
    std::vector<std::string> out;
    for (const auto& m : asr_model_rows(c, active, models, {})) out.push_back(m.row->id);
    return out;
  };
  // The rows were added as tiny, transducer, base, so this result shows a preference order at
  // work, not catalogue order.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{std::string(kTransducerId),
                                                         "ggml-base.en.bin", "ggml-tiny.bin"}));
  // The active model moves to the front and the other two keep their relative order.
  EXPECT_EQ(
      ids("ggml-tiny.bin"),
      (std::vector<std::string>{"ggml-tiny.bin", std::string(kTransducerId), "ggml-base.en.bin"}));

  // A torn file of the right size with no marker, a marker of other
  // digests, a file one byte short: none is listed.
  fs::remove(verified_marker_path(c.models[0], models / "ggml-tiny.bin"));
  std::ofstream(verified_marker_path(c.models[2], models / "ggml-base.en.bin")) << "other\n";
  write_file(models / "nemotron" / kTransducerId / "tokens.txt", 4);
  // Being the active model doesn't exempt a row from the marker check.
  EXPECT_TRUE(ids("ggml-tiny.bin").empty());
  // An override folder ships with the program and needs no marker.
  testing::TempDir shipped;
  write_file(shipped.path() / "ggml-tiny.bin", 10);
  // Nothing under the models folder qualifies any more, so the single row expected must come from
  // the override folder.
  auto rows = asr_model_rows(c, std::nullopt, models, ModelDirOverrides{shipped.path(), {}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, shipped.path() / "ggml-tiny.bin");
}

// A Whisper file removed by hand, or another one being copied over it,
// takes its marker's word with it: a file of the same size there later was
// never verified.
TEST(Catalogue, AMarkerVouchesOnlyForTheWhisperFileItVerified) {
  testing::TempDir dir;
  Catalogue c;
  c.models = {small_whisper_row()};
  const ModelRegistryEntry& row = c.models[0];
  const fs::path path = dir.path() / row.id;
  // Each pass starts with a fresh file and marker, so the second doesn't depend on what the first
  // left behind.
  for (const bool removed : {true, false}) {
    write_file(path, 10);
    std::ofstream(verified_marker_path(row, path)) << verified_marker_text(row);
    ASSERT_EQ(locate_installed_asr_model(c, row, dir.path(), {}), path);
    if (removed) {
      fs::remove(path);
    } else {
      // Four of 10 bytes stands for a copy still in progress.
      write_file(path, 4);
    }
    EXPECT_EQ(locate_installed_asr_model(c, row, dir.path(), {}), std::nullopt) << removed;
    // The size is right again, so only the loss of the marker can make the next lookup refuse the
    // file.
    write_file(path, 10);
    EXPECT_EQ(locate_installed_asr_model(c, row, dir.path(), {}), std::nullopt) << removed;
    // Neither write_file nor fs::remove touches the marker, so its absence shows that the lookup
    // itself deletes it: asking for a model's location can change the disk.
    EXPECT_FALSE(fs::exists(verified_marker_path(row, path))) << removed;
  }
}

}  // namespace
}  // namespace tamsu::models
