#pragma once

// The tool's modal message boxes: a text with OK, or with Yes and No, run in a
// nested main loop over the parent their caller passes (the main window, or
// the dialog they answer); a box given no parent stands alone.

#include <gtk/gtk.h>

#include <string>

// Buttons arguments of show_message_box.
inline constexpr int kButtonsOk = 1;
inline constexpr int kButtonsYesNo = 4;

// The GTK response: GTK_RESPONSE_OK, GTK_RESPONSE_YES or GTK_RESPONSE_NO;
// GTK_RESPONSE_DELETE_EVENT when the box is closed. The text is shown as it
// is (no markup).
int show_message_box(const char* text, GtkWidget* parent, int buttons);
// GTK_RESPONSE_YES, GTK_RESPONSE_NO or GTK_RESPONSE_CANCEL (also for a closed
// box).
int ask_yes_no_cancel(const char* text, GtkWidget* parent);

// The trust prompt of the REST client: shows the server and its certificate's
// SHA-256 fingerprint and asks whether to trust it, over the window that
// `parent_window` (the client's user data, a GtkWidget) names.
bool confirm_server_certificate(const std::string& host, int port, const std::string& fingerprint,
                                void* parent_window);
