/*
 * Shows the application's pages in WebKitGTK windows and carries out, on the one thread that runs
 * GTK, what other threads ask for. Impl::post queues work for an idle source to run, and Impl::ask
 * adds a bounded wait for the result; GTK's signal handlers run on that same thread. A page loads
 * through on_app_scheme, while its calls enter at on_bridge_scheme, pass through the BridgeRouter
 * and are answered by posted work. GtkShell::create comes first, on the thread that will call run,
 * and calls are refused until attach has published the router.
 */
#include "tamsu/shell/gtk_shell.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_filter.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/shell/assets.hpp"
#include "tamsu/shell/bridge.hpp"
#include "tamsu/shell/reload_pacing.hpp"
#include "tamsu/shell/tray.hpp"
#include "tamsu/shell/x11_hotkey.hpp"

namespace tamsu::shell {
namespace {

constexpr std::string_view kTarget = "shell";
constexpr std::string_view kViewTarget = "shell::webview";
// A call's arguments are JSON text; nothing the interface sends comes near
// this, and a page cannot make the shell hold more.
constexpr std::size_t kMaxCallBody = 64u * 1024 * 1024;
constexpr std::string_view kCallTooLargeText = "the call's body is larger than 64 MiB";
constexpr std::string_view kBridgeNotReadyText = "the core is not ready for calls yet";

// GTK's cast macros are C casts; these say the same without them.
template <typename T>
T* gtk_cast(void* object) {
  // No run-time type check takes place, so the caller must already know what the object is.
  return reinterpret_cast<T*>(object);
}

template <typename F>
GCallback callback(F* function) {
  // The signature is erased here and the compiler can no longer check it: the function's
  // parameters and return type must match what the signal passes and expects.
  return reinterpret_cast<GCallback>(function);
}

gulong connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  // The nullptr means that nothing frees `data` along with the handler, so `data` must outlive the
  // connection or be disconnected first.
  return g_signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags{});
}

// The scheme of an address, for log lines (full addresses stay out).
std::string_view scheme_of(std::string_view uri) {
  // The result is a view into `uri` and must not outlive it. "mailto:someone" gives "mailto", and
  // a text without a colon gives "?".
  std::size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view("?") : uri.substr(0, colon);
}

// The name is not copied, so it must stay valid until finish_request has appended it; the callers
// here pass literals.
struct Header {
  const char* name;
  std::string value;
};

// Answers a request from memory and ends it. g_bytes_new copies the body, so the caller's text may
// go away on return even if WebKit reads the stream later. The unrefs at the end drop only this
// function's own references.
void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type,
                    std::string_view body, const std::vector<Header>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (content_type != nullptr) webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers set below replace the response's own, its type among them:
  // a page reads a raw answer by its type.
  if (content_type != nullptr)
    soup_message_headers_append(soup_headers, "Content-Type", content_type);
  for (const Header& header : headers)
    soup_message_headers_append(soup_headers, header.name, header.value.c_str());
  // The response takes ownership of soup_headers, which is why nothing below frees them.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Ends the request as a load error, with no status or headers for the page to read. WebKit does
// not take the GError over, so it is freed here.
void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(g_io_error_quark(), G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The whole body, or nothing when it is larger than kMaxCallBody.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  // A request without a body counts as an empty one, not as a failure.
  if (stream == nullptr) return body;
  char chunk[16384];
  bool ok = true;
  for (;;) {
    gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    // A read error discards what came before it, so a body that was cut off is not taken for a
    // whole one.
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    body.append(chunk, static_cast<std::size_t>(got));
    // Checked after each chunk, so an endless stream is given up soon after the limit. A body of
    // exactly 67,108,864 bytes still passes; one byte more does not.
    if (body.size() > kMaxCallBody) {
      ok = false;
      break;
    }
  }
  g_object_unref(stream);
  if (!ok) return std::nullopt;
  return body;
}

// Dark when the preference is set or when the theme's name contains "dark" in any letter case:
// with the preference off, "Adwaita-dark" still counts as dark. Without a theme name the
// preference alone decides.
bool system_theme_is_dark(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  // g_object_get hands out a copy of the name, which is why it is freed below.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  bool dark = prefer_dark != FALSE;
  if (theme_name != nullptr) {
    std::string name(theme_name);
    for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
    if (name.find("dark") != std::string::npos) dark = true;
    g_free(theme_name);
  }
  return dark;
}

}  // namespace

// One top-level window with its web view. Impl::windows holds each behind a unique_ptr, so its
// address stays the same while the map changes; signal handlers and the reload timer rely on that,
// as they keep the raw pointer.
struct Window {
  app::WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkShell::Impl* impl = nullptr;
  // From the window system's state events.
  bool iconified = false;
  // Asked on a close request; true keeps the window.
  std::function<bool()> on_close;
  // Reloads of the page after its web process ended, and the timer of one
  // that waits.
  ReloadPacing reload_pacing;
  // Zero when no reload is waiting. on_reload_due clears it as it fires, and ~Impl removes a
  // source that is still pending, because the timer holds a raw Window pointer.
  guint reload_source = 0;
};

// The state is split by thread. The widgets, `windows`, `choosers` and the tray belong to the main
// thread and have no lock. `mutex` guards the labels, the focus record and the work queue, so
// other threads can ask about windows without waiting for the main one. The hot-key and the
// listeners have locks of their own.
struct GtkShell::Impl final : BridgeHost {
  app::AppContext context;
  ShellOptions options;
  app::StateRegistry states;
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<BridgeRouter> router;
  // Null until attach. Code that may run before attach or on another thread reads this pointer and
  // not `router`, and so sees either nothing or a finished router.
  std::atomic<BridgeRouter*> router_ready{nullptr};
  std::thread::id main_thread;
  GtkSettings* gtk_settings = nullptr;
  gboolean original_prefer_dark = FALSE;
  bool last_dark = false;

  std::mutex mutex;
  // Kept beside `windows` so that has_window can answer on any thread. Nothing is taken out again,
  // since a closed window is only hidden.
  std::vector<std::string> labels;
  // The label of the window that has the input focus; empty when none has.
  std::string focused;
  std::deque<std::function<void()>> queue;
  // The id of the pending idle source, or 0. At most one is pending, however many items are
  // queued.
  guint drain_source = 0;
  bool stopping = false;

  // The record hot-key: the service once opened, and what a press does.
  std::mutex hotkey_mutex;
  std::unique_ptr<X11HotkeyService> hotkeys;
  // Apart from hotkey_mutex: a press must not wait for a registration that
  // is itself waiting for the service thread.
  struct PressHandler {
    std::mutex mutex;
    std::function<void()> run;
  };
  std::shared_ptr<PressHandler> on_hotkey = std::make_shared<PressHandler>();

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  bool loop_running = false;
  // The file choosers waiting for the user in a loop of their own on this
  // thread; the window loop ends only once they return.
  std::vector<GtkNativeDialog*> choosers;
  bool ending = false;

