/*
 * Checks how a profile folder is chosen from a set of environment values, with a temporary
 * directory standing in for the user's home. Most tests fill in a UserEnvironment, resolve it,
 * then look at the folder, the source and any fallback error that come back. The order under test
 * is environment variable, then bootstrap.json, then platform default. The later tests cover
 * reading and writing bootstrap.json, tilde expansion and the machine names that go into file
 * names.
 */
#include "tamsu/profile/profile_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

struct ProfileDirFixture {
  tamsu::testing::TempDir root;
  UserEnvironment env;
  // Only the path is set here; the home folder does not exist on disk until a test or the resolver
  // makes it.
  ProfileDirFixture() { env.home = (root.path() / "home").string(); }
  fs::path home() const { return root.path() / "home"; }
  fs::path bootstrap_file() const { return home() / ".config/tamsu/bootstrap.json"; }
  fs::path default_profile() const { return home() / ".local/share/tamsu"; }
  // ASSERT_TRUE returns from this helper only, so a failed write marks the test as failed but the
  // caller runs on.
  void write_bootstrap_text(std::string_view text) const {
    fs::create_directories(bootstrap_file().parent_path());
    ASSERT_TRUE(syncsafe::write_atomic(bootstrap_file(), syncsafe::as_bytes(text)));
  }
};

// Gives 0 when the path cannot be read, so a missing folder fails a comparison with 0700 or 0600.
mode_t profile_mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ProfileDir, EnvironmentVariableWinsAndIsTildeExpanded) {
  ProfileDirFixture f;
  // The bootstrap names a different folder, so a wrong order of precedence would show up in `dir`.
  f.write_bootstrap_text(R"({"schema_version": 1, "profile_dir": "/elsewhere"})");
  f.env.tamsu_profile_dir = "~/p";
  auto resolved = resolve_profile_dir(f.env);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->dir, f.home() / "p");
  EXPECT_EQ(resolved->source, ProfileSource::Environment);
  // Resolving also creates the folder, with `sessions` inside it.
  EXPECT_TRUE(fs::is_directory(f.home() / "p/sessions"));
  EXPECT_EQ(profile_mode_of(f.home() / "p"), 0700u);

  // Empty behaves as unset: bootstrap.json decides.
  f.env.tamsu_profile_dir = "";
  // A higher schema version and an unknown field do not stop the file from being used.
  f.write_bootstrap_text(R"({"schema_version": 7, "profile_dir": "~/chosen", "extra": true})");
  resolved = resolve_profile_dir(f.env);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->dir, f.home() / "chosen");
  EXPECT_EQ(resolved->source, ProfileSource::Bootstrap);
  EXPECT_FALSE(resolved->fallback_error);
}

TEST(ProfileDir, NothingChosenGivesThePlatformDefaultQuietly) {
  ProfileDirFixture f;
  auto resolved = resolve_profile_dir(f.env);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->dir, f.default_profile());
  EXPECT_EQ(resolved->source, ProfileSource::PlatformDefault);
  EXPECT_FALSE(resolved->fallback_error);
  EXPECT_TRUE(fs::is_directory(f.default_profile() / "sessions"));
  EXPECT_EQ(profile_mode_of(f.default_profile()), 0700u);

  // XDG folders count only when absolute.
  f.env.xdg_data_home = "relative/data";
  EXPECT_EQ(resolve_profile_dir(f.env)->dir, f.default_profile());
  f.env.xdg_data_home = (f.root.path() / "data").string();
  EXPECT_EQ(resolve_profile_dir(f.env)->dir, f.root.path() / "data/tamsu");
}

TEST(ProfileDir, AFailingChoiceFallsBackLoudly) {
  ProfileDirFixture f;
  // A regular file where the chosen folder would have to be created.
  ASSERT_TRUE(syncsafe::write_atomic(f.root.path() / "file", syncsafe::as_bytes("x")));
  // The parent is a regular file, so creating the folder fails with "Not a directory".
  f.env.tamsu_profile_dir = (f.root.path() / "file/profile").string();
  auto resolved = resolve_profile_dir(f.env);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->dir, f.default_profile());
  ASSERT_TRUE(resolved->fallback_error);
  EXPECT_TRUE(resolved->fallback_error->starts_with(
      "TAMSU_PROFILE_DIR " + (f.root.path() / "file/profile").string() + ": Not a directory"))
      << *resolved->fallback_error;

  // While the variable is set it is tried first, and the broken bootstrap would not be the
  // reported cause.
  f.env.tamsu_profile_dir.reset();
  f.write_bootstrap_text(R"({"schema_version": 1})");
  resolved = resolve_profile_dir(f.env);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->dir, f.default_profile());
  // The object ends without the field, and column 21 is its closing brace.
  EXPECT_EQ(resolved->fallback_error,
            "bootstrap.json: missing field `profile_dir` at line 1 column 21");

  // Capture starts after both resolutions, so the single record expected below comes from the
  // report call.
  log::Capture capture;
  report_profile_resolution(*resolved);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Error);
  EXPECT_EQ(capture.records()[0].message,
            "profile: the chosen profile folder is unusable (bootstrap.json: missing field "
            "`profile_dir` at line 1 "
            "column 21); using the default folder instead");
}

