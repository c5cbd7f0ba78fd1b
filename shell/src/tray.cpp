/*
 * Shows a tray icon with a menu through an app-indicator library loaded at run time, so a desktop
 * without that library gives an error string instead of a program that cannot start. Tray::create
 * loads the library, looks up its calls, writes the icon to a folder, builds the GTK menu and
 * activates the indicator last. If a step fails, the destructor of Impl undoes what was already
 * made. GTK must be initialised before create is called. Apart from that path,
 * status_notifier_host_registered asks the session bus whether a host for such icons is present.
 */
#include "tamsu/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "tamsu/common/process_exists.hpp"

namespace tamsu::shell {
namespace {

// The few app-indicator calls used, as the library exports them.
using IndicatorNew = void* (*)(const gchar* id, const gchar* icon_name, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetTitle = void (*)(void* indicator, const gchar* title);
using IndicatorSetIconThemePath = void (*)(void* indicator, const gchar* path);

// The library's header is not included, so these numbers must equal the values of its category and
// status enumerations.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Null when the library does not export the name. Nothing checks F against the real signature, so
// the aliases above must match it exactly.
template <typename F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// `data` points at a TrayItem owned by Impl::items, which must outlive the menu entry. An item
// without a callback does nothing.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayItem*>(data);
  if (item->activate) item->activate();
}

constexpr std::string_view kIconFolderPrefix = "tamsu-tray-";

// The icon folders of runs that ended: "tamsu-tray-{pid}-{random}" whose
// process is gone, or is this one before a restart (which keeps the process
// id; a process has one tray at a time, made when it has none). A run ends
// without tearing its tray down (and a killed one cannot), so each would
// otherwise leave its folder in the runtime directory until the user logs
// out.
void remove_ended_icon_folders(const std::filesystem::path& runtime_dir) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  // With the error code overloads, a missing or unreadable directory just ends the sweep; making
  // the tray goes on.
  std::filesystem::directory_iterator it(runtime_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kIconFolderPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kIconFolderPrefix.size());
    std::uint32_t pid = 0;
    // For "tamsu-tray-4312-Ab3dE9" the rest is "4312-Ab3dE9": 4312 is parsed and `end` stands at
    // the dash. "tamsu-tray-GHWG13" has no leading number and is left alone. The test for the end
    // of the text comes before `*end` is read.
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != '-')
      continue;
    if (pid != own && common::process_exists(pid)) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

}  // namespace

// Any failure reads as "no host": no session bus, no watcher, a timeout or a reply of another
// type. The call blocks its thread, for the property request at most limit_ms.
bool status_notifier_host_registered(int limit_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // NO_AUTO_START keeps the question from launching a watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  // The "v" format hands out a new reference, so `value` is released apart from `reply`. Its type
  // is checked first because g_variant_get_boolean requires a boolean.
  g_variant_get(reply, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value) != FALSE;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

struct Tray::Impl {
  void* library = nullptr;
  std::string library_name;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Held by pointer so that an item keeps its address while the vector grows; the signal handlers
  // keep that address.
  std::vector<std::unique_ptr<TrayItem>> items;
  std::filesystem::path icon_dir;
  IndicatorSetTitle set_title = nullptr;

  // Works on a half-built Impl too, since each member is null or empty until its step succeeded.
  // The body runs before the members are destroyed, so the menu goes while its items still exist.
  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) gtk_widget_destroy(menu);
    if (!icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
    // The library stays loaded: GLib types it registered cannot go away.
  }
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  std::string tried;
  for (const std::string& name : options.libraries) {
    // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can still be
    // tried, and not at a later call.
    impl->library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (impl->library != nullptr) {
      impl->library_name = name;
      break;
    }
    tried += (tried.empty() ? "" : ", ") + name;
  }
  if (impl->library == nullptr)
    return std::unexpected(fmt::format("no app-indicator library ({})", tried));

  auto make = symbol<IndicatorNew>(impl->library, "app_indicator_new");
  auto set_status = symbol<IndicatorSetStatus>(impl->library, "app_indicator_set_status");
  auto set_menu = symbol<IndicatorSetMenu>(impl->library, "app_indicator_set_menu");
  auto set_icon_path =
      symbol<IndicatorSetIconThemePath>(impl->library, "app_indicator_set_icon_theme_path");
  impl->set_title = symbol<IndicatorSetTitle>(impl->library, "app_indicator_set_title");
  if (make == nullptr || set_status == nullptr || set_menu == nullptr || set_icon_path == nullptr ||
      impl->set_title == nullptr) {
    return std::unexpected(fmt::format("{} lacks the app-indicator calls", impl->library_name));
  }

  // The indicator takes an icon by name from a folder; the mark is written
  // into a private folder of the user's runtime directory.
  std::string icon_name = "tamsu";
  if (options.icon != nullptr) {
    const std::filesystem::path runtime_dir = g_get_user_runtime_dir();
    // Must come before the new folder is made: the sweep also deletes folders that carry this
    // process's id.
    remove_ended_icon_folders(runtime_dir);
    std::string pattern =
        (runtime_dir / fmt::format("{}{}-XXXXXX", kIconFolderPrefix, ::getpid())).string();
    if (g_mkdtemp_full(pattern.data(), 0700) == nullptr)
      return std::unexpected(std::string("no folder for the icon"));
    // Recorded at once, so that every later error return removes the folder.
    impl->icon_dir = pattern;
    icon_name = "tamsu-tray";
    // The pixbuf borrows the pixels, so the icon must stay alive until the save is done. Each row
    // is four bytes per pixel, RGBA without padding.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 app::kWindowIconSide, app::kWindowIconSide,
                                                 app::kWindowIconSide * 4, nullptr, nullptr);
    std::string file = (impl->icon_dir / (icon_name + ".png")).string();
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::unexpected(std::string("cannot write the tray icon"));
  }

  impl->indicator = make(options.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
  if (impl->indicator == nullptr)
    return std::unexpected(std::string("the indicator was not created"));
  if (!impl->icon_dir.empty()) set_icon_path(impl->indicator, impl->icon_dir.c_str());

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  for (TrayItem& item : options.items) {
    // The label is read from the stored item below, because this move empties the one in
    // `options`.
    impl->items.push_back(std::make_unique<TrayItem>(std::move(item)));
    GtkWidget* entry = gtk_menu_item_new_with_label(impl->items.back()->label.c_str());
    g_signal_connect_data(entry, "activate", reinterpret_cast<GCallback>(&on_item_activate),
                          impl->items.back().get(), nullptr, GConnectFlags{});
    gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(impl->menu), entry);
    gtk_widget_show(entry);
  }
  set_menu(impl->indicator, reinterpret_cast<GtkMenu*>(impl->menu));
  impl->set_title(impl->indicator, options.title.c_str());
  // Activated last, once the icon, menu and title are in place.
  set_status(impl->indicator, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

// The copy supplies the terminating null that a string_view need not have.
void Tray::set_title(std::string_view title) {
  std::string text(title);
  impl_->set_title(impl_->indicator, text.c_str());
}

const std::string& Tray::library() const { return impl_->library_name; }

}  // namespace tamsu::shell