  // Ends the window loop, closing the choosers first: an exit must not wait
  // for the user to answer one (their callers see a cancel). A chooser's own
  // question (whether to replace a file) runs a loop inside the chooser's,
  // so it is answered "no" before. No chooser opens once the loop is ending.
  void end_loop() {
    // Set first, because closing a chooser returns control to its caller, and a request that
    // follows must not open another one that would hold up the exit.
    ending = true;
    if (!choosers.empty()) {
      // Only the list is freed below; the windows in it still belong to GTK.
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item != nullptr; item = item->next) {
        const bool question = g_type_check_instance_is_a(gtk_cast<GTypeInstance>(item->data),
                                                         gtk_message_dialog_get_type());
        if (question && gtk_window_get_modal(gtk_cast<GtkWindow>(item->data)))
          gtk_dialog_response(gtk_cast<GtkDialog>(item->data), GTK_RESPONSE_DELETE_EVENT);
      }
      g_list_free(toplevels);
    }
    // The run_file_dialog frames that filled `choosers` lie below this one on the same stack, so
    // they cannot erase their entries while the loop walks over them.
    for (GtkNativeDialog* chooser : choosers) gtk_native_dialog_hide(chooser);
    gtk_main_quit();
  }
  std::unique_ptr<Tray> tray;
  app::TrayContent tray_content;

  std::atomic<int> exit_status{0};
  std::mutex listeners_mutex;
  std::vector<std::pair<std::string, std::function<void(std::string_view)>>> listeners;

  // Must run on the main thread, as it destroys widgets. The queue is stopped first, so no posted
  // closure runs against an Impl that is half gone. Clearing it also destroys the promises inside,
  // and that wakes a thread waiting in ask.
  ~Impl() override {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (drain_source != 0) g_source_remove(drain_source);
      drain_source = 0;
      queue.clear();
    }
    for (auto& [label, window] : windows) {
      // The timer would otherwise fire with a pointer to a deleted Window.
      if (window->reload_source != 0) g_source_remove(window->reload_source);
      // Destroying the top-level window takes the web view inside it along.
      if (window->window != nullptr) gtk_widget_destroy(window->window);
    }
    windows.clear();
    // The settings object belongs to GTK and outlives this one, so the handlers that hold `this`
    // have to be disconnected by hand.
    if (gtk_settings != nullptr) g_signal_handlers_disconnect_by_data(gtk_settings, this);
    if (web_context != nullptr) g_object_unref(web_context);
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `work` on the main thread and waits (bounded) for its answer.
  template <typename T>
  std::expected<T, app::ShellError> ask(std::function<T()> work) {
    // Runs at once, ahead of anything queued: waiting here would block the very thread that drains
    // the queue.
    if (on_main_thread()) return work();
    // Shared, because a timeout lets this function return while the work is still queued or
    // running, and its late set_value needs a promise to write to. A timeout does not withdraw the
    // work, so it may still take effect after the caller has seen the error.
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    if (!post([answer, work = std::move(work)] { answer->set_value(work()); }))
      return std::unexpected(app::ShellError{"the window system is shutting down"});
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return std::unexpected(app::ShellError{"the window system did not answer"});
    // get throws std::future_error when the closure was destroyed before it ran, as happens when
    // ~Impl clears the queue.
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(app::ShellError{"the window system is shutting down"});
    }
  }

  // Runs `work` on the main thread after everything posted before it.
  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    // False means the work will not run, so the caller must itself release whatever the closure
    // was meant to release, as on_bridge_scheme does with its request.
    if (stopping) return false;
    queue.push_back(std::move(work));
    // Only the first item adds a source. Three posts made before the loop gets round to it lead to
    // one drain, which runs all three in order.
    if (drain_source == 0)
      drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    return true;
  }

  // Takes the whole queue in one swap and runs it without the lock, so an item may itself call
  // post or has_window, both of which lock the same mutex.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(self->mutex);
      work.swap(self->queue);
      // Cleared before the items run, so a post made meanwhile adds a source of its own. That
      // holds inside an open chooser's loop too: this drain may still be waiting for
      // run_file_dialog to return when the next one brings the exit request to end_loop.
      self->drain_source = 0;
    }
    for (auto& item : work) item();
    return G_SOURCE_REMOVE;
  }

  // Main thread only; null for an unknown label. The transparent comparison of the map
  // (std::less<>) lets it search by string_view without building a string.
  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // WebKit's signals and scheme requests name the view, not the window, so this leads back from
  // one to the other. Null when no window holds the view.
  Window* window_of_view(WebKitWebView* view) {
    for (auto& [label, window] : windows) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }

  // BridgeHost
  void evaluate(std::string_view label, std::string script) override {
    // Label and script are copied because the caller's texts may be gone by the time this runs.
    // Scripts go to WebKit in the order they were posted. No callback is given, so a script that
    // throws is not reported back.
    post([this, label = std::string(label), script = std::move(script)] {
      Window* window = find(label);
      if (window == nullptr) return;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void run_module_command(std::string_view label, std::string_view module, std::string_view command,
                          const json::JsonValue& args, app::Responder& responder) override;

  void emit_theme_if_changed() {
    bool dark = system_theme_is_dark(gtk_settings);
    // One switch of the desktop's theme can change both the preference and the theme name, and
    // each sends its own signal. Comparing with last_dark lets through only a real change between
    // light and dark.
    if (dark == last_dark) return;
    // Recorded even when there is no router to tell, so the `theme` command answers correctly
    // later on.
    last_dark = dark;
    BridgeRouter* r = router_ready.load();
    if (r == nullptr) return;
    for (auto& [label, window] : windows) {
      (void)r->emit_to(label, "tamsu://theme-changed", dark ? "\"dark\"" : "\"light\"");
    }
  }

  // Focus events of one window arrive in order on the main thread; a
  // focus-out only clears the record when that window still holds it.
  void set_focused(const std::string& label, bool has_focus) {
    std::lock_guard lock(mutex);
    // If focus moves from A to B and B's focus-in comes first, `focused` becomes B, and A's late
    // focus-out leaves it alone.
    if (has_focus) {
      focused = label;
    } else if (focused == label) {
      focused.clear();
    }
  }

  void emit_window_event(const Window& window, std::string_view event) {
    if (BridgeRouter* r = router_ready.load()) (void)r->emit_to(window.config.label, event, "null");
  }
};

namespace {

GtkShell::Impl* impl_of(gpointer data) { return static_cast<GtkShell::Impl*>(data); }

// The live playback copy (a meeting's audio, megabytes long): it is opened
// on a worker thread of GLib's and handed to the web view as a stream whose
// pieces GLib reads on its workers too, so the window thread neither waits
// on the disk nor holds the whole file. Any other name is not found, and no
// part of the address becomes a path.
struct PlaybackOpen {
  std::string path;  // the address's path
  // The descriptor is owned while this is 0 or more, and free_playback_open then closes it. -1
  // means that nothing was opened or that the stream has taken it over.
  int fd = -1;
  std::int64_t size = 0;
};

void free_playback_open(gpointer data) {
  auto* open = static_cast<PlaybackOpen*>(data);
  if (open->fd >= 0) ::close(open->fd);
  delete open;
}

// Runs on a GLib worker, so it leaves the WebKit request alone and passes its result on through
// the task's PlaybackOpen. GTask then calls playback_copy_opened in the main context the task was
// created in.
void open_playback_copy(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* open = static_cast<PlaybackOpen*>(data);
  std::optional<std::filesystem::path> file = sessions::playback_file_for_request(open->path);
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  const int fd = file ? ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat st {};
  // fstat asks about the open descriptor and not the path, so type and size belong to the very
  // file that will be streamed. A directory or a device is closed again and counts as not found.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    open->fd = fd;
    open->size = static_cast<std::int64_t>(st.st_size);
  } else if (fd >= 0) {
    ::close(fd);
  }
  g_task_return_boolean(task, open->fd >= 0);
}

void playback_copy_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  GTask* task = G_TASK(result);
  auto* open = static_cast<PlaybackOpen*>(g_task_get_task_data(task));
  // An unknown name, a failed open and something other than a regular file all end here, and the
  // page cannot tell them apart.
  if (!g_task_propagate_boolean(task, nullptr)) {
    finish_request(request, 404, "text/plain", "not found", {});
    g_object_unref(request);
    return;
  }
  // The stream owns the descriptor from here.
  GInputStream* stream = g_unix_input_stream_new(std::exchange(open->fd, -1), TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, open->size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "audio/ogg");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

void serve_playback_copy(WebKitURISchemeRequest* request, std::string_view path) {
  // The extra reference keeps the request alive until playback_copy_opened, which drops it on both
  // of its paths.
  GTask* task = g_task_new(nullptr, nullptr, playback_copy_opened, g_object_ref(request));
  g_task_set_task_data(task, new PlaybackOpen{std::string(path)}, free_playback_open);
  g_task_run_in_thread(task, open_playback_copy);
  // The running task holds a reference of its own, so this one can go at once.
  g_object_unref(task);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  GtkShell::Impl* impl = impl_of(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // The closing slash makes the comparison cover the whole host: a longer host that merely starts
  // with the same text does not match.
  std::string origin = std::string(kAppOrigin) + "/";
  if (!uri.starts_with(origin)) {
    fail_request(request, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Playback addresses share the pages' origin, so they are picked out before the embedded assets
  // are searched.
  if (path != nullptr && sessions::is_playback_request(path)) {
    serve_playback_copy(request, path);
    return;
  }
  const std::string_view policy =
#ifdef TAMSU_DEVELOPMENT
      impl->context.config.security.dev_csp;
#else
      impl->context.config.security.csp;
#endif
  auto served = serve_asset(impl->context.assets, path != nullptr ? path : "/", policy);
  if (!served) {
    TAMSU_ERROR(kTarget, "embedded interface: {}", served.error());
    fail_request(request, served.error());
    return;
  }
  std::vector<Header> headers;
  if (served->csp) headers.push_back({"Content-Security-Policy", *served->csp});
  std::string content_type(served->mime);
  std::string_view body(reinterpret_cast<const char*>(served->body.data()), served->body.size());
  finish_request(request, 200, content_type.c_str(), body, headers);
}

// The status picks the headers. An answer other than 403 names the application's origin, without
// which the page could not read it, and forbids caching. A 204 adds the two headers a CORS
// preflight looks for. A 403 gets none of these.
void finish_bridge_request(WebKitURISchemeRequest* request, const BridgeAnswer& answer) {
  std::vector<Header> headers;
  if (answer.status != 403) {
    headers.push_back({"Access-Control-Allow-Origin", std::string(kAppOrigin)});
    headers.push_back({"Cache-Control", "no-store"});
  }
  if (answer.status == 204) {
    headers.push_back({"Access-Control-Allow-Methods", "POST"});
    headers.push_back({"Access-Control-Allow-Headers", "Content-Type"});
  }
  finish_request(request, answer.status, answer.content_type.c_str(), answer.body, headers);
}

// Collects who is calling from what WebKit knows: the window and the page's address from the view,
// the origin from the request's header. A value that is missing stays empty, and the router gets
// it that way.
void on_bridge_scheme(WebKitURISchemeRequest* request, gpointer data) {
  GtkShell::Impl* impl = impl_of(data);
  BridgeRouter* router = impl->router_ready.load();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = view != nullptr ? impl->window_of_view(view) : nullptr;
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  constexpr std::string_view kBridgeOrigin = "ipc://localhost/";

  BridgeRequest call;
  call.window = window != nullptr ? window->config.label : "";
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  call.page_uri = page != nullptr ? page : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) call.origin = origin;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method != nullptr ? method : "GET";
  call.path =
      uri.starts_with(kBridgeOrigin) ? std::string(uri.substr(kBridgeOrigin.size() - 1)) : "";
  auto body = read_body(request);
  // Without a router the answer is 503 even if the body could not be read either.
  if (router == nullptr || !body) {
    // Refused as values the page can read and show, like every other
    // failure of a call.
    finish_bridge_request(request,
                          BridgeAnswer{router == nullptr ? 503 : 413,
                                       app::json_string_text(router == nullptr ? kBridgeNotReadyText
                                                                               : kCallTooLargeText)
                                           .text});
    return;
  }
  call.body = std::move(*body);

  // The reference lets the answer come after this handler has returned. The posted closure drops
  // it once the request is finished, or the callback does so itself when post refuses the work.
  g_object_ref(request);
  router->handle(std::move(call), [impl, request](BridgeAnswer answer) {
    // Queued behind the channel messages the command sent before answering.
    bool posted = impl->post([request, answer = std::move(answer)] {
      finish_bridge_request(request, answer);
      g_object_unref(request);
    });
    if (!posted) g_object_unref(request);
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are of another type, so the cast below would be wrong for them. FALSE
  // leaves them to WebKit, while TRUE on the paths below says the decision has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = gtk_cast<WebKitNavigationPolicyDecision>(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  const char* uri_text = webkit_uri_request_get_uri(target);
  std::string uri = uri_text != nullptr ? uri_text : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  switch (navigation_verdict(uri, new_window)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::Cancel:
      TAMSU_INFO(kViewTarget, "cancelled a navigation to a {} address", scheme_of(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavigationVerdict::OpenInBrowser:
      webkit_policy_decision_ignore(decision);
      if (auto opened = app::open_external(uri); !opened) {
        TAMSU_WARN(kViewTarget, "could not hand a {} link to the browser: {}", scheme_of(uri),
                   app::fmt_app_error(opened.error()));
      }
      return TRUE;
  }
  // Reached only if navigation_verdict returns something other than the three cases above; such a
  // navigation is refused.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open and target=_blank never make a web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Microphone, camera, notifications, location: the interface needs none of
// them, and a page has no business asking.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  TAMSU_INFO(kViewTarget, "denied a permission request ({})",
             g_type_name(reinterpret_cast<GTypeInstance*>(request)->g_class->g_type));
  return TRUE;
}

void on_after_first_paint(GdkFrameClock* clock, gpointer data) {
  GtkShell::Impl* impl = impl_of(data);
  // The frame clock emits after-paint for every frame, so the handler disconnects itself on its
  // first run, matched by function and data.
  g_signal_handlers_disconnect_matched(
      clock, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0,
      nullptr, reinterpret_cast<gpointer>(&on_after_first_paint), data);
  // Emptied before it is called: if a second commit connected this handler again, the callback
  // still runs only once.
  if (impl->options.on_first_paint) std::exchange(impl->options.on_first_paint, nullptr)();
}

// The next frame of the view: its paint is the first after the commit.
gboolean on_tick_after_commit(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  // GTK runs tick callbacks before it paints, so the signal connected here fires at the end of
  // this same frame. G_SOURCE_REMOVE keeps the tick from coming back for the next one.
  connect(clock, "after-paint", callback(&on_after_first_paint), data);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  GtkShell::Impl* impl = impl_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    Window* window = impl->window_of_view(view);
    // Only the main window counts as the first paint, and once on_first_paint has been used up,
    // later loads skip this.
    if (window != nullptr && window->config.label == "main" && impl->options.on_first_paint)
      gtk_widget_add_tick_callback(GTK_WIDGET(view), &on_tick_after_commit, data, nullptr);
    return;
  }
  if (event != WEBKIT_LOAD_STARTED) return;
  Window* window = impl->window_of_view(view);
  BridgeRouter* router = impl->router_ready.load();
  // The started event comes before the commit, so the router hears of a new page, a reload
  // included, before that page's scripts can make a call.
  if (window != nullptr && router != nullptr) router->page_started(window->config.label);
}

gboolean on_reload_due(gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id must not stay behind: ~Impl would try to
  // remove it again, and on_web_process_terminated would take a reload for still pending and do
  // nothing.
  window->reload_source = 0;
  webkit_web_view_reload(window->view);
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  Window* window = impl_of(data)->window_of_view(view);
  // Without a Window there is no pacing to consult, so the view is reloaded at once.
  if (window == nullptr) {
    TAMSU_WARN(kViewTarget, "the web process of a window ended ({}); reloading",
               static_cast<int>(reason));
    webkit_web_view_reload(view);
    return;
  }
  // One waiting reload is enough. A second timer would overwrite reload_source, and the first
  // could then no longer be removed before its Window is deleted.
  if (window->reload_source != 0) return;
  // A page that takes its process down at every load would otherwise be
  // started again in a loop.
  const std::chrono::milliseconds wait =
      window->reload_pacing.next_reload(std::chrono::steady_clock::now());
  // A wait of zero means that this reload need not be held back.
  if (wait.count() == 0) {
    TAMSU_WARN(kViewTarget, "the web process of window {} ended ({}); reloading",
               window->config.label, static_cast<int>(reason));
    webkit_web_view_reload(view);
    return;
  }
  // The wait is rounded up for the log only: 1,500 ms reads as 2 s, while the timer below uses the
  // exact milliseconds.
  TAMSU_WARN(kViewTarget,
             "the web process of window {} ended ({}) again after {} reloads within a minute; "
             "reloading in {} s",
             window->config.label, static_cast<int>(reason), ReloadPacing::kQuickReloads,
             std::chrono::ceil<std::chrono::seconds>(wait).count());
  window->reload_source = g_timeout_add(static_cast<guint>(wait.count()), &on_reload_due, window);
}

// Returns TRUE on both paths, because GTK's default answer to a close request destroys the window.
// The handler decides only whether the window stays on screen or is hidden.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->on_close) {
    // A copy: the handler may replace itself.
    std::function<bool()> handler = window->on_close;
    bool keep = false;
    // The caller is GTK's C code, which an exception must not unwind through. A handler that
    // throws counts as not keeping the window, so it can still be closed.
    try {
      keep = handler();
    } catch (const std::exception& e) {
      TAMSU_ERROR(kTarget, "close handler of window {}: {}", window->config.label, e.what());
    }
    if (keep) return TRUE;
  }
  // Windows are hidden, never destroyed: the core keeps using them.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // new_window_state is the full state after the change, so one test covers both minimising and
  // restoring. FALSE lets GTK handle the event further.
  window->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Recorded before the event goes out, so code that asks window_has_focus on hearing of it gets
  // the new answer.
  window->impl->set_focused(window->config.label, true);
  window->impl->emit_window_event(*window, "tamsu://focus");
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->set_focused(window->config.label, false);
  window->impl->emit_window_event(*window, "tamsu://blur");
  return FALSE;
}

void on_theme_setting(GObject*, GParamSpec*, gpointer data) {
  impl_of(data)->emit_theme_if_changed();
}

// Turns on the WebKit feature named `identifier`, when this WebKit has it.
void enable_webkit_feature(WebKitSettings* settings, std::string_view identifier) {
  // The list is released below, while each feature is only borrowed from it and must not be used
  // after that.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

// Only the developer tools and JavaScript depend on the arguments; the other switches are the same
// for each window. The caller gets a reference it has to drop.
WebKitSettings* view_settings(const app::WindowConfig& config, const ShellOptions& options) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  // Each frame is composited from the parts of the page that changed. By
  // default WebKit composites the whole window again whenever anything
  // changes: a recording's level meter (a strip of 120 by 6 pixels, a dozen
  // times a second) then kept a fifth of a processor busy on a software-GL
  // desktop, and the record dots' pulse a whole one (docs/ci-time.md). A
  // WebKit without the switch draws as before.
  enable_webkit_feature(settings, "UseDamagingInformationForCompositing");
  return settings;
}

// The pixbuf points at the icon's bytes without copying them, and no function is given to free
// them, so the icon must outlive the pixbuf. A row is four bytes (RGBA) per pixel: a side of 32
// would make rows of 128 bytes.
GdkPixbuf* icon_pixbuf(const app::WindowIcon& icon) {
  return gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, app::kWindowIconSide,
                                  app::kWindowIconSide, app::kWindowIconSide * 4, nullptr, nullptr);
}

}  // namespace

// Runs the interface commands that need GTK, and therefore must be called on the main thread. Each
// path resolves or rejects the responder once; an unknown window, module or command ends in
// not_available.
void GtkShell::Impl::run_module_command(std::string_view label, std::string_view module,
                                        std::string_view command, const json::JsonValue& args,
                                        app::Responder& responder) {
  Window* window = find(label);
  auto not_available = [&] {
    responder.reject(app::json_string_text(
        fmt::format("Command plugin:{}|{} is not available", module, command)));
  };
  if (window == nullptr) return not_available();

  if (module == "clipboard-manager" && command == "write_text") {
    const json::JsonValue* text = args.find("text");
    if (text == nullptr || text->as_string() == nullptr) {
      responder.reject(
          app::json_string_text("invalid args `text` for command `write_text`: expected a text"));
      return;
    }
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->as_string()->c_str(),
                           static_cast<gint>(text->as_string()->size()));
    responder.resolve(app::JsonText{"null"});
    return;
  }

  if (module == "webview") {
    if (command == "set_webview_zoom") {
      const json::JsonValue* value = args.find("value");
      std::optional<double> zoom = value != nullptr ? value->as_f64() : std::nullopt;
      // NaN needs a test of its own: both range comparisons are false for it, so it would pass
      // them. The limits themselves, 0.2 and 10, are accepted.
      if (!zoom || !std::isfinite(*zoom) || *zoom < 0.2 || *zoom > 10.0) {
        responder.reject(app::json_string_text(
            "invalid args `value` for command `set_webview_zoom`: a number from 0.2 to 10"));
        return;
      }
      webkit_web_view_set_zoom_level(window->view, *zoom);
      responder.resolve(app::JsonText{"null"});
      return;
    }
    return not_available();
  }

  if (module == "window") {
    GtkWindow* gtk_window = gtk_cast<GtkWindow>(window->window);
    if (command == "set_theme") {
      const json::JsonValue* value = args.find("value");
      const std::string* theme = value != nullptr ? value->as_string() : nullptr;
      // A missing value and null both mean "back to the preference found at start". Another text,
      // or a number such as 3, is neither null nor a known theme and is rejected.
      if (value != nullptr && !value->is_null() &&
          (theme == nullptr || (*theme != "light" && *theme != "dark"))) {
        responder.reject(app::json_string_text(
            "invalid args `value` for command `set_theme`: light, dark or null"));
        return;
      }
      // GTK 3 has one theme setting for the whole program.
      gboolean prefer_dark =
          theme == nullptr ? original_prefer_dark : (*theme == "dark" ? TRUE : FALSE);
      // GObject calls on_theme_setting from inside this set, so last_dark is up to date, and a
      // change has been passed on, before the command is resolved.
      g_object_set(gtk_settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
      responder.resolve(app::JsonText{"null"});
      return;
    }
    if (command == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
      // A display can be without a seat, and a seat without a pointer.
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) {
        responder.reject(app::json_string_text("no pointer to drag with"));
        return;
      }
      gint x = 0;
      gint y = 0;
      // The drag needs the pointer's position on the screen, not in the window. The 1 passed below
      // is the primary mouse button, whose release ends the move.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(gtk_window, 1, x, y, gtk_get_current_event_time());
      responder.resolve(app::JsonText{"null"});
      return;
    }
    if (command == "internal_toggle_maximize") {
      // A window of fixed size stays as it is, and the command still succeeds.
      if (gtk_window_get_resizable(gtk_window)) {
        if (gtk_window_is_maximized(gtk_window)) {
          gtk_window_unmaximize(gtk_window);
        } else {
          gtk_window_maximize(gtk_window);
        }
      }
      responder.resolve(app::JsonText{"null"});
      return;
    }
    if (command == "theme") {
      // Answers from the same record the theme event is sent from, so the command and the last
      // event agree.
      responder.resolve(app::json_string_text(last_dark ? "dark" : "light"));
      return;
    }
  }
  not_available();
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(app::AppContext context,
                                                                       ShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  impl->options = options;
  // Decides for good which thread counts as the main one: ask and run_file_dialog compare against
  // it, so this thread must also be the one that calls run.
  impl->main_thread = std::this_thread::get_id();

  impl->web_context = webkit_web_context_new();
  if (impl->web_context == nullptr) return std::unexpected(std::string("no web context"));
  // WebKit keeps the raw Impl pointer. Moving the unique_ptr into the GtkShell at the end does not
  // change the address it points to.
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAppScheme).c_str(),
                                         &on_app_scheme, impl.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kBridgeScheme).c_str(),
                                         &on_bridge_scheme, impl.get(), nullptr);
  // Secure, so pages get a secure context and may fetch the bridge; CORS
  // enabled, so the bridge can answer the page's origin; never local, so
  // neither scheme reaches local files.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  for (std::string_view scheme : {kAppScheme, kBridgeScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  if (options.automation) {
    Impl* raw = impl.get();
    // No window exists yet, so the main one is looked up each time the automation asks; until it
    // has been created the answer is null.
    options.automation->attach(impl->web_context, [raw]() -> void* {
      Window* main = raw->find("main");
      return main != nullptr ? main->view : nullptr;
    });
  }

  impl->gtk_settings = gtk_settings_get_default();
  if (impl->gtk_settings != nullptr) {
    // Read before anything here changes the setting, so that set_theme with null can restore it.
    g_object_get(impl->gtk_settings, "gtk-application-prefer-dark-theme",
                 &impl->original_prefer_dark, nullptr);
    // Sets the starting point for emit_theme_if_changed: the first event is sent for a change from
    // this state, not for the state itself.
    impl->last_dark = system_theme_is_dark(impl->gtk_settings);
    connect(impl->gtk_settings, "notify::gtk-application-prefer-dark-theme",
            callback(&on_theme_setting), impl.get());
    connect(impl->gtk_settings, "notify::gtk-theme-name", callback(&on_theme_setting), impl.get());
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() = default;

// The router is complete before its pointer is stored, and a thread that loads the pointer may use
// it at once. Those readers hold no lock, so the router must not be replaced while they can still
// be using it.
void GtkShell::attach(app::Dispatcher& dispatcher) {
  impl_->router = std::make_unique<BridgeRouter>(impl_->context.authority, dispatcher, *impl_);
  impl_->router_ready.store(impl_->router.get());
}

const app::AppContext& GtkShell::context() const { return impl_->context; }

void GtkShell::set_record_hotkey_handler(std::function<void()> on_press) {
  // Takes the press lock only, so the handler can be changed while a registration holds
  // hotkey_mutex.
  const std::lock_guard lock(impl_->on_hotkey->mutex);
  impl_->on_hotkey->run = std::move(on_press);
}

std::expected<void, app::ShellError> GtkShell::register_record_hotkey(
    const std::optional<std::string>& combination) {
  Impl& impl = *impl_;
  // Held for the whole registration, so two threads cannot both find the service missing and open
  // it twice.
  const std::lock_guard lock(impl.hotkey_mutex);
  if (!impl.hotkeys) {
    // With no service there is no grab to release, so a request for no hot-key ends here without
    // opening an X11 connection.
    if (!combination) return {};
    // The service's callback shares ownership of the handler's holder and keeps no pointer to
    // Impl.
    auto handler = impl.on_hotkey;
    auto opened = X11HotkeyService::open("", [handler](const app::Accelerator&) {
      std::function<void()> press;
      {
        // The function is copied under the lock and called after its release, so a handler may set
        // a new one without blocking itself.
        const std::lock_guard press_lock(handler->mutex);
        press = handler->run;
      }
      if (press) press();
    });
    if (!opened)
      return std::unexpected(
          app::ShellError{"global shortcuts need an X11 session: " + opened.error()});
    impl.hotkeys = std::move(*opened);
  }
  std::optional<app::Accelerator> accelerator;
  if (combination) {
    // A global grab without a modifier would take the key from every
    // other program, whoever asks for it.
    auto parsed = app::parse_record_hotkey(*combination);
    // A combination that does not parse also gives up the earlier hot-key, so the old keys do not
    // go on working behind a reported error.
    if (!parsed) {
      (void)impl.hotkeys->set_hotkey(std::nullopt);
      return std::unexpected(app::ShellError{parsed.error()});
    }
    accelerator = std::move(*parsed);
  }
  // An empty accelerator releases the current grab.
  auto grabbed = impl.hotkeys->set_hotkey(accelerator);
  if (!grabbed) return std::unexpected(app::ShellError{grabbed.error()});
  return {};
}

// Main thread only; build_window is the way in from other threads.
std::expected<void, std::string> GtkShell::create_window(const app::WindowConfig& config) {
  Impl& impl = *impl_;
  // A label already in use is a success that changes nothing: the existing window keeps its first
  // configuration.
  if (impl.find(config.label) != nullptr) return {};
  auto window = std::make_unique<Window>();
  window->config = config;
  window->impl = &impl;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge exists only on the application's own pages.
  const gchar* const allow[] = {"tamsu://localhost/*", nullptr};
  std::string metadata = metadata_script(config.label);
  std::string bootstrap(impl.context.assets.bootstrap_script);
  // WebKit runs the scripts in the order they are added, so the bootstrap script finds the
  // window's metadata in place. Both run before the page's own scripts and only in the top frame.
  for (const std::string* source : {&metadata, &bootstrap}) {
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = view_settings(config, impl.options);
  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, hence g_object_new with properties and not setters afterwards.
  gpointer view_object = g_object_new(webkit_web_view_get_type(), "web-context", impl.web_context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation",
                                      impl.options.automation != nullptr ? TRUE : FALSE, nullptr);
  // The view holds its own references to the settings and the content manager by now.
  g_object_unref(settings);
  g_object_unref(content);
  if (view_object == nullptr)
    return std::unexpected(fmt::format("build {} window: no web view", config.label));
  window->view = gtk_cast<WebKitWebView>(view_object);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = gtk_cast<GtkWindow>(widget);
  window->window = widget;
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_role(gtk_window, config.label.c_str());
  const int width = static_cast<int>(std::lround(config.width));
  const int height = static_cast<int>(std::lround(config.height));
  gtk_window_set_default_size(gtk_window, width, height);
  gtk_window_set_resizable(gtk_window, config.resizable ? TRUE : FALSE);
  // GTK sizes a window that cannot be resized by what its child asks for and not by the default
  // size, so here the view has to ask for it.
  if (!config.resizable)
    gtk_widget_set_size_request(gtk_cast<GtkWidget>(window->view), width, height);
  gtk_window_set_decorated(gtk_window, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(gtk_window, config.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(gtk_window, config.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(gtk_window, TRUE);
  gtk_window_set_focus_on_map(gtk_window, config.focus ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  if (impl.context.default_icon != nullptr) {
    GdkPixbuf* icon = icon_pixbuf(*impl.context.default_icon);
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(gtk_cast<GtkContainer>(widget), gtk_cast<GtkWidget>(window->view));

  // The map takes the unique_ptr over below. Handlers on the view get Impl and look their window
  // up by its view; handlers on the top-level widget get this pointer directly.
  Window* raw = window.get();
  connect(window->view, "decide-policy", callback(&on_decide_policy), &impl);
  connect(window->view, "create", callback(&on_create), &impl);
  connect(window->view, "permission-request", callback(&on_permission_request), &impl);
  connect(window->view, "load-changed", callback(&on_load_changed), &impl);
  connect(window->view, "web-process-terminated", callback(&on_web_process_terminated), &impl);
  connect(widget, "delete-event", callback(&on_delete), raw);
  connect(widget, "focus-in-event", callback(&on_focus_in), raw);
  connect(widget, "window-state-event", callback(&on_window_state), raw);
  connect(widget, "focus-out-event", callback(&on_focus_out), raw);

  {
    std::lock_guard lock(impl.mutex);
    // Another thread may see the label before the map has the window. Work it then posts still
    // waits for this function to return to the main loop, and finds the window there.
    impl.labels.push_back(config.label);
  }
  // Has to come before the load starts: on_load_changed and on_bridge_scheme find the window
  // through this map.
  impl.windows.emplace(config.label, std::move(window));

#ifdef TAMSU_DEVELOPMENT
  const std::string start = impl.context.config.development.dev_url;
#else
  const std::string start(kAppStartUrl);
#endif
  webkit_web_view_load_uri(raw->view, start.c_str());
  // The view is marked as shown in either case, so a hidden window needs only its top-level widget
  // shown later.
  gtk_widget_show(gtk_cast<GtkWidget>(raw->view));
  if (config.visible) {
    gtk_widget_show(widget);
    if (config.focus) gtk_window_present(gtk_window);
  } else {
    // Realised but not shown, so the page loads and the window can appear
    // at once when asked.
    gtk_widget_realize(widget);
  }
  TAMSU_INFO(kTarget, "window {} created ({}x{}{})", config.label, width, height,
             config.visible ? "" : ", hidden");
  return {};
}

// Blocks until end_loop. Posted work needs a running loop, so what was posted earlier waits until
// this call, and an ask from another thread before it can run into its timeout.
void GtkShell::run() {
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
}

int GtkShell::exit_status() const { return impl_->exit_status.load(); }

void GtkShell::quit() {
  // Leaves the exit status as it is: 0, unless request_exit has set another.
  impl_->post([impl = impl_.get()] { impl->end_loop(); });
}

app::StateRegistry& GtkShell::states() { return impl_->states; }

namespace {

std::expected<void, app::ShellError> as_shell_result(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(app::ShellError{std::move(result.error())});
  return {};
}

}  // namespace

std::expected<void, app::ShellError> GtkShell::emit_all(std::string_view event,
                                                        std::string_view payload_json) {
  std::vector<std::function<void(std::string_view)>> heard;
  {
    // The matching listeners are copied so that they run without the lock; a listener may then
    // call listen or emit_all itself.
    std::lock_guard lock(impl_->listeners_mutex);
    for (const auto& [name, listener] : impl_->listeners)
      if (name == event) heard.push_back(listener);
  }
  // Listeners run on the calling thread, before the pages are told. They hear the event even when
  // there is no router yet and the call returns an error.
  for (const auto& listener : heard) listener(payload_json);
  BridgeRouter* router = impl_->router_ready.load();
  if (router == nullptr)
    return std::unexpected(app::ShellError{"the shell has no command bridge yet"});
  return as_shell_result(router->emit_all(event, payload_json));
}

void GtkShell::listen(std::string event, std::function<void(std::string_view)> heard) {
  std::lock_guard lock(impl_->listeners_mutex);
  // Nothing takes a listener out again, so what it captures must stay valid for as long as events
  // are sent. A name registered twice is called twice, in that order.
  impl_->listeners.emplace_back(std::move(event), std::move(heard));
}

std::expected<void, app::ShellError> GtkShell::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  // Reaches only the page of that window; functions added with listen are not called.
  BridgeRouter* router = impl_->router_ready.load();
  if (router == nullptr)
    return std::unexpected(app::ShellError{"the shell has no command bridge yet"});
  return as_shell_result(router->emit_to(label, event, payload_json));
}

std::expected<void, app::ShellError> GtkShell::send_channel(std::uint32_t channel_id,
                                                            std::string_view message_json) {
  BridgeRouter* router = impl_->router_ready.load();
  if (router == nullptr)
    return std::unexpected(app::ShellError{"the shell has no command bridge yet"});
  return as_shell_result(router->send_channel(channel_id, message_json));
}

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  return std::find(impl_->labels.begin(), impl_->labels.end(), label) != impl_->labels.end();
}

// Success means that the label is known and the work was handed to post, not that the window is on
// screen by the time this returns.
std::expected<void, app::ShellError> GtkShell::show_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(app::ShellError{"window not found"});
  Impl* impl = impl_.get();
  impl->post([impl, label = std::string(label)] {
    Window* window = impl->find(label);
    if (window == nullptr) return;
    GtkWindow* gtk_window = gtk_cast<GtkWindow>(window->window);
    // Showing alone would leave a minimised window minimised, so it is restored as well and then
    // brought to the front.
    gtk_widget_show(window->window);
    gtk_window_deiconify(gtk_window);
    gtk_window_present(gtk_window);
  });
  return {};
}

std::expected<bool, app::ShellError> GtkShell::window_has_focus(std::string_view label) {
  // has_window locks and releases the same mutex, which is not recursive, so it has to finish
  // before the lock below.
  if (!has_window(label)) return std::unexpected(app::ShellError{"window not found"});
  std::lock_guard lock(impl_->mutex);
  return impl_->focused == label;
}

std::expected<void, app::ShellError> GtkShell::hide_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(app::ShellError{"window not found"});
  Impl* impl = impl_.get();
  impl->post([impl, label = std::string(label)] {
    if (Window* window = impl->find(label)) gtk_widget_hide(window->window);
  });
  return {};
}

std::expected<std::optional<std::filesystem::path>, app::ShellError> GtkShell::run_file_dialog(
    const app::FileDialog& dialog) {
  Impl* impl = impl_.get();
  // Holds its own copy of the request, since it may be queued and run on another thread than the
  // caller's.
  auto run = [impl, dialog]() -> std::optional<std::filesystem::path> {
    if (impl->ending) return std::nullopt;
    Window* parent = impl->find(dialog.parent);
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (dialog.kind == app::FileDialog::Kind::PickFolder)
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (dialog.kind == app::FileDialog::Kind::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    // A chooser asked for without a title of its own says what it picks:
    // the window system would leave its title bar empty.
    std::string title = dialog.title;
    if (title.empty()) {
      if (dialog.kind == app::FileDialog::Kind::PickFolder) title = "Choose a folder";
      if (dialog.kind == app::FileDialog::Kind::OpenFile) title = "Choose a file";
      if (dialog.kind == app::FileDialog::Kind::SaveFile) title = "Save as";
    }
    // Without a known parent the chooser opens on its own. It is no widget and has no floating
    // reference, so the unref at the end is what frees it.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent != nullptr ? gtk_cast<GtkWindow>(parent->window) : nullptr, action,
        nullptr, nullptr);
    GtkFileChooser* chooser = gtk_cast<GtkFileChooser>(native);
    // The chooser takes over the floating reference of each new filter, so none is released here.
    for (const app::FileFilter& filter : dialog.filters)
      gtk_file_chooser_add_filter(chooser, new_file_filter(filter));
    if (dialog.kind == app::FileDialog::Kind::SaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!dialog.default_name.empty())
        gtk_file_chooser_set_current_name(chooser, dialog.default_name.c_str());
    }
    std::optional<std::filesystem::path> chosen;
    GtkNativeDialog* running = gtk_cast<GtkNativeDialog>(native);
    // Listed only while its loop runs: end_loop can then close it, and the entry is gone before
    // the unref below could leave it dangling.
    impl->choosers.push_back(running);
    // This runs a main loop inside the current one. Signals and posted work go on meanwhile, so
    // the shell's state may differ once it returns.
    const gint response = gtk_native_dialog_run(running);
    std::erase(impl->choosers, running);
    // Any other response, such as a cancel or the hiding done by end_loop, leaves `chosen` empty,
    // which is a normal result and not an error.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(file);
        g_free(file);
      }
    }
    g_object_unref(native);
    return chosen;
  };
  if (impl->on_main_thread()) return run();

  // ask is not used here, because its limit of five seconds would end the wait before most users
  // had picked a file.
  auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = answer->get_future();
  if (!impl->post([answer, run] { answer->set_value(run()); })) {
    return std::unexpected(app::ShellError{"the window system is shutting down"});
  }
  // The user may take as long as they like; only the end of the program
  // ends the wait early.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    std::lock_guard lock(impl->mutex);
    if (impl->stopping)
      return std::unexpected(app::ShellError{"the window system is shutting down"});
  }
  return future.get();
}

