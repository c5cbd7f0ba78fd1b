// The voice models and the search model downloaded by clicks in the real
// program, under Xvfb and driven by WebKitWebDriver: each screen that needs
// one offers it, a file whose one byte differs or whose size is another
// fails and installs nothing, and the retried download ends ready without
// a restart.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::file_bytes;
using testing::js_string;
using testing::page_invoke;
using testing::text_present;

using testing::kStep;
constexpr std::chrono::seconds kDownload{60};

std::string bytes_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string digest(const std::string& bytes) { return common::hex_encode(common::sha256(bytes)); }

struct ServedFile {
  std::string name;    // as installed
  std::string source;  // below the hub's base
  std::string body;
};

class ModelsWindows : public testing::OwnDesktopTest {
 protected:
  ModelsWindows() : OwnDesktopTest("models-windows") {}

  // Serves the set's files, writes the test catalogue and starts the
  // program on it.
  void start(const std::vector<std::pair<std::string, std::vector<ServedFile>>>& sets,
             int retry_delay_ms = 200) {
    std::string rows;
    for (const auto& [id, files] : sets) {
      std::string listed;
      for (const auto& file : files) {
        hub_.serve("/hub/" + file.source, http::testing::Script{.body = file.body});
        listed += fmt::format(R"({}{{"name":{},"source":{},"sha256":"{}","size_bytes":{}}})",
                              listed.empty() ? "" : ",", js_string(file.name),
                              js_string(file.source), digest(file.body), file.body.size());
      }
      const std::string folder = id == "voice-models" ? "voiceprints" : "embeddings";
      rows += fmt::format(
          R"({}{{"id":"{}","display_name":"{}","kind":"set","install_folder":"{}","files":[{}]}})",
          rows.empty() ? "" : ",", id, id, folder, listed);
    }
    const fs::path catalogue = home_.path() / "catalogue.json";
    std::ofstream(catalogue) << fmt::format(
        R"({{"ca_file":{},"hub_base_url":{},"retry_delay_ms":{},"models":[{}]}})",
        js_string(hub_.ca_file().string()), js_string(hub_.url("/hub")), retry_delay_ms, rows);
    start_program(TAMSU_AUTOMATION_PROGRAM, {{"TAMSU_TEST_MODEL_CATALOGUE", catalogue.string()}});
    if (HasFatalFailure()) return;
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep);
    if (HasFatalFailure()) return;
    testing::settle(*driver_);
    shot("frame");
  }

  void open_section(const std::string& name) {
    testing::open_settings_section(*driver_, name, kStep);
  }

  // Questions go to the fake provider.
  void use_provider(const providers_http::testing::FakeProviderServer& fake) {
    ASSERT_EQ(page_invoke(*driver_, "set_provider",
                          fmt::format(R"({{"provider":"openai","config":{{"api_key":"sk-test",)"
                                      R"("model":"gpt","base_url":"{}"}}}})",
                                      fake.base_url())),
              "null");
    ASSERT_EQ(page_invoke(*driver_, "set_ai_provider", R"({"provider":"openai"})"), "null");
  }

  // Search asked a question without the search model, until it offers it.
  void ask_until_offered(const std::string& shot) {
    click_css(*driver_, ".rail [data-nav=\"search\"]");
    const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
    reach(css_present(box), shot);
    click_css(*driver_, box);
    testing::append_text(*driver_, box, "When does the release ship?");
    ASSERT_TRUE(driver_->wait_until(button_present("Ask"), kStep));
    click_button(*driver_, "Ask");
    reach(button_present("Download search model (123 MB)"), shot + "-offered", kDownload);
  }

  http::testing::TestServer hub_;
};

