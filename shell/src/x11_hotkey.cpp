/*
 * Grabs one key combination for the whole X display and calls a handler when it is pressed.
 * X11HotkeyService::open loads libX11 at run time, connects, and starts a thread that alone uses
 * the connection from then on. set_hotkey queues a pointer to its request, wakes the thread
 * through an eventfd and blocks until the result is stored. The same thread reads the key events
 * and runs the handler, so a handler must not call set_hotkey, which would wait for itself. The
 * destructor stops and joins the thread before Impl closes the connection.
 */
#include "tamsu/shell/x11_hotkey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::shell {

namespace {

struct Xlib {
  void* handle = nullptr;
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  Window (*default_root_window)(Display*) = nullptr;
  KeySym (*string_to_keysym)(const char*) = nullptr;
  KeyCode (*keysym_to_keycode)(Display*, KeySym) = nullptr;
  int (*grab_key)(Display*, int, unsigned, Window, Bool, int, int) = nullptr;
  int (*ungrab_key)(Display*, int, unsigned, Window) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  XErrorHandler (*set_error_handler)(XErrorHandler) = nullptr;
  int (*pending)(Display*) = nullptr;
  int (*next_event)(Display*, XEvent*) = nullptr;
  int (*connection_number)(Display*) = nullptr;
  int (*flush)(Display*) = nullptr;
  Bool (*set_detectable_auto_repeat)(Display*, Bool, Bool*) = nullptr;

  // F is deduced from the member, so the cast follows the type declared above. A missing symbol
  // leaves the member null.
  template <typename F>
  bool bind(F& fn, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) return false;
    fn = reinterpret_cast<F>(symbol);
    return true;
  }
};

// The error handler is process-wide in Xlib; it is installed only around a
// grab and records what the server said about it.
std::mutex g_grab_mutex;
// Cleared before a grab and read after the sync that follows it; zero means the server did not
// object.
std::atomic<int> g_grab_error{0};
// Stands in for Xlib's default handler, which would end the process on a refused grab.
int record_grab_error(Display*, XErrorEvent* event) {
  g_grab_error = event->error_code;
  return 0;
}

// Lock and NumLock must not stop the combination from working.
constexpr std::array<unsigned, 4> kIgnoredModifiers = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Alt is taken to be Mod1 and Super Mod4, the usual X layout. Control+Alt gives 4 | 8 = 12.
unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if ((modifiers & app::kHotkeyControl) != 0) mask |= ControlMask;
  if ((modifiers & app::kHotkeyAlt) != 0) mask |= Mod1Mask;
  if ((modifiers & app::kHotkeyShift) != 0) mask |= ShiftMask;
  if ((modifiers & app::kHotkeySuper) != 0) mask |= Mod4Mask;
  return mask;
}

}  // namespace

struct X11HotkeyService::Impl {
  Xlib x;
  Display* display = nullptr;
  Window root = 0;
  int wake_fd = -1;
  PressHandler on_press;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable answered;
  // Lives on the stack of the waiting set_hotkey call. An empty accelerator asks for release only;
  // `result` stays empty until the service thread has answered.
  struct Request {
    std::optional<app::Accelerator> accelerator;
    std::optional<std::expected<void, std::string>> result;
  };
  // Guarded by `mutex`, as are `stopping` and the result of each request.
  std::deque<Request*> requests;
  bool stopping = false;

  // Owned by the service thread.
  std::optional<app::Accelerator> grabbed;
  // The code and mask have meaning only while `grabbed` holds a value.
  int grabbed_code = 0;
  unsigned grabbed_mask = 0;
  // A held key repeats: a press while it is down, or (where the server
  // cannot leave the releases out) a release and a press at one instant.
  bool key_down = false;
  // CurrentTime is zero and here means that no release has been seen yet.
  Time released_at = CurrentTime;