std::expected<void, app::ShellError> GtkShell::write_clipboard_text(std::string_view text) {
  // The text is copied, as the caller's view may be gone when the closure runs.
  if (!impl_->post([text = std::string(text)] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                               static_cast<gint>(text.size()));
      })) {
    return std::unexpected(app::ShellError{"the window system is shutting down"});
  }
  return {};
}

namespace {

app::ShellError window_not_found() { return app::ShellError{"window not found"}; }

// Multiplies by the monitor's scale, as set_outer_position divides by the window's: at scale 2 a
// logical 1920x1080 monitor at x = 1920 becomes 3840x2160 at x = 3840. No monitor gives an empty
// result.
std::optional<app::MonitorInfo> monitor_info(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK gives logical pixels; the core places windows in physical ones.
  return app::MonitorInfo{r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                          static_cast<double>(scale)};
}

}  // namespace

std::expected<void, app::ShellError> GtkShell::minimize_main_window() {
  // A missing main window is no error: there is nothing to minimise.
  if (!has_window("main")) return {};
  Impl* impl = impl_.get();
  impl->post([impl] {
    if (Window* window = impl->find("main"))
      gtk_window_iconify(gtk_cast<GtkWindow>(window->window));
  });
  return {};
}

std::expected<void, app::ShellError> GtkShell::request_exit(int status) {
  // Stored before the loop is told to end, so exit_status has the new value when run returns.
  impl_->exit_status.store(status);
  if (!impl_->post([impl = impl_.get()] { impl->end_loop(); }))
    return std::unexpected(app::ShellError{"the window system is shutting down"});
  return {};
}

