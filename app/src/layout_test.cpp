// The application layer's layout, read from its sources: the command
// layer's core at the top of src/ (headers in include/tamsu/app/) names no
// subsystem, each subsystem's folder (src/<subsystem>/, headers in
// include/tamsu/app/<subsystem>/) includes the core and the libraries below
// app/ but never another folder, keeps its command rows in one file named
// `…_commands.cpp`, and no file outside the tests grows past 600 lines.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// What the core may include besides its own headers: the layers every
// subsystem builds on, and the tests' helpers.
const std::set<std::string, std::less<>> kBelowEverySubsystem = {
    "common", "json", "runtime", "logging", "syncsafe", "sealfile", "records", "testing"};

// A file of exactly 600 lines still passes; 601 is reported.
constexpr std::size_t kLongestFile = 600;

// The folder a file of app/ belongs to ("" for the core), from its path
// relative to app/: src/<folder>/… or include/tamsu/app/<folder>/….
std::string folder_of(std::string_view path) {
  // "src/vault/vault_commands.cpp" leaves "vault/vault_commands.cpp" and gives "vault";
  // "src/dispatch.cpp" leaves no slash and gives "", the core.
  for (std::string_view root : {std::string_view("src/"), std::string_view("include/tamsu/app/")}) {
    if (!path.starts_with(root)) continue;
    std::string_view rest = path.substr(root.size());
    const std::size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string() : std::string(rest.substr(0, slash));
  }
  // A path under neither root counts as the core as well.
  return {};
}

// Benchmarks count as tests: both are free of the length limit and of the rule on command rows,
// but not of the include rules.
bool is_test(std::string_view path) {
  return path.ends_with("_test.cpp") || path.ends_with("_bench.cpp");
}

// Every rule the file breaks, one line each.
std::vector<std::string> layout_problems(std::string_view path, std::string_view text) {
  std::vector<std::string> problems;
  const std::string folder = folder_of(path);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline; it then ends with the text, and the step past it ends
    // the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    static constexpr std::string_view kInclude = "#include \"";
    // Only a quoted include at the very start of a line is looked at; system and library headers
    // in angle brackets pass.
    if (!line.starts_with(kInclude)) continue;
    std::string_view name = line.substr(kInclude.size());
    name = name.substr(0, name.find('"'));
    const std::string where = std::string(path) + ": " + std::string(name);
    // Tested before the library name, since a relative path would get round the folder rules
    // below, which go by names starting with "tamsu/".
    if (name.starts_with("../") || name.find("/../") != std::string_view::npos) {
      problems.push_back(where + " reaches out of its folder");
      continue;
    }
    if (!name.starts_with("tamsu/")) continue;
    // Skips the six characters of "tamsu/", so "tamsu/json/json.hpp" gives the library "json".
    std::string_view rest = name.substr(6);
    std::string_view library = rest.substr(0, rest.find('/'));
    if (library == "app") {
      // With "include/" in front, the header's name has the form `folder_of` reads:
      // "tamsu/app/vault/vault_commands.hpp" gives "vault".
      const std::string named = folder_of("include/" + std::string(name));
      // A header of the core, which every folder may include.
      if (named.empty()) continue;
      if (folder.empty()) {
        problems.push_back(where + ": the core includes a subsystem's folder");
      } else if (named != folder) {
        problems.push_back(where + ": the folder " + folder + " includes the folder " + named);
      }
      continue;
    }
    // Holds for the folders as well as the core, so it comes before the test that concerns the
    // core alone. A folder may include any other library.
    if (library == "shell" || library == "program") {
      problems.push_back(where + ": app/ includes a layer above it");
    } else if (folder.empty() && !kBelowEverySubsystem.contains(library)) {
      problems.push_back(where + ": the core includes the subsystem library " +
                         std::string(library));
    }
  }
  // Counts newlines, so a last line without one is not counted.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // Headers are left out of the limit, as their paths start with "include/".
  if (path.starts_with("src/") && !is_test(path) && lines > kLongestFile) {
    problems.push_back(std::string(path) + ": " + std::to_string(lines) + " lines, over " +
                       std::to_string(kLongestFile));
  }
  return problems;
}

