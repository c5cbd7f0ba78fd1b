// The phone simulator shares no code with the desktop it tests: its files
// include only its own headers, the standard and system headers, GnuTLS
// and libsodium; its link closure holds only itself, GnuTLS and libsodium;
// and the built tamsu-phone-sim loads no OpenSSL and carries no code of
// the desktop's libraries.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sim {
namespace {

namespace fs = std::filesystem;

// Every include of the file that is not the simulator's own, a system
// header, GnuTLS's or libsodium's.
std::vector<std::string> foreign_includes(const fs::path& file) {
  std::vector<std::string> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#include")) continue;
    const auto open = line.find_first_of("<\"");
    const auto close = line.find_first_of(">\"", open + 1);
    const std::string name = line.substr(open + 1, close - open - 1);
    const bool quoted = line[open] == '"';
    const bool own =
        quoted && name.starts_with("tamsu/phone_sim/") && name.find("..") == std::string::npos;
    const bool system = !quoted && !name.starts_with("tamsu/") && !name.starts_with("openssl/") &&
                        !name.starts_with("fmt/") && !name.starts_with("boost/");
    if (!own && !system) found.push_back(file.filename().string() + ": " + name);
  }
  return found;
}

TEST(PhoneSimLayout, ItsFilesIncludeNothingOfTheDesktop) {
  std::vector<std::string> foreign;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(TAMSU_PHONE_SIM_SOURCES)) {
    const auto name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cpp")) continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".hpp")) continue;
    ++files;
    for (auto& include : foreign_includes(entry.path())) foreign.push_back(std::move(include));
  }
  EXPECT_GE(files, 7);
  EXPECT_TRUE(foreign.empty()) << ::testing::PrintToString(foreign);

  // The rule itself, on the includes it must refuse.
  tamsu::testing::TempDir dir;
  const auto probe = dir.path() / "probe.hpp";
  std::ofstream(probe)
      << "#include <sodium.h>\n#include <gnutls/gnutls.h>\n#include <map>\n"
         "#include \"tamsu/phone_sim/http.hpp\"\n"
         "#include <openssl/ssl.h>\n#include \"tamsu/phone_sync/identity.hpp\"\n"
         "#include \"tamsu/common/sha256.hpp\"\n#include <tamsu/sealfile/ed25519.hpp>\n"
         "#include \"tamsu/phone_sim/../../phone_sync/server.hpp\"\n#include \"local.hpp\"\n";
  EXPECT_EQ(foreign_includes(probe),
            (std::vector<std::string>{
                "probe.hpp: openssl/ssl.h", "probe.hpp: tamsu/phone_sync/identity.hpp",
                "probe.hpp: tamsu/common/sha256.hpp", "probe.hpp: tamsu/sealfile/ed25519.hpp",
                "probe.hpp: tamsu/phone_sim/../../phone_sync/server.hpp", "probe.hpp: local.hpp"}));
}

TEST(PhoneSimLayout, ItLinksOnlyGnutlsAndLibsodium) {
  // "{top} {target}" per target of the closure, "{top} {target} {item}"
  // per link item it names.
  std::ifstream in(TAMSU_PHONE_SIM_LINKS);
  ASSERT_TRUE(in) << TAMSU_PHONE_SIM_LINKS;
  const std::set<std::string, std::less<>> allowed_targets = {"tamsu-phone-sim", "tamsu_phone_sim",
                                                              "tamsu_options", "PkgConfig::GNUTLS",
                                                              "PkgConfig::SIM_SODIUM"};
  std::set<std::string> seen;
  std::vector<std::string> foreign;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string top;
    std::string target;
    std::string item;
    fields >> top >> target >> item;
    if (item.starts_with("$<LINK_ONLY:") && item.ends_with(">")) {
      item = item.substr(12, item.size() - 13);
    }
    seen.insert(top + " " + target);
    if (!allowed_targets.contains(target)) foreign.push_back(line);
    if (item.empty() || allowed_targets.contains(item)) continue;
    // An imported target's own files: GnuTLS's and libsodium's libraries.
    const auto file = fs::path(item).filename().string();
    if (!(target.starts_with("PkgConfig::") &&
          (file.starts_with("libgnutls") || file.starts_with("libsodium")))) {
      foreign.push_back(line);
    }
  }
  EXPECT_TRUE(foreign.empty()) << ::testing::PrintToString(foreign);
  for (const char* wanted :
       {"tamsu_phone_sim PkgConfig::GNUTLS", "tamsu_phone_sim PkgConfig::SIM_SODIUM",
        "tamsu-phone-sim tamsu_phone_sim"}) {
    EXPECT_TRUE(seen.contains(wanted)) << wanted;
  }
}

// A tool's standard output, or "" when it did not run.
std::string tool_output(const std::string& program, std::vector<std::string> args) {
  common::ChildCommand command{.program = program, .args = std::move(args)};
  command.env = {{"LC_ALL", "C"}};
  const auto ran = common::run_child(command, std::chrono::seconds(60));
  return ran && ran->status.success() ? ran->stdout_bytes : std::string();
}

TEST(PhoneSimLayout, ItsProgramLoadsNoOpensslAndHoldsNoDesktopCode) {
  const std::string program = TAMSU_PHONE_SIM_PROGRAM;
  const auto needed = tool_output("readelf", {"-d", program});
  ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  EXPECT_NE(needed.find("libgnutls.so"), std::string::npos) << needed;
  EXPECT_NE(needed.find("libsodium.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libssl"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;

  const auto symbols = tool_output("nm", {"-C", program});
  ASSERT_NE(symbols.find("tamsu::phone_sim::"), std::string::npos);
  std::vector<std::string> foreign;
  std::istringstream lines(symbols);
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view library : {"tamsu::phone_sync::", "tamsu::sealfile::", "tamsu::common::",
                                     "tamsu::records::", " SSL_", " EVP_", " OPENSSL_"}) {
      if (line.find(library) != std::string::npos) foreign.push_back(line);
    }
  }
  EXPECT_TRUE(foreign.empty()) << ::testing::PrintToString(foreign);
}

}  // namespace
}  // namespace tamsu::phone_sim