// Call this before build_tray, which reads the content when it makes the tray. A tray that already
// exists keeps its items until it is removed and built again.
void GtkShell::set_tray_content(app::TrayContent content) {
  Impl* impl = impl_.get();
  auto set = [impl, content = std::move(content)]() mutable {
    impl->tray_content = std::move(content);
    return true;
  };
  (void)impl->ask<bool>(std::move(set));
}

bool GtkShell::has_tray() {
  Impl* impl = impl_.get();
  // Only the main thread may look at `tray`. If it does not answer in time, that counts as having
  // no tray.
  if (!impl->ask<bool>([impl] { return impl->tray != nullptr; }).value_or(false)) return false;
  // Asked of the bus outside the window thread's task.
  return status_notifier_host_registered();
}

std::expected<void, app::ShellError> GtkShell::build_tray(bool show) {
  Impl* impl = impl_.get();
  // There are two layers of result: the outer one fails when the main thread did not answer, and
  // the inner text is the tray's own error, with an empty one meaning success.
  auto built = impl->ask<std::optional<std::string>>([impl, show]() -> std::optional<std::string> {
    if (!show) {
      impl->tray.reset();
      return std::nullopt;
    }
    // Asking again for a tray that is there succeeds and leaves it unchanged.
    if (impl->tray) return std::nullopt;
    TrayOptions options;
    options.id = "tamsu-tray";
    options.title = impl->tray_content.tooltip ? impl->tray_content.tooltip() : "Tamsu";
    options.icon = impl->context.default_icon;
    options.items = {{"Show Tamsu", impl->tray_content.show}, {"Quit", impl->tray_content.quit}};
    auto tray = Tray::create(std::move(options));
    if (!tray) return tray.error();
    impl->tray = std::move(*tray);
    return std::nullopt;
  });
  if (!built) return std::unexpected(built.error());
  if (*built) return std::unexpected(app::ShellError{**built});
  return {};
}