TEST(ProfileDir, NeverFallsBackToTheTemporaryFolder) {
  ProfileDirFixture f;
  // With neither home known there is no base for a default, and resolving must return an error.
  f.env.home.reset();
  f.env.account_home.reset();
  auto resolved = resolve_profile_dir(f.env);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(),
            "resolve platform default: could not determine platform-default profile directory");
  auto config = app_config_dir(f.env);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "could not determine config directory");

  // The user database's home folder stands in for HOME.
  f.env.account_home = (f.root.path() / "account").string();
  EXPECT_EQ(resolve_profile_dir(f.env)->dir, f.root.path() / "account/.local/share/tamsu");
}

TEST(ProfileDir, BootstrapRoundTrip) {
  ProfileDirFixture f;
  // A missing file is a success holding no value, not an error.
  EXPECT_EQ(*read_bootstrap(f.env), std::nullopt);
  ASSERT_TRUE(write_bootstrap(f.env, "~/Meetings profile"));
  // The tilde is stored and read back as written; expansion happens when the folder is resolved.
  EXPECT_EQ(*read_bootstrap(f.env), "~/Meetings profile");
  auto bytes = syncsafe::read_to_string_retrying(f.bootstrap_file());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"schema_version\": 1,\n  \"profile_dir\": \"~/Meetings profile\"\n}");
  EXPECT_EQ(profile_mode_of(f.bootstrap_file()), 0600u);

  // The object itself is valid and ends at column 42; after a space, the stray text starts at
  // column 44.
  f.write_bootstrap_text(R"({"schema_version": 1, "profile_dir": "/p"} trailing)");
  auto bad = read_bootstrap(f.env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "trailing characters at line 1 column 44");
}

TEST(ProfileDir, ExpandTilde) {
  UserEnvironment env;
  env.home = "/home/ann";
  EXPECT_EQ(expand_tilde("~", env), fs::path("/home/ann"));
  EXPECT_EQ(expand_tilde("~/p/q", env), fs::path("/home/ann/p/q"));
  // Only a lone `~` or a leading `~/` is expanded; a tilde followed by a name, or later in the
  // path, stays.
  EXPECT_EQ(expand_tilde("~ann/p", env), fs::path("~ann/p"));
  EXPECT_EQ(expand_tilde("/abs/~/x", env), fs::path("/abs/~/x"));
  env.home.reset();
  EXPECT_EQ(expand_tilde("~/p", env), fs::path("~/p"));
}

TEST(ProfileDir, MachineNamesAndSlugs) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
    std::string slug;
  };
  // The slug replaces whole characters, not bytes: the two-byte `ü` becomes one underscore, while
  // the hyphen is kept. Invalid UTF-8, an empty name and no name all give the same fallback.
  const Case cases[] = {
      {"office pc's", "office pc's", "office_pc_s"},
      {"Büro-2", "Büro-2", "B_ro-2"},
      {"laptop.local", "laptop.local", "laptop_local"},
      {std::string("bad\xFF"), "unknown-machine", "unknown-machine"},
      {"", "unknown-machine", "unknown-machine"},
      {std::nullopt, "unknown-machine", "unknown-machine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(machine_name(c.host), c.name);
    EXPECT_EQ(machine_name_slug(c.host), c.slug);
  }

  AppState::Options options;
  options.profile_dir = "/profile";
  // An empty host name must still give usable per-machine file names.
  options.host_name = "";
  AppState state(options);
  EXPECT_EQ(state.machine_settings_path(), fs::path("/profile/settings.unknown-machine.json"));
  EXPECT_EQ(state.download_queue_path(), fs::path("/profile/downloads.unknown-machine.json"));
}

}  // namespace
}  // namespace tamsu::profile