// Settings → Voiceprints: the offer, a changed byte that fails and leaves
// no folder, a file of another size that fails and says so, the retry
// served the right file, and the section ready.
TEST_F(ModelsWindows, VoiceModelsDownloadFromVoiceprintsAndAChangedByteInstallsNothing) {
  // The segmentation model is the model hub's own where the test-model
  // cache holds it (the hub serves no speaker embedding here: generated
  // bytes stand in for it).
  const fs::path real = tamsu::testing::test_models_dir() / "voice" / "segmentation-3.0.onnx";
  std::error_code ec;
  const std::vector<ServedFile> voice = {
      {"segmentation-3.0.onnx", "seg/resolve/0123456789012345678901234567890123456789/model.onnx",
       !tamsu::testing::test_models_dir().empty() && fs::is_regular_file(real, ec)
           ? file_bytes(real)
           : bytes_of(1500 * 1000, 1)},
      {"model.onnx", "emb/resolve/9876543210987654321098765432109876543210/voxceleb.onnx",
       bytes_of(2500 * 1000, 2)}};
  start({{"voice-models", voice}});
  if (HasFatalFailure()) return;
  // The Voiceprints section is shown in Nerd Mode.
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(*driver_));
  std::string changed = voice[1].body;
  changed[1000] = static_cast<char>(changed[1000] ^ 0x20);
  hub_.serve("/hub/" + voice[1].source, http::testing::Script{.body = changed});

  open_section("Voiceprints");
  if (HasFatalFailure()) return;
  reach(button_present("Download voice models (32 MB)"), "voice-offered");
  click_button(*driver_, "Download voice models (32 MB)");
  reach(css_present("[data-testid=\"model-download-failed\"]"), "voice-failed", kDownload);
  EXPECT_TRUE(driver_->wait_until(text_present("did not match the checksum"), kStep));
  const fs::path installed = profile_.path() / "models" / "voiceprints";
  EXPECT_FALSE(fs::exists(installed));

  // A server whose file has changed size since the pin (a shorter one
  // here): asked for once, since no attempt can bring the pinned file, the
  // failure says so, in the 800×600 window too, and nothing is installed
  // either.
  testing::make_window_small(*driver_);
  if (HasFatalFailure()) return;
  hub_.serve("/hub/" + voice[1].source,
             http::testing::Script{.body = voice[1].body.substr(0, voice[1].body.size() / 2)});
  const std::size_t asked = hub_.requests_for("/hub/" + voice[1].source).size();
  click_button(*driver_, "Retry download");
  const std::string failure =
      "document.querySelector('[data-testid=\"model-download-failed\"]')?.textContent";
  const std::string resized =
      "The download server sent a file of another size than Tamsu "
      "expects. Tamsu discarded it. Try again on a different network.";
  reach("return " + failure + " === " + js_string(resized), "voice-other-size", kDownload);
  EXPECT_EQ(hub_.requests_for("/hub/" + voice[1].source).size(), asked + 1);
  EXPECT_FALSE(fs::exists(installed));

  hub_.serve("/hub/" + voice[1].source, http::testing::Script{.body = voice[1].body});
  click_button(*driver_, "Retry download");
  reach(text_present("The on-device voice model is ready."), "voice-ready", kDownload);
  EXPECT_FALSE(driver_->wait_until(button_present("Download voice models (32 MB)"),
                                   std::chrono::seconds(1)));
  for (const auto& file : voice) {
    EXPECT_TRUE(file_bytes(installed / file.name) == file.body) << file.name;
  }
}