std::expected<void, app::ShellError> GtkShell::set_tray_tooltip(std::string_view text) {
  Impl* impl = impl_.get();
  if (!impl->post([impl, text = std::string(text)] {
        // Without a tray the text is dropped and not kept for later; a tray built afterwards takes
        // its title from the content's tooltip function.
        if (impl->tray) impl->tray->set_title(text);
      })) {
    return std::unexpected(app::ShellError{"the window system is shutting down"});
  }
  return {};
}

std::expected<void, app::ShellError> GtkShell::build_window(const app::WindowConfig& config) {
  // The outer result says whether the main thread answered, the inner one whether the window could
  // be built. The configuration is copied, because the work may still run after a timeout.
  auto built = impl_->ask<std::expected<void, std::string>>(
      [this, config] { return create_window(config); });
  if (!built) return std::unexpected(built.error());
  if (!*built) return std::unexpected(app::ShellError{built->error()});
  return {};
}

std::expected<void, app::ShellError> GtkShell::focus_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found());
  Impl* impl = impl_.get();
  impl->post([impl, label = std::string(label)] {
    // Presenting also shows a hidden window and restores a minimised one.
    if (Window* window = impl->find(label)) gtk_window_present(gtk_cast<GtkWindow>(window->window));
  });
  return {};
}

