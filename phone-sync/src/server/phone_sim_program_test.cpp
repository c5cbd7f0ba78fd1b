// tamsu-phone-sim against the listener: a phone paired from what the
// program shows of its state folder, then its hellos, uploads and faults,
// each answer's status and signature check as it prints them.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "listener_fixture.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/capture.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace listener_test;

std::string run_phone_sim(const std::vector<std::string>& args) {
  common::ChildCommand command{.program = TAMSU_PHONE_SIM_PROGRAM, .args = args};
  const auto ran = common::run_child(command, std::chrono::seconds(60));
  if (!ran) return "(did not run)";
  return ran->stdout_bytes + ran->stderr_bytes +
         (ran->status.success() ? "" : "(exit status not 0)");
}

TEST_F(SyncListener, ThePhoneSimProgramPairsSignsAndChecksAnswers) {
  log::Capture capture;
  tamsu::testing::TempDir folder;
  const std::string state_dir = (folder.path() / "phone").string();
  // The phone's values as the program shows them, paired as pairing would.
  std::istringstream shown(run_phone_sim({"show", "--state", state_dir}));
  std::map<std::string, std::string> values;
  for (std::string name, value; shown >> name >> value;) values[name] = value;
  ASSERT_EQ(values["device_id"].size(), 32u);
  auto desktop = *identity;
  records::PairedPhone paired;
  paired.device_id = values["device_id"];
  paired.name = "Hand";
  paired.platform = "android";
  paired.ed25519_pub_b64 = values["ed25519_pub_b64"];
  paired.tls_cert_der_b64 = values["tls_cert_der_b64"];
  desktop.paired.push_back(paired);
  identity = std::make_shared<const records::SyncIdentity>(desktop);
  const auto desktop_key = common::base64_encode(
      std::span<const std::uint8_t>(identity_signing_key(*identity).value().public_key));
  const auto other_key = common::base64_encode(std::span<const std::uint8_t>(
      identity_signing_key(*create_sync_identity()).value().public_key));
  const auto chunk = (folder.path() / "chunk-0.opus").string();
  std::ofstream(chunk) << "chunk bytes";

  const std::vector<std::string> at = {"--port", std::to_string(port), "--state", state_dir};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), at.begin(), at.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {with({"hello"}, {"--desktop-key", desktop_key}),
       {"TLS1.3\nstatus 200\n", "content-type: application/json\n", "signature: verifies\n",
        R"("v":5)"}},
      {with({"hello"}, {"--tls1.2", "--desktop-key", desktop_key}),
       {"TLS1.2\nstatus 200\n", "signature: verifies\n"}},
      {with({"hello"}, {"--desktop-key", other_key}),
       {"status 200\n", "signature: does not verify\n"}},
      {with({"hello"}, {"--v", "4", "--desktop-key", desktop_key}),
       {"status 426\n", "signature: verifies\n", R"({"v":5})"}},
      {with({"hello"}, {"--no-certificate", "--desktop-key", desktop_key}),
       {"status 401\n", "signature: none\n"}},
      {with({"put", chunk}, {"--session", "tamsu-5", "--desktop-key", desktop_key}),
       {"status 200\n", "signature: verifies\n"}},
      {with({"hello"}, {"--chunked"}), {"status 413\n", "signature: not checked"}},
      {with({"hello"}, {"--stall", "600", "--desktop-key", desktop_key}),
       {"status 408\n", "signature: none\n"}},
      {with({"hello"}, {"--count", "20"}), {"TLS1.3, 20 round trips: median "}},
      {with({"hello"}, {"--cut"}), {"cut after "}},
      {with({"hello"}, {"--plain"}), {"plain HTTP: no HTTP answer\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto out = run_phone_sim(c.args);
    for (const auto& wanted : c.shown) EXPECT_NE(out.find(wanted), std::string::npos) << out;
  }
  EXPECT_EQ(capture.count_containing(R"(sync: PUT "tamsu-5"/"chunk-0.opus" from )"), 1);
  for (int i = 0; i < 200 && capture.count_containing("sync: TLS handshake refused: ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture.count_containing("sync: TLS handshake refused: "), 1);
  EXPECT_EQ(run_phone_sim({"hello", "--state", state_dir}).find("usage: "), 0u);
}

}  // namespace
}  // namespace tamsu::phone_sync