// Whether a file of a folder holds command rows: by its name, or by a
// function that makes rows.
bool holds_rows(std::string_view path, std::string_view text) {
  // The name alone is enough, even if the file makes no rows, so a second file with this ending is
  // reported too.
  if (path.ends_with("_commands.cpp")) return true;
  std::size_t at = 0;
  while ((at = text.find("std::vector<CommandDef> ", at)) != std::string_view::npos) {
    // A definition starts its line; a local variable or a call is indented or stands behind other
    // text and is passed over.
    const bool line_start = at == 0 || text[at - 1] == '\n';
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    // Matches a function without parameters whose brace opens on the same line, such as
    // `std::vector<CommandDef> vault_command_rows() {`.
    if (line_start && line.ends_with("_rows() {")) return true;
    // One step on, or the search would find the same place for ever.
    at += 1;
  }
  return false;
}

// A folder keeps its rows in one file, named `…_commands.cpp`, which its
// subsystem's entry lists; the core's own rows are not a folder's.
std::vector<std::string> rows_file_problems(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // An ordered map, so the problems come out by folder name whatever order the files arrive in.
  std::map<std::string, std::vector<std::string>> rows_files;
  for (const auto& [path, text] : files) {
    const std::string folder = folder_of(path);
    // Only sources inside a subsystem's folder are judged; headers, tests and the core's own files
    // are skipped.
    if (folder.empty() || !path.starts_with("src/") || is_test(path)) continue;
    if (holds_rows(path, text)) rows_files[folder].push_back(path);
  }
  std::vector<std::string> problems;
  for (auto& [folder, paths] : rows_files) {
    // Directory walks have no fixed order; sorting keeps the message the same from run to run.
    std::ranges::sort(paths);
    for (const std::string& path : paths) {
      if (!path.ends_with("_commands.cpp"))
        problems.push_back(path + ": command rows outside the folder's _commands.cpp");
    }
    // Separate from the naming rule, so one misplaced file beside the proper one gives two lines:
    // one for its name, one for the count.
    if (paths.size() > 1) {
      std::string list;
      for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + path;
      problems.push_back("src/" + folder + ": " + std::to_string(paths.size()) +
                         " files of command rows: " + list);
    }
  }
  return problems;
}