std::expected<bool, app::ShellError> GtkShell::is_minimized(std::string_view label) {
  Impl* impl = impl_.get();
  // `iconified` is written by an event handler without a lock, so it is read on the main thread.
  // An empty optional carries "no such window" back apart from a failure to answer.
  auto asked = impl->ask<std::optional<bool>>([impl, label = std::string(label)] {
    Window* window = impl->find(label);
    return window != nullptr ? std::optional<bool>(window->iconified) : std::nullopt;
  });
  if (!asked) return std::unexpected(asked.error());
  if (!*asked) return std::unexpected(window_not_found());
  return **asked;
}

std::expected<void, app::ShellError> GtkShell::unminimize_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found());
  Impl* impl = impl_.get();
  impl->post([impl, label = std::string(label)] {
    if (Window* window = impl->find(label))
      gtk_window_deiconify(gtk_cast<GtkWindow>(window->window));
  });
  return {};
}

std::expected<bool, app::ShellError> GtkShell::is_visible(std::string_view label) {
  Impl* impl = impl_.get();
  auto asked = impl->ask<std::optional<bool>>([impl, label = std::string(label)] {
    Window* window = impl->find(label);
    if (window == nullptr) return std::optional<bool>();
    // This is GTK's own flag for a widget that has been shown: a minimised or covered window still
    // counts as visible.
    return std::optional<bool>(gtk_widget_get_visible(window->window) != FALSE);
  });
  if (!asked) return std::unexpected(asked.error());
  if (!*asked) return std::unexpected(window_not_found());
  return **asked;
}

