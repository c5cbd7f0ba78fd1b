/*
 * Checks the embedded asset tables, how paths and policies are served from them, and the tool that
 * generates them. The table tests compare entries with the files of a folder; the serving tests
 * run serve_asset and its helpers on a fixture table and compute the expected hashes afresh with
 * sha256_hash_source; the tool tests start the generator as a child process and look at its exit
 * status and output files.
 */
#include "tamsu/shell/assets.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture_assets.hpp"
#include "tamsu/app/app_context.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "ui_assets.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so comparing two files proves
// little unless emptiness is ruled out too.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every file of the folder reads back byte for byte under its path, and the
// table holds nothing else.
void expect_table_mirrors(const app::AssetTable& table, const fs::path& dist) {
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::string path = "/" + item.path().lexically_relative(dist).generic_string();
    const app::AssetEntry* entry = table.find(path);
    ASSERT_NE(entry, nullptr) << path;
    auto bytes = decompress_asset(*entry);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(text_of(*bytes), read_file(item.path())) << path;
    EXPECT_EQ(entry->size, fs::file_size(item.path())) << path;
  }
  // The loop shows that each file has an entry; equal counts then rule out entries without a file.
  EXPECT_EQ(table.entries.size(), files);
}

TEST(AssetTable, EveryFileOfTheFolderReadsBackByteExact) {
  expect_table_mirrors(testing::fixture_asset_table(), TAMSU_FIXTURE_DIST);
  // The interface actually compiled into the program.
  expect_table_mirrors(ui::ui_asset_table(), TAMSU_UI_DIST);
}

TEST(AssetTable, EntriesAreSortedAndTyped) {
  const app::AssetTable& table = testing::fixture_asset_table();
  // Strictly less, so a path entered twice fails here as well as one out of order.
  for (std::size_t i = 1; i < table.entries.size(); ++i) {
    EXPECT_LT(table.entries[i - 1].path, table.entries[i].path);
  }
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  for (const Case& c :
       {Case{"/index.html", "text/html"}, Case{"/assets/index-Fx1.js", "text/javascript"},
        Case{"/assets/index-Fx1.css", "text/css"}, Case{"/fonts/face.woff2", "font/woff2"},
        Case{"/logo.png", "image/png"}, Case{"/empty.txt", "text/plain"}}) {
    const app::AssetEntry* entry = table.find(c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->mime, c.mime) << c.path;
  }
}

TEST(AssetServing, PathsTheTableLacksServeThePage) {
  const app::AssetTable& table = testing::fixture_asset_table();
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // Covers the four steps of resolve_asset: exact match, added .html, added /index.html, and the
  // main page for the rest. A missing file such as "/x.html" gets the page too, not an error.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/library", "/index.html"},
      {"/x.html", "/index.html"},
      {"/library/tamsu-1700000000", "/index.html"},
      {"/index.html", "/index.html"},
      {"/nested/page", "/nested/page.html"},
      {"/docs", "/docs/index.html"},
      {"/assets/index-Fx1.js", "/assets/index-Fx1.js"},
      {"/assets/../index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table, c.request, app::kProductionCsp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    if (c.served.ends_with(".html")) {
      EXPECT_EQ(served->mime, "text/html") << c.request;
    }
  }
  auto page = serve_asset(table, "/library", app::kProductionCsp);
  EXPECT_EQ(text_of(page->body), read_file(fs::path(TAMSU_FIXTURE_DIST) / "index.html"));
}

TEST(AssetServing, PagePolicyIsProductionPlusTheBootstrapHash) {
  const app::AssetTable& table = testing::fixture_asset_table();
  // The hash is recomputed here from the script the shell places in pages.
  const std::string bootstrap = read_file(TAMSU_BRIDGE_BOOTSTRAP);
  ASSERT_EQ(table.bootstrap_script, bootstrap);
  ASSERT_EQ(table.global_script_hash, sha256_hash_source(bootstrap));
  const std::string hash = sha256_hash_source(bootstrap);

  auto page = serve_asset(table, "/", app::kProductionCsp);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->csp);
  // Exact equality also pins that the production policy has no script-src of its own and is
  // already written with "; " between directives; otherwise the rewriting would change more than
  // the end.
  EXPECT_EQ(*page->csp, std::string(app::kProductionCsp) + "; script-src 'self' " + hash);
  // style-src keeps 'unsafe-inline': no hash is added there, which would
  // switch it off.
  EXPECT_NE(page->csp->find("style-src 'self' 'unsafe-inline';"), std::string::npos);

  auto script = serve_asset(table, "/assets/index-Fx1.js", app::kProductionCsp);
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->csp);
}