// One download's life on Settings → Voiceprints: its share shown while a
// file is on its way, still shown (not the offer again) once the window's
// page is loaded afresh, cancelled by its button; a server that stops
// mid-file every time fails with the user's sentence, which with the
// status area leads to where the models are offered, and Retry served the
// whole file ends ready.
TEST_F(ModelsWindows, AVoiceModelDownloadShowsItsProgressAcrossAReloadAndEndsClearly) {
  const std::vector<ServedFile> voice = {
      {"segmentation-3.0.onnx", "seg/resolve/0123456789012345678901234567890123456789/model.onnx",
       bytes_of(1500 * 1000, 5)},
      {"model.onnx", "emb/resolve/9876543210987654321098765432109876543210/voxceleb.onnx",
       bytes_of(2500 * 1000, 6)}};
  start({{"voice-models", voice}});
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(*driver_));
  // The first file stops coming after 600 kB and the connection stays open.
  hub_.serve("/hub/" + voice[0].source,
             http::testing::Script{.body = voice[0].body, .stall_after = 600 * 1000});
  const std::string offer = "Download voice models (32 MB)";
  const std::string share =
      "return /^Downloading — [0-9]+%$/.test(document.querySelector("
      "'[data-testid=\"model-download-progress\"]')?.textContent ?? '')";

  open_section("Voiceprints");
  if (HasFatalFailure()) return;
  reach(button_present(offer), "progress-offered");
  click_button(*driver_, offer);
  reach(share, "progress-share", kDownload);

  // The page loaded afresh, as a window opened again: the download is
  // still under way and says so.
  ASSERT_TRUE(driver_->execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver_->wait_until(
      "return !window.beforeReload && " + css_present(".rail").substr(7), kStep));
  open_section("Voiceprints");
  if (HasFatalFailure()) return;
  reach(share, "progress-after-reload");
  EXPECT_FALSE(driver_->wait_until(button_present(offer), std::chrono::milliseconds(0)));

  // Cancelled: the offer comes back and nothing is installed.
  click_button(*driver_, "Cancel");
  reach(button_present(offer), "progress-cancelled");
  const fs::path installed = profile_.path() / "models" / "voiceprints";
  EXPECT_FALSE(fs::exists(installed / voice[0].name));

  // A server that breaks every connection off halfway through the file.
  hub_.serve("/hub/" + voice[0].source,
             http::testing::Script{.body = voice[0].body, .cut_at = 700 * 1000, .cut_times = 50});
  click_button(*driver_, offer);
  reach(css_present("[data-testid=\"model-download-failed\"]"), "progress-failed", kDownload);
  EXPECT_TRUE(driver_->wait_until(button_present("Retry download"), std::chrono::milliseconds(0)));
  // The failure's message and the status area lead to where voice models
  // are offered, not to Providers, which has none.
  EXPECT_TRUE(driver_->wait_until(text_present("Retry it here or on a meeting’s Participants tab."),
                                  kStep));
  click_css(*driver_, ".jobs__item[data-job=\"download-voice\"]");
  reach(css_present(".rail [data-nav=\"library\"].active"), "progress-failed-opened");
  open_section("Voiceprints");
  if (HasFatalFailure()) return;

  // The section shows the download once it has asked for the voice
  // models' state, which a loaded machine answers late.
  hub_.serve("/hub/" + voice[0].source, http::testing::Script{.body = voice[0].body});
  ASSERT_TRUE(driver_->wait_until(button_present("Retry download"), kStep));
  click_button(*driver_, "Retry download");
  reach(text_present("The on-device voice model is ready."), "progress-ready", kDownload);
  for (const auto& file : voice) {
    EXPECT_TRUE(file_bytes(installed / file.name) == file.body) << file.name;
  }
}