std::expected<void, app::ShellError> GtkShell::set_inner_size(std::string_view label, double width,
                                                              double height) {
  if (!has_window(label)) return std::unexpected(window_not_found());
  Impl* impl = impl_.get();
  impl->post([impl, label = std::string(label), width, height] {
    Window* window = impl->find(label);
    if (window == nullptr) return;
    // lround rounds halves away from zero, so a width of 399.5 becomes 400.
    const int w = static_cast<int>(std::lround(width));
    const int h = static_cast<int>(std::lround(height));
    // A fixed-size window follows its view's size request.
    if (!window->config.resizable)
      gtk_widget_set_size_request(gtk_cast<GtkWidget>(window->view), w, h);
    gtk_window_resize(gtk_cast<GtkWindow>(window->window), w, h);
  });
  return {};
}

std::expected<void, app::ShellError> GtkShell::set_outer_position(std::string_view label,
                                                                  std::int32_t x, std::int32_t y) {
  if (!has_window(label)) return std::unexpected(window_not_found());
  Impl* impl = impl_.get();
  impl->post([impl, label = std::string(label), x, y] {
    Window* window = impl->find(label);
    if (window == nullptr) return;
    // GTK 3 places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(window->window));
    gtk_window_move(gtk_cast<GtkWindow>(window->window), x / scale, y / scale);
  });
  return {};
}

