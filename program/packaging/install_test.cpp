// The program as a desktop program. Installed into a temporary prefix it
// finds its libraries and ggml's back ends there and opens its window, which
// the menu entry's window class names; the entry validates; the Debian
// package holds the same files and depends on the libraries they link and
// on what deps/apt.txt marks as needed at run time.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::DesktopSession;
using testing::Environment;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, not an
// error, so callers that need content must check for it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// `status` is empty when the program could not be started or ran past its limit. Comparing it with
// 0 therefore fails in those cases too, and `output` then holds the start error or whatever was
// printed.
struct RunResult {
  std::optional<int> status;
  std::string output;
};

// Runs a program to its end (at most `limit`), keeping what it printed.
RunResult run(const std::vector<std::string>& argv, const Environment& env, const fs::path& scratch,
              std::chrono::seconds limit = std::chrono::seconds(120)) {
  // `scratch` is the file that collects the child's output; it is read back below once the child
  // has ended or been killed.
  auto child = ChildProcess::spawn(argv, env, scratch);
  if (!child) return {std::nullopt, child.error()};
  RunResult result;
  result.status = child->wait_exit(limit);
  // No status means the limit passed. The child is killed before its output is read, so a
  // timed-out run still reports what it printed.
  if (!result.status) child->kill_now();
  result.output = read_file(scratch);
  return result;
}

// A fixed environment, so the tools run here do not depend on the caller's variables: messages
// stay untranslated, and no settings are found under a home folder that does not exist.
Environment plain_environment() {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LC_ALL", "C"}, {"HOME", "/nonexistent"}};
}

// A PNG's width and height from its header; 0 x 0 when it is not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
  const std::string bytes = read_file(path);
  // 24 bytes cover the 8-byte signature, the first chunk's length and type (4 + 4), then the width
  // at offset 16 and the height at 20. The size check comes first so that `be32` cannot index past
  // the end.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    // Most significant byte first: 00 00 01 00 gives 256. The cast to unsigned char matters from
    // 128 up: where char is signed, the byte 80 of a 128-pixel side would otherwise widen to
    // FFFFFF80.
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

// Names of the direct entries only, without descending. A folder that cannot be opened gives an
// empty set, so a comparison fails with the names shown instead of an exception.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.insert(entry.path().filename().string());
  return names;
}

// The packages deps/apt.txt marks "run".
std::vector<std::string> run_packages() {
  std::vector<std::string> packages;
  std::istringstream in(read_file(TAMSU_APT_LIST));
  for (std::string line; std::getline(in, line);) {
    // With no '#' in the line, `find` returns npos and `substr` keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string name;
    std::string mark;
    std::string rest;
    // Exactly two fields count: "name run" is taken, while a blank line, a name alone, another
    // mark or a third field is passed over.
    if (fields >> name >> mark && mark == "run" && !(fields >> rest)) packages.push_back(name);
  }
  return packages;
}

// Side lengths in pixels. Both tests use them, for the installed icons and for the package's
// paths.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr const char* kLicences = "THIRD-PARTY-LICENSES.txt";

// What the build ships beside the program, by file name.
std::vector<std::string> private_libraries() {
  std::vector<std::string> names;
#if TAMSU_INSTALL_WITH_WHISPER
  // This assigns the whole list, so it has to stay ahead of the `push_back` below. With neither
  // option built in, the list is empty and the loops over it check nothing.
  names = {"libwhisper.so.1", "libggml.so.0", "libggml-base.so.0", "libggml-cpu-x64.so"};
#endif
#if TAMSU_INSTALL_WITH_ONNXRUNTIME
  names.push_back("libonnxruntime.so.1");
#endif
  return names;
}

