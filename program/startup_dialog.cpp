/*
 * Builds a modal GTK message box, blocks on it until the user answers, and destroys it before the
 * answer is returned as a choice.
 */
#include "startup_dialog.hpp"

#include <gtk/gtk.h>

namespace tamsu::program {

std::optional<ProfileFallbackChoice> ask_profile_fallback(int* argc, char*** argv,
                                                          const std::string& reason) {
  // Unlike gtk_init, this returns false when no display opens instead of ending the process; it
  // also removes GTK's own options from argv.
  if (!gtk_init_check(argc, argv)) return std::nullopt;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                             "The profile folder Tamsu was set to use can't be used.");
  // The reason goes in as an argument, so a percent sign in a path prints as it is.
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "%s\n\nTamsu can start with the default folder instead; your recordings and keys in the "
      "chosen folder are left as they are.",
      reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tamsu profile folder unusable");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Use the default folder", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window system take the dialog down before the program goes on.
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the window yields GTK_RESPONSE_DELETE_EVENT, which falls to Quit with every response
  // but ACCEPT.
  return response == GTK_RESPONSE_ACCEPT ? ProfileFallbackChoice::UseDefault
                                         : ProfileFallbackChoice::Quit;
}

}  // namespace tamsu::program
