/*
 * Lets a WebDriver session drive the application's existing main window through WebKitGTK's
 * automation signals. attach allows automation on the context and waits for a session; when one
 * starts, on_started tells it the program's name and version and connects the handler that answers
 * a request for a web view with the main window's. The hook's own pointer travels as signal data
 * through both handlers.
 */
#include "tamsu/shell/automation.hpp"

#include <webkit2/webkit2.h>

#include "tamsu/app/app_context.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::shell {
namespace {

constexpr std::string_view kTarget = "shell";

class WebDriverAutomation final : public AutomationHook {
 public:
  void attach(void* web_context, std::function<void*()> main_view) override {
    // Stored before the signal is connected, since a session's request for a view is answered
    // through it.
    main_view_ = std::move(main_view);
    auto* context = static_cast<WebKitWebContext*>(web_context);
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The signal holds a plain pointer to this hook and is not disconnected here, so the hook must
    // outlive the context's signals.
    g_signal_connect_data(context, "automation-started",
                          reinterpret_cast<GCallback>(&WebDriverAutomation::on_started), this,
                          nullptr, GConnectFlags{});
  }

 private:
  // A session drives the main window; it never makes a web view of its own.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    void* view = static_cast<WebDriverAutomation*>(data)->main_view_();
    return static_cast<WebKitWebView*>(view);
  }

  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app::kProductName.data());
    auto version = app::parse_semver(common::program_version()).value_or(app::SemVer{});
    webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                        static_cast<guint64>(version.minor),
                                        static_cast<guint64>(version.patch));
    webkit_automation_session_set_application_info(session, info);
    // The session holds its own reference; this drops the one from webkit_application_info_new.
    webkit_application_info_unref(info);
    g_signal_connect_data(session, "create-web-view",
                          reinterpret_cast<GCallback>(&WebDriverAutomation::on_create_web_view),
                          data, nullptr, GConnectFlags{});
    TAMSU_INFO(kTarget, "automation session started");
  }

  std::function<void*()> main_view_;
};

}  // namespace

std::shared_ptr<AutomationHook> webdriver_automation() {
  return std::make_shared<WebDriverAutomation>();
}

}  // namespace tamsu::shell