std::expected<std::optional<app::MonitorInfo>, app::ShellError> GtkShell::monitor_under_pointer() {
  return impl_->ask<std::optional<app::MonitorInfo>>([]() -> std::optional<app::MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    // No display, seat or pointer gives an empty result; an error is returned only when the main
    // thread did not answer.
    if (pointer == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return monitor_info(gdk_display_get_monitor_at_point(display, x, y));
  });
}

std::expected<std::optional<app::MonitorInfo>, app::ShellError> GtkShell::window_monitor(
    std::string_view label) {
  Impl* impl = impl_.get();
  return impl->ask<std::optional<app::MonitorInfo>>(
      [impl, label = std::string(label)]() -> std::optional<app::MonitorInfo> {
        Window* window = impl->find(label);
        GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(window->window) : nullptr;
        GdkDisplay* display = gdk_display_get_default();
        // An unknown label is an empty result here, not an error. A window has a GdkWindow only
        // once it is realised, which create_window sees to even for hidden ones.
        if (gdk_window == nullptr || display == nullptr) return std::nullopt;
        return monitor_info(gdk_display_get_monitor_at_window(display, gdk_window));
      });
}

std::expected<std::optional<app::MonitorInfo>, app::ShellError> GtkShell::primary_monitor() {
  return impl_->ask<std::optional<app::MonitorInfo>>([]() -> std::optional<app::MonitorInfo> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    // A display without a primary monitor named has its first one first.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // This is null as well when the display has no monitor, and monitor_info turns that into an
    // empty result.
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    return monitor_info(monitor);
  });
}

std::expected<void, app::ShellError> GtkShell::set_close_handler(
    std::string_view label, std::function<bool()> on_close_request) {
  Impl* impl = impl_.get();
  auto set = impl->ask<bool>(
      [impl, label = std::string(label), handler = std::move(on_close_request)]() mutable {
        Window* window = impl->find(label);
        if (window == nullptr) return false;
        // Stored on the main thread, where on_delete reads and calls it without a lock. It
        // replaces the earlier handler, and an empty function makes a close request hide the
        // window without asking.
        window->on_close = std::move(handler);
        return true;
      });
  if (!set) return std::unexpected(set.error());
  if (!*set) return std::unexpected(window_not_found());
  return {};
}

// Needs no GtkShell, but GTK must be initialised. gtk_dialog_run has a loop of its own, so this
// blocks until the user answers. The text goes through "%s" because the function expects a printf
// format.
void show_already_running_dialog() {
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
      "Tamsu is already open for this profile. Switch to the existing Tamsu window \u2014 only "
      "one copy can run at a time.");
  gtk_window_set_title(gtk_cast<GtkWindow>(dialog), "Tamsu is already running");
  // Enter answers it, as on any warning.
  gtk_dialog_set_default_response(gtk_cast<GtkDialog>(dialog), GTK_RESPONSE_OK);
  // The lookup gives null if no widget answers with OK; the dialog then runs without moving the
  // focus.
  if (GtkWidget* ok =
          gtk_dialog_get_widget_for_response(gtk_cast<GtkDialog>(dialog), GTK_RESPONSE_OK)) {
    gtk_widget_grab_focus(ok);
  }
  gtk_dialog_run(gtk_cast<GtkDialog>(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tamsu::shell