// Feeds the rule made-up paths and texts, so each case shows one situation without files on disk.
TEST(AppLayout, AFolderKeepsItsRowsInOneFile) {
  const std::string rows = "std::vector<CommandDef> vault_command_rows() {\n  return {};\n}\n";
  const std::string adapter = "JsonText words_json();\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> problems;
  };
  // The first case puts the same rows text in a test, in a core source and in a header, none of
  // which may count. The last has the words of a definition where no definition begins.
  const std::vector<Case> cases = {
      {"one rows file beside adapters and tests",
       {{"src/vault/vault_commands.cpp", rows},
        {"src/vault/vault_lifecycle.cpp", adapter},
        {"src/vault/vault_commands_test.cpp", rows},
        {"src/shell_commands.cpp", rows},
        {"include/tamsu/app/vault/vault_commands.hpp", rows}},
       {}},
      {"a second file named for rows",
       {{"src/vault/vault_commands.cpp", rows},
        {"src/vault/vault_lifecycle_commands.cpp", adapter}},
       {"src/vault: 2 files of command rows: src/vault/vault_commands.cpp, "
        "src/vault/vault_lifecycle_commands.cpp"}},
      {"rows made in an adapter",
       {{"src/vault/vault_commands.cpp", adapter},
        {"src/vault/vault_lifecycle.cpp", "// x\n" + rows}},
       {"src/vault/vault_lifecycle.cpp: command rows outside the folder's _commands.cpp",
        "src/vault: 2 files of command rows: src/vault/vault_commands.cpp, "
        "src/vault/vault_lifecycle.cpp"}},
      {"rows named in a call, not made",
       {{"src/vault/vault_commands.cpp", rows},
        {"src/vault/vault_bench.cpp", "  std::vector<CommandDef> rows = vault_command_rows();\n"},
        {"src/vault/vault_lifecycle.cpp", "auto r = std::vector<CommandDef> x_rows() {\n"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list, so a problem too many fails the case as much as one missing.
    EXPECT_EQ(rows_file_problems(c.files), c.problems);
  }
}

// Each case gives one path and text with the exact messages expected; an empty list marks a layout
// that is allowed.
TEST(AppLayout, TheRulesNameEveryKindOfBreach) {
  struct Case {
    const char* path;
    std::string text;
    std::vector<std::string> problems;
  };
  // 700 newlines make 700 lines. The same text is given to a source, a test and a header, and only
  // the source may be reported.
  const std::string long_file(700, '\n');
  const std::vector<Case> cases = {
      {"src/dispatch.cpp",
       "#include \"tamsu/app/commands.hpp\"\n#include \"tamsu/json/json.hpp\"\n",
       {}},
      {"src/dispatch.cpp",
       "#include \"tamsu/app/recording/recording_control.hpp\"\n",
       {"src/dispatch.cpp: tamsu/app/recording/recording_control.hpp: the core includes a "
        "subsystem's folder"}},
      {"include/tamsu/app/subsystem.hpp",
       "#include \"tamsu/vault/vault_state.hpp\"\n",
       {"include/tamsu/app/subsystem.hpp: tamsu/vault/vault_state.hpp: the core includes the "
        "subsystem library vault"}},
      {"src/windows/windows.cpp",
       "#include \"tamsu/app/windows/windows.hpp\"\n#include \"tamsu/app/shell_port.hpp\"\n"
       "#include \"tamsu/vault/vault_state.hpp\"\n",
       {}},
      {"src/windows/windows.cpp",
       "#include \"tamsu/app/settings/settings_commands.hpp\"\n",
       {"src/windows/windows.cpp: tamsu/app/settings/settings_commands.hpp: the folder windows "
        "includes the folder settings"}},
      {"include/tamsu/app/vault/vault_commands.hpp",
       "#include \"tamsu/app/recording/recording_control.hpp\"\n",
       {"include/tamsu/app/vault/vault_commands.hpp: tamsu/app/recording/recording_control.hpp: "
        "the folder vault includes the folder recording"}},
      {"src/settings/settings_store.cpp",
       "#include \"../profile/file_presence.hpp\"\n",
       {"src/settings/settings_store.cpp: ../profile/file_presence.hpp reaches out of its folder"}},
      {"src/models/download_queue_commands.cpp",
       "#include \"tamsu/shell/bridge.hpp\"\n",
       {"src/models/download_queue_commands.cpp: tamsu/shell/bridge.hpp: app/ includes a layer "
        "above it"}},
      {"src/recording/recording_control.cpp",
       long_file,
       {"src/recording/recording_control.cpp: 700 lines, over 600"}},
      {"src/recording/recording_control_test.cpp", long_file, {}},
      {"include/tamsu/app/recording/recording_control.hpp", long_file, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(layout_problems(c.path, c.text), c.problems);
  }
}

// Applies the same two functions to the real tree, so a breach anywhere in app/ fails here with
// its path.
TEST(AppLayout, TheLayerKeepsItsRules) {
  // The build supplies this path; it must be the folder that holds both `src` and `include`, as
  // the rules work on paths relative to it.
  const fs::path root = TAMSU_APP_SOURCE_DIR;
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, std::string>> sources;
  std::size_t files = 0;
  for (const char* top : {"src", "include/tamsu/app"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& file = entry.path();
      if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".hpp"))
        continue;
      std::ifstream in(file, std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      // Forward slashes on every platform, since `folder_of` compares with "src/" and
      // "include/tamsu/app/".
      const std::string path = fs::relative(file, root).generic_string();
      for (std::string& problem : layout_problems(path, text)) problems.push_back(problem);
      // Kept for the rule on command rows, which can only be judged once all files of a folder are
      // known.
      sources.emplace_back(path, text);
      ++files;
    }
  }
  for (std::string& problem : rows_file_problems(sources)) problems.push_back(problem);
  // A walk that found next to nothing would report no problems and pass, so a least number of
  // files is asked for.
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// A library's public headers are what its callers build against: a seam
// for tests (a testing namespace, a probe befriended) lives in the library's
// testing target, never there.
TEST(PublicHeaders, NameNoTestSeam) {
  // One level above app/, where each library has its own folder beside it.
  const fs::path root = fs::path(TAMSU_APP_SOURCE_DIR).parent_path();
  std::vector<std::string> problems;
  std::size_t headers = 0;
  for (const auto& library : fs::directory_iterator(root)) {
    const fs::path include = library.path() / "include";
    // Folders without an `include` directory have no public headers and are skipped.
    if (!library.is_directory() || !fs::is_directory(include)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(include)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      ++headers;
      // A plain search of the text, so the words count in a comment too, and a header holding both
      // is listed twice.
      for (std::string_view seam : {"namespace testing", "testing::"}) {
        if (text.find(seam) != std::string::npos) {
          problems.push_back(fs::relative(entry.path(), root).generic_string() + ": " +
                             std::string(seam));
        }
      }
    }
  }
  // As for the layout, this guards against a walk that looked in the wrong place and found too few
  // headers.
  EXPECT_GT(headers, 200u);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace
}  // namespace tamsu::app