TEST(InstalledProgram, OpensItsWindowFromAPrefixAndItsMenuEntryValidates) {
  tamsu::testing::TempDir scratch("tamsu-install");
  const fs::path prefix = scratch / "prefix";
  RunResult installed =
      run({TAMSU_CMAKE, "--install", TAMSU_BUILD_DIR, "--prefix", prefix.string()},
          plain_environment(), scratch / "install.out");
  // Everything after this reads the prefix, so a failed install ends the test here with the
  // installer's output.
  ASSERT_EQ(installed.status, 0) << installed.output;

  // Only the program's own files: no headers, CMake or pkg-config files of
  // the libraries it builds, nothing in the system's library folder.
  EXPECT_EQ(entries_of(prefix), (std::set<std::string>{"bin", "lib", "share"}));
#if TAMSU_INSTALL_WITH_WORKER
  EXPECT_EQ(entries_of(prefix / "bin"), (std::set<std::string>{"tamsu", "tamsu-llm"}));
#else
  EXPECT_EQ(entries_of(prefix / "bin"), (std::set<std::string>{"tamsu"}));
#endif
  EXPECT_EQ(entries_of(prefix / "lib"), (std::set<std::string>{"tamsu"}));
  EXPECT_EQ(entries_of(prefix / "share"), (std::set<std::string>{"applications", "doc", "icons"}));
  // The licences the About section says come with the program, where it
  // says they are.
  const std::string licences = read_file(prefix / "share" / "doc" / "tamsu" / kLicences);
  EXPECT_TRUE(licences.starts_with("Third-party software in Tamsu ")) << licences.substr(0, 200);
  struct stat st {};
  ASSERT_EQ(::stat((prefix / "bin" / "tamsu").c_str(), &st), 0);
  // The execute bit for others: a user who is neither the owner nor in the group must be able to
  // start the program.
  EXPECT_NE(st.st_mode & S_IXOTH, 0u);
  const std::set<std::string> libraries = entries_of(prefix / "lib" / "tamsu");
  for (const std::string& name : private_libraries()) EXPECT_TRUE(libraries.contains(name)) << name;
  for (int side : kIconSizes) {
    const fs::path icon = prefix / "share" / "icons" / "hicolor" /
                          (std::to_string(side) + "x" + std::to_string(side)) / "apps" /
                          "tamsu.png";
    // A missing or malformed icon reads as 0 x 0, which matches no size in the list.
    EXPECT_EQ(png_size(icon), std::make_pair(std::uint32_t(side), std::uint32_t(side))) << icon;
  }

  const fs::path entry = prefix / "share" / "applications" / "tamsu.desktop";
  RunResult validated = run({TAMSU_DESKTOP_FILE_VALIDATE, entry.string()}, plain_environment(),
                            scratch / "validate.out");
  EXPECT_EQ(validated.status, 0) << validated.output;
  // Status 0 alone is not enough: a remark printed without a failing status also fails the test.
  EXPECT_EQ(validated.output, "");
  const std::string entry_text = read_file(entry);
  // The newlines on both sides make this match a whole line, so an added argument or a path before
  // the name would not pass.
  EXPECT_NE(entry_text.find("\nExec=tamsu\n"), std::string::npos);
  EXPECT_NE(entry_text.find("\nIcon=tamsu\n"), std::string::npos);
  const std::string wm_class_key = "\nStartupWMClass=";
  const std::size_t at = entry_text.find(wm_class_key);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + wm_class_key.size();
  // The value runs to the end of its line. If no newline follows, the count is still huge and
  // `substr` stops at the end of the text.
  const std::string wm_class = entry_text.substr(from, entry_text.find('\n', from) - from);

  // The installed copy, moved nowhere near its build tree, in a desktop.
  tamsu::testing::TempDir home("tamsu-desktop");
  auto desktop = DesktopSession::start(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  // A copy: the profile folder set below reaches the program, while the xdotool runs get the
  // desktop's own environment.
  Environment env = (*desktop)->environment();
  const fs::path profile = scratch / "profile";
  env["TAMSU_PROFILE_DIR"] = profile.string();
  auto program =
      ChildProcess::spawn({(prefix / "bin" / "tamsu").string()}, env, scratch / "program.out");
  ASSERT_TRUE(program) << program.error();
  // The window of the entry's class belongs to the installed program.
  std::string window;
  // The deadline is tested between rounds, and each xdotool run may take up to 10 seconds, so the
  // wait can end somewhat after 30.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    RunResult found =
        run({"xdotool", "search", "--onlyvisible", "--class", "^" + wm_class + "$"},
            (*desktop)->environment(), scratch / "xdotool.out", std::chrono::seconds(10));
    std::istringstream ids(found.output);
    for (std::string id; std::getline(ids, id) && window.empty();) {
      RunResult owner = run({"xdotool", "getwindowpid", id}, (*desktop)->environment(),
                            scratch / "owner.out", std::chrono::seconds(10));
      // A window of the right class counts only if its process id is the one spawned above.
      // xdotool ends its answer with a newline, hence the one added here.
      if (owner.output == std::to_string(program->pid()) + "\n") window = id;
    }
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Not an ASSERT, so the program is still killed below when no window was found.
  EXPECT_FALSE(window.empty()) << read_file(scratch / "program.out");
  RunResult name = run({"xdotool", "getwindowname", window}, (*desktop)->environment(),
                       scratch / "name.out", std::chrono::seconds(10));
  EXPECT_EQ(name.output, "Tamsu\n");
  program->kill_now();

#if TAMSU_INSTALL_WITH_WHISPER
  // ggml's CPU back ends came from the private library folder.
  std::string logs;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(profile / "logs", ec)) logs += read_file(file);
  // A missing log folder leaves `logs` empty. This check then fails, whereas the next one would
  // pass on empty text, so the two belong together.
  EXPECT_NE(logs.find("whisper_backend=CPU"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("whisper back end missing"), std::string::npos) << logs;
#endif
}

TEST(DebianPackage, HoldsTheInstallAndDependsOnWhatItNeeds) {
  tamsu::testing::TempDir scratch("tamsu-package");
  // Packs from the existing build tree, with the result put under the scratch folder. Packing gets
  // 240 seconds, twice the default limit of `run`.
  RunResult packed =
      run({TAMSU_CPACK, "-G", "DEB", "--config",
           std::string(TAMSU_BUILD_DIR) + "/CPackConfig.cmake", "-B", (scratch / "out").string()},
          plain_environment(), scratch / "cpack.out", std::chrono::seconds(240));
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(scratch / "out"))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << packed.output;
  // The version is written out here and in the Version check below; both must change together with
  // the program's version. The name also ties this test to an amd64 build.
  EXPECT_EQ(deb.filename().string(), "tamsu_1.3.7_amd64.deb");

  RunResult fields = run({TAMSU_DPKG_DEB, "--field", deb.string(), "Package", "Version", "Depends"},
                         plain_environment(), scratch / "fields.out");
  ASSERT_EQ(fields.status, 0) << fields.output;
  EXPECT_NE(fields.output.find("Package: tamsu\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("Version: 1.3.7\n"), std::string::npos) << fields.output;
  const std::size_t depends_at = fields.output.find("Depends: ");
  ASSERT_NE(depends_at, std::string::npos) << fields.output;
  std::set<std::string> depends;
  // 9 is the length of "Depends: ", so the list starts at the first package name.
  std::istringstream list(fields.output.substr(depends_at + 9));
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    // Cuts off the version condition and any line end: "libc6 (>= 2.34), libgtk-3-0" becomes
    // "libc6" and "libgtk-3-0". Of alternatives written "a | b", only the first is kept.
    depends.insert(item.substr(0, item.find_first_of(" \n")));
  }
  const std::vector<std::string> marked = run_packages();
  // Without this, an unreadable or unmarked list would leave the loop below with nothing to check,
  // and the test would pass.
  EXPECT_FALSE(marked.empty());
  for (const std::string& package : marked) EXPECT_TRUE(depends.contains(package)) << package;
  // Found by the linked libraries of the installed files.
  for (const char* package : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libpipewire-0.3-0"})
    EXPECT_TRUE(depends.contains(package)) << package << " in " << fields.output;

  RunResult contents =
      run({TAMSU_DPKG_DEB, "--contents", deb.string()}, plain_environment(), scratch / "c.out");
  ASSERT_EQ(contents.status, 0) << contents.output;
  std::vector<std::string> wanted = {"./usr/bin/tamsu", "./usr/share/applications/tamsu.desktop",
                                     std::string("./usr/share/doc/tamsu/") + kLicences};
#if TAMSU_INSTALL_WITH_WORKER
  wanted.push_back("./usr/bin/tamsu-llm");
#endif
  for (int side : kIconSizes) {
    wanted.push_back("./usr/share/icons/hicolor/" + std::to_string(side) + "x" +
                     std::to_string(side) + "/apps/tamsu.png");
  }
  for (const std::string& name : private_libraries()) wanted.push_back("./usr/lib/tamsu/" + name);
  // The listing puts the path last on its line, after a space. Matching both ends keeps
  // "./usr/bin/tamsu-llm" from standing in for "./usr/bin/tamsu".
  for (const std::string& path : wanted)
    EXPECT_NE(contents.output.find(" " + path + "\n"), std::string::npos) << path;
  // Headers of the bundled libraries must stay out of the package, as they do out of the prefix.
  EXPECT_EQ(contents.output.find("./usr/include"), std::string::npos);
}

}  // namespace
}  // namespace tamsu::shell
