/*
 * Checks the globs as text and through GTK's own matcher. The helper plays the file chooser: it
 * gives a filter a made-up path and display name and reports whether that file would be listed. No
 * file has to exist.
 */
#include "file_filter.hpp"

#include <gtest/gtest.h>

namespace tamsu::shell {
namespace {

bool shows(GtkFileFilter* filter, const char* name) {
  const std::string path = std::string("/home/user/") + name;
  GtkFileFilterInfo info{};
  // `contains` says which members are filled in; GTK compares a pattern with the display name.
  info.contains =
      static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
  info.filename = path.c_str();
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) != FALSE;
}

// Recorders and phones name their files in capitals as often as not.
TEST(FileFilter, AnExtensionMatchesInAnyLetterCase) {
  // A new filter has a floating reference; sinking it makes the test its owner, so the unref at
  // the end frees it.
  GtkFileFilter* filter = g_object_ref_sink(
      new_file_filter({"Audio", {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus"}}));
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Audio");
  for (const char* name : {"call.mp3", "DS400001.MP3", "Voice 012.M4A", "memo.Wav", "tape.FLAC",
                           "a.b.OGG", "x.opus", "y.AAC"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(shows(filter, name));
  }
  for (const char* name : {"mp3", "notes.txt", "call.mp3.txt", "callmp3", "x.mp4", "clip.MOV"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(shows(filter, name));
  }
  g_object_unref(filter);
}

TEST(FileFilter, GlobsTakeWildcardCharactersLiterally) {
  EXPECT_EQ(extension_glob("m4a"), "*.[mM]4[aA]");
  EXPECT_EQ(extension_glob("md"), "*.[mM][dD]");
  EXPECT_EQ(extension_glob("a*"), "*.[aA][*]");
  GtkFileFilter* filter = g_object_ref_sink(new_file_filter({"Odd", {"a?"}}));
  EXPECT_TRUE(shows(filter, "x.A?"));
  EXPECT_FALSE(shows(filter, "x.ab"));
  g_object_unref(filter);
}

}  // namespace
}  // namespace tamsu::shell