// Search: a question without the search model offers its download, and
// once it is in the question is asked again without the missing model.
TEST_F(ModelsWindows, SearchOffersTheSearchModelWhenAQuestionNeedsIt) {
  const std::vector<ServedFile> search = {
      {"model.onnx", "granite/resolve/1111111111111111111111111111111111111111/onnx/model.onnx",
       bytes_of(3000 * 1000, 3)},
      {"tokenizer.json", "granite/resolve/1111111111111111111111111111111111111111/tokenizer.json",
       bytes_of(200 * 1000, 4)}};
  providers_http::testing::FakeProviderServer fake;
  start({{"search-model", search}});
  if (HasFatalFailure()) return;
  use_provider(fake);
  if (HasFatalFailure()) return;
  const std::string created =
      page_invoke(*driver_, "create_note_session", R"({"req":{"title":"Plan","notes_md":""}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;

  ask_until_offered("search");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(driver_->wait_until(text_present("The search model isn't installed yet"), kStep));
  click_button(*driver_, "Download search model (123 MB)");
  // Installed, the offer goes and the question is asked again: what it
  // meets now is the model itself (these bytes are no model), never the
  // missing folder.
  reach(
      "return !document.querySelector('[data-download=\"search-model\"]') && "
      "!document.body.textContent.includes(\"The search model isn't installed yet\")",
      "search-installed", kDownload);
  for (const auto& file : search) {
    EXPECT_TRUE(file_bytes(profile_.path() / "models" / "embeddings" / file.name) == file.body)
        << file.name;
  }
}

// The search model's download with a real model's files (the test-model
// cache's build of the program's own model in bytes, under its published
// name, or else its MiniLM; installed under the names the program reads):
// one changed byte fails and installs nothing, the retry shows its
// progress while a cut connection waits to resume, and the question it was
// offered for is answered with its meeting as the first source.
TEST_F(ModelsWindows, RealSearchModelFilesDownloadAndAnswerAQuestionWithItsSource) {
  const fs::path cache = tamsu::testing::test_models_dir();
  std::error_code ec;
  const auto has_model = [&](const fs::path& dir) {
    return !cache.empty() && fs::is_regular_file(dir / "model.onnx", ec) &&
           fs::is_regular_file(dir / "tokenizer.json", ec);
  };
  const bool granite = has_model(cache / "search" / "granite");
  const fs::path real = cache / "search" / (granite ? "granite" : "minilm");
  if (!has_model(real)) {
    GTEST_SKIP() << "no real search model (run models/testing/fetch_test_models.py and set "
                    "TAMSU_TEST_MODELS_DIR)";
  }
  const std::string at = granite ? "granite/resolve/d0638e6c9b1f30388df3fd3187951b547c422883/"
                                 : "minilm/resolve/751bff37182d3f1213fa05d7196b954e230abad9/";
  const std::vector<ServedFile> search = {
      {"model.onnx", at + (granite ? "onnx/model_quint8_avx2.onnx" : "onnx/model.onnx"),
       file_bytes(real / "model.onnx")},
      {"tokenizer.json", at + "tokenizer.json", file_bytes(real / "tokenizer.json")}};
  providers_http::testing::FakeProviderServer fake;
  start({{"search-model", search}}, 3000);
  if (HasFatalFailure()) return;
  use_provider(fake);
  if (HasFatalFailure()) return;
  for (const char* request :
       {R"({"req":{"title":"Release plan","notes_md":"We agreed that the release ships on )"
        R"(Friday, once the security review of the payment service is done."}})",
        R"({"req":{"title":"Hiring","notes_md":"Two engineers join the support team in )"
        R"(March; the interviews are booked."}})"}) {
    const std::string created = page_invoke(*driver_, "create_note_session", request);
    ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  }
  std::string changed = search[0].body;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
  hub_.serve("/hub/" + search[0].source, http::testing::Script{.body = changed});

  ask_until_offered("real-search");
  if (HasFatalFailure()) return;
  click_button(*driver_, "Download search model (123 MB)");
  reach(css_present("[data-testid=\"model-download-failed\"]"), "real-search-failed", kDownload);
  EXPECT_TRUE(driver_->wait_until(text_present("did not match the checksum"), kStep));
  const fs::path installed = profile_.path() / "models" / "embeddings";
  EXPECT_FALSE(fs::exists(installed / "model.onnx"));
  EXPECT_FALSE(fs::exists(installed / "tokenizer.json"));

  // The right bytes, cut halfway once: the download waits to resume.
  hub_.serve("/hub/" + search[0].source,
             http::testing::Script{.body = search[0].body, .cut_at = search[0].body.size() / 2});
  click_button(*driver_, "Retry download");
  reach(css_present("[data-testid=\"model-download-progress\"]"), "real-search-progress",
        kDownload);
  // The real model ranks the meeting the question is about first.
  reach(
      "const card = document.querySelector('[data-card=\"answer\"]');"
      "const first = card && card.querySelector('li');"
      "return !!first && card.textContent.includes('Sources') && "
      "first.textContent.includes('Release plan')",
      "real-search-answered", kDownload);
  for (const auto& file : search) {
    EXPECT_TRUE(file_bytes(installed / file.name) == file.body) << file.name;
  }
}

}  // namespace
}  // namespace tamsu::shell
