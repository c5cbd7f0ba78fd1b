// Writes the program's menu icons: the logo mark of the window icon at the
// icon theme's sizes, as {out}/{N}x{N}/apps/tamsu.png (the layout of
// share/icons/hicolor), for the install and the package.
//
//   tamsu-write-icons OUT_DIR
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/app/app_context.hpp"

namespace {

// Draws the mark afresh for each side length and saves it as a PNG, one folder per size. `main`
// stops at the first folder or file that fails and leaves the icons already written in place. The
// exit status is 0 only when all seven sizes are saved, 1 after a failure and 2 for a wrong
// argument count.
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

bool write_png(const std::filesystem::path& path, int side) {
  std::vector<std::uint8_t> pixels = tamsu::app::draw_logo_mark(side);
  // The pixbuf borrows the vector's memory: with no destroy callback it neither copies nor frees
  // it, so `pixels` must outlive the unref below. Rows are packed RGBA, so side 16 has a 64-byte
  // stride.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, side,
                                               side, side * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "tamsu-write-icons: %s: %s\n", path.c_str(),
                 error != nullptr ? error->message : "not written");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsu-write-icons OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  for (int side : kSizes) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const std::filesystem::path folder = out / size / "apps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "tamsu-write-icons: %s: %s\n", folder.c_str(), ec.message().c_str());
      return 1;
    }
    if (!write_png(folder / "tamsu.png", side)) return 1;
  }
  return 0;
}