  // The display is closed before the library is unloaded, because close_display is code of that
  // library. The thread must have been joined by now.
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (display != nullptr) x.close_display(display);
    if (x.handle != nullptr) ::dlclose(x.handle);
  }

  // Adds one to the eventfd's counter, which makes poll return. Several wakes before the next read
  // merge into one, which is enough because the loop empties the whole queue.
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // X treats each modifier mask as a grab of its own, so every one that grab() took is released:
  // for Control+Alt these are 12, 14, 28 and 30.
  void ungrab() {
    if (!grabbed) return;
    for (const unsigned extra : kIgnoredModifiers)
      x.ungrab_key(display, grabbed_code, grabbed_mask | extra, root);
    x.sync(display, False);
    grabbed.reset();
  }

  // The old combination goes first, so after a failure nothing is held, not even the previous one.
  // The repeat state is reset with it, as it belongs to the old key.
  std::expected<void, std::string> grab(const std::optional<app::Accelerator>& accelerator) {
    ungrab();
    key_down = false;
    released_at = CurrentTime;
    if (!accelerator) return {};
    const auto name = keysym_name(accelerator->key);
    if (!name) return std::unexpected("no X key for " + accelerator->key);
    const KeySym keysym = x.string_to_keysym(name->c_str());
    const KeyCode code = keysym == NoSymbol ? 0 : x.keysym_to_keycode(display, keysym);
    // Code zero covers both a name Xlib does not know and a symbol that the current keyboard map
    // has on no key.
    if (code == 0) return std::unexpected("the keyboard has no key " + accelerator->key);
    const unsigned mask = x_modifiers(accelerator->modifiers);
    const std::lock_guard lock(g_grab_mutex);
    g_grab_error = 0;
    // Flushes out errors of this connection's earlier requests before the recording handler is
    // installed, so they are not taken for a refused grab.
    x.sync(display, False);
    const XErrorHandler previous = x.set_error_handler(record_grab_error);
    for (const unsigned extra : kIgnoredModifiers)
      x.grab_key(display, code, mask | extra, root, True, GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply and its errors arrive later. This waits until the server has handled
    // all four grabs while the recording handler is still in place.
    x.sync(display, False);
    x.set_error_handler(previous);
    if (const int error = g_grab_error.load(); error != 0) {
      // Some of the four may have succeeded. All are released, so that a refused combination is
      // not left half held.
      for (const unsigned extra : kIgnoredModifiers)
        x.ungrab_key(display, code, mask | extra, root);
      x.sync(display, False);
      // BadAccess means that another client already holds the combination.
      return std::unexpected(error == BadAccess ? std::string("BadAccess")
                                                : "X error " + std::to_string(error));
    }
    grabbed = accelerator;
    grabbed_code = code;
    grabbed_mask = mask;
    return {};
  }

  // Each round answers requests, then handles queued events, then sleeps in poll. The events must
  // be drained before poll: a sync during a grab can move them into Xlib's own queue, where the
  // socket no longer shows them as readable.
  void run() {
    const int x_fd = x.connection_number(display);
    while (true) {
      {
        std::unique_lock lock(mutex);
        if (stopping) break;
        while (!requests.empty()) {
          Request* request = requests.front();
          requests.pop_front();
          // Not held during the grab, which waits for the server, so other callers can still queue
          // requests.
          lock.unlock();
          auto result = grab(request->accelerator);
          lock.lock();
          // Once the lock is released after this, the caller may return and its request is gone,
          // so the pointer must not be used again.
          request->result = std::move(result);
          answered.notify_all();
        }
      }
      while (x.pending(display) > 0) {
        XEvent event;
        x.next_event(display, &event);
        if ((event.type != KeyPress && event.type != KeyRelease) || !grabbed ||
            event.xkey.keycode != static_cast<unsigned>(grabbed_code))
          continue;
        // A release counts whatever the modifiers are, since they may be let go before the key.
        if (event.type == KeyRelease) {
          key_down = false;
          released_at = event.xkey.time;
          continue;
        }
        // Removes the two lock bits before comparing: Control+Alt with NumLock on arrives as 28
        // and becomes 12.
        const unsigned state = event.xkey.state & ~static_cast<unsigned>(LockMask | Mod2Mask);
        if (state != grabbed_mask) continue;
        // A release at 5000 followed by a press at 5000 is a repeat; a press at 5120 is a new one.
        const bool repeat = key_down || event.xkey.time == released_at;
        key_down = true;
        // Runs on this thread without the mutex; a slow handler delays later presses and requests.
        if (!repeat && on_press) on_press(*grabbed);
      }
      std::array<pollfd, 2> fds{{{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
      // An interrupted poll starts the round again.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) {
        // Reading sets the counter back to zero; otherwise poll would return at once every time.
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
      }
    }
    ungrab();
  }
};

X11HotkeyService::X11HotkeyService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11HotkeyService::~X11HotkeyService() {
  {
    const std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a waiter cannot miss it between testing its condition and going to
    // sleep.
    impl_->stopping = true;
  }
  impl_->answered.notify_all();
  impl_->wake();
  // The thread works on a raw pointer to Impl, so it must have ended before impl_ is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// An empty display name lets Xlib use the DISPLAY variable. On each error return no thread has
// started yet, and the destructor of Impl releases what was opened.
std::expected<std::unique_ptr<X11HotkeyService>, std::string> X11HotkeyService::open(
    const std::string& display, PressHandler on_press) {
  auto impl = std::make_unique<Impl>();
  auto& x = impl->x;
  x.handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x.handle == nullptr) return std::unexpected(std::string("libX11 is not available"));
  const bool bound = x.bind(x.open_display, "XOpenDisplay") &&
                     x.bind(x.close_display, "XCloseDisplay") &&
                     x.bind(x.default_root_window, "XDefaultRootWindow") &&
                     x.bind(x.string_to_keysym, "XStringToKeysym") &&
                     x.bind(x.keysym_to_keycode, "XKeysymToKeycode") &&
                     x.bind(x.grab_key, "XGrabKey") && x.bind(x.ungrab_key, "XUngrabKey") &&
                     x.bind(x.sync, "XSync") && x.bind(x.set_error_handler, "XSetErrorHandler") &&
                     x.bind(x.pending, "XPending") && x.bind(x.next_event, "XNextEvent") &&
                     x.bind(x.connection_number, "XConnectionNumber") && x.bind(x.flush, "XFlush");
  if (!bound) return std::unexpected(std::string("libX11 lacks a needed function"));
  impl->display = x.open_display(display.empty() ? nullptr : display.c_str());
  if (impl->display == nullptr) return std::unexpected(std::string("cannot open the X display"));
  impl->root = x.default_root_window(impl->display);
  // Optional: the repeat rule above also reads the server's release pairs.
  if (x.bind(x.set_detectable_auto_repeat, "XkbSetDetectableAutoRepeat")) {
    Bool supported = False;
    x.set_detectable_auto_repeat(impl->display, True, &supported);
  }
  // Non-blocking, so neither wake() nor the read in run() can hang on the counter.
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(std::string("eventfd failed"));
  // Set before the thread starts, because the thread reads it without a lock.
  impl->on_press = std::move(on_press);
  // Stays valid when the unique_ptr is moved into the service, since the Impl itself does not
  // move.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    runtime::set_current_thread_name("hot-key");
    raw->run();
  });
  return std::unique_ptr<X11HotkeyService>(new X11HotkeyService(std::move(impl)));
}