TEST(AssetServing, InlineScriptsOfAPageAddTheirHashes) {
  const app::AssetTable& table = testing::fixture_asset_table();
  auto page = serve_asset(table, "/nested/page.html", app::kProductionCsp);
  ASSERT_TRUE(page && page->csp);
  const std::string first = sha256_hash_source("window.inlineRan = true;");
  // The hash covers the text between the tags exactly, so the line breaks and the indentation
  // belong to it; a browser hashes the same bytes.
  const std::string second = sha256_hash_source("\n  window.secondRan = true;\n");
  EXPECT_EQ(*page->csp, std::string(app::kProductionCsp) + "; script-src 'self' " +
                            sha256_hash_source(table.bootstrap_script) + " " + first + " " +
                            second);
  EXPECT_TRUE(table.hashes_of_page("/index.html").empty());
}

TEST(AssetServing, PolicyRewriting) {
  struct Case {
    std::string_view policy;
    std::vector<std::string> sources;
    std::string_view expected;
  };
  // In turn: no sources leave the policy as it is; a missing script-src is appended with 'self';
  // an existing one is extended in place, keeping 'none', which browsers ignore beside other
  // sources; a source already there is not repeated; empty parts and stray blanks vanish when the
  // policy is rebuilt.
  const Case cases[] = {
      {"default-src 'self'", {}, "default-src 'self'"},
      {"default-src 'self'", {"'sha256-A'"}, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"script-src 'none'; img-src data:",
       {"'sha256-A'"},
       "script-src 'none' 'self' 'sha256-A'; img-src data:"},
      {"script-src 'self' 'sha256-A'",
       {"'sha256-A'", "'sha256-B'"},
       "script-src 'self' 'sha256-A' 'sha256-B'"},
      {" default-src 'self' ;; ",
       {"'sha256-A'"},
       "default-src 'self'; script-src 'self' 'sha256-A'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(policy_with_script_sources(c.policy, c.sources), c.expected) << c.policy;
}

TEST(AssetServing, DamagedStreamIsAnError) {
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  app::AssetEntry entry{"/broken.js", "text/javascript", garbage, 10};
  EXPECT_FALSE(decompress_asset(entry));
  // A stream that is fine but shorter or longer than the size recorded.
  app::AssetEntry real = *testing::fixture_asset_table().find("/index.html");
  // Works on a copy of the entry. For a true size n, recording n - 1 gives a buffer of n bytes, so
  // the stream decodes fully and only the size comparison refuses it; adding 2 then records n + 1,
  // which the n decoded bytes fall short of.
  real.size -= 1;
  EXPECT_FALSE(decompress_asset(real));
  real.size += 2;
  EXPECT_FALSE(decompress_asset(real));
}

// Runs the generator and answers its exit status: -1 when a signal ended it, 127 when it could not
// be executed. The child leaves by _exit, so the test program's exit handlers and buffered output
// do not run a second time in it.
int run_tool(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string tool = TAMSU_EMBED_TOOL;
    argv.push_back(tool.data());
    // execv wants writable char pointers, so the constant arguments are copied first; the copies
    // live until the child's image is replaced.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The tool's complaints are expected in some cases; keep the test log clean.
    std::freopen("/dev/null", "w", stderr);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedTool, OutputIsIdenticalOnTwoRuns) {
  tamsu::testing::TempDir out;
  // Two different folders, so an output path written into a file would also make the runs differ.
  for (const char* run : {"one", "two"}) {
    ASSERT_EQ(
        run_tool({"--dist", TAMSU_FIXTURE_DIST, "--bootstrap", TAMSU_BRIDGE_BOOTSTRAP, "--out-dir",
                  (out / run).string(), "--name", "table", "--function", "ns::table"}),
        0);
  }
  for (const char* file : {"table.bin", "table.S", "table.cpp", "table.hpp"}) {
    std::string first = read_file(out / "one" / file);
    // read_file gives an empty text for a missing file, so two missing files would compare equal
    // without this.
    EXPECT_FALSE(first.empty()) << file;
    EXPECT_EQ(first, read_file(out / "two" / file)) << file;
  }
  // Nothing of the machine or the run leaks into the output.
  std::string assembly = read_file(out / "one" / "table.S");
  EXPECT_EQ(assembly.find(out.path().string()), std::string::npos);
  EXPECT_NE(assembly.find(".incbin \"table.bin\""), std::string::npos);
}

TEST(EmbedTool, RefusesAFolderWithoutPage) {
  tamsu::testing::TempDir dist;
  std::ofstream(dist / "app.js") << "1;";
  tamsu::testing::TempDir out;
  EXPECT_EQ(run_tool({"--dist", dist.path().string(), "--bootstrap", TAMSU_BRIDGE_BOOTSTRAP,
                      "--out-dir", out.path().string(), "--name", "t", "--function", "t"}),
            1);
  // Missing options are refused with status 1 as well, which is distinct from the 127 of a tool
  // that was not executed.
  EXPECT_EQ(run_tool({"--dist", TAMSU_FIXTURE_DIST}), 1);
}

}  // namespace
}  // namespace tamsu::shell