std::expected<void, std::string> X11HotkeyService::set_hotkey(
    const std::optional<app::Accelerator>& accelerator) {
  Impl::Request request{accelerator, std::nullopt};
  std::unique_lock lock(impl_->mutex);
  impl_->requests.push_back(&request);
  impl_->wake();
  // The wait ends only on an answer or a stop, which keeps the queued pointer to this stack object
  // valid for the thread's use.
  impl_->answered.wait(lock, [&] { return request.result.has_value() || impl_->stopping; });
  if (!request.result) return std::unexpected(std::string("the shortcut service stopped"));
  return std::move(*request.result);
}

// Turns a key name into the name XStringToKeysym expects: "R" gives "r", "F13" stays as it is,
// "Numpad5" gives "KP_5". Nothing is returned for an unknown name, which grab() reports as an
// error.
std::optional<std::string> X11HotkeyService::keysym_name(const std::string& key) {
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) return key;
  // Only the first digit is checked; an impossible name such as "F99" passes here and fails in
  // grab(), where it has no keysym.
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))
    return key;
  if (key.size() == 7 && key.starts_with("Numpad") &&
      std::isdigit(static_cast<unsigned char>(key[6])))
    return "KP_" + key.substr(6);
  // Names that no rule above covers. MediaPlay and MediaPlayPause share one X symbol, so a grab
  // for either takes the same key.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Backquote", "grave"},
      {"Backslash", "backslash"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Comma", "comma"},
      {"Equal", "equal"},
      {"Minus", "minus"},
      {"Period", "period"},
      {"Quote", "apostrophe"},
      {"Semicolon", "semicolon"},
      {"Slash", "slash"},
      {"Backspace", "BackSpace"},
      {"CapsLock", "Caps_Lock"},
      {"Enter", "Return"},
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Delete", "Delete"},
      {"End", "End"},
      {"Home", "Home"},
      {"Insert", "Insert"},
      {"PageDown", "Next"},
      {"PageUp", "Prior"},
      {"PrintScreen", "Print"},
      {"ScrollLock", "Scroll_Lock"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"ArrowUp", "Up"},
      {"Escape", "Escape"},
      {"NumLock", "Num_Lock"},
      {"NumpadAdd", "KP_Add"},
      {"NumpadDecimal", "KP_Decimal"},
      {"NumpadDivide", "KP_Divide"},
      {"NumpadEnter", "KP_Enter"},
      {"NumpadEqual", "KP_Equal"},
      {"NumpadMultiply", "KP_Multiply"},
      {"NumpadSubtract", "KP_Subtract"},
      {"AudioVolumeDown", "XF86AudioLowerVolume"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"},
      {"AudioVolumeMute", "XF86AudioMute"},
      {"MediaPlay", "XF86AudioPlay"},
      {"MediaPause", "XF86AudioPause"},
      {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaStop", "XF86AudioStop"},
      {"MediaTrackNext", "XF86AudioNext"},
      {"MediaTrackPrevious", "XF86AudioPrev"},
  };
  for (const auto& [canonical, keysym] : kNames) {
    if (key == canonical) return std::string(keysym);
  }
  return std::nullopt;
}

}  // namespace tamsu::shell
