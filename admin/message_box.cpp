/*
 * Builds a dialog, runs it with gtk_dialog_run and destroys it before returning, so callers see a
 * plain blocking call that yields the answer. Plain boxes and the three-way question start from
 * different GTK dialogs but share the settings of set_up_box. The certificate question is a Yes/No
 * box whose answer is narrowed to a bool.
 */
#include "admin/message_box.h"

#include "admin/dialog.h"
#include "admin/gui_text.h"

namespace {

// The content area's frame and the room between the text and the buttons.
constexpr guint kBoxBorderWidth = 7;
constexpr gint kBoxSpacing = 10;

// The settings every box and question shares.
void set_up_box(GtkWidget* dialog, GtkWidget* parent) {
    gtk_window_set_title(GTK_WINDOW(dialog), tr("Info"));
    set_up_modal_window(dialog, parent);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    // The GdkWindow exists only once the widget is realized, and the next call needs it to set the
    // decorations before the dialog is shown.
    gtk_widget_realize(dialog);
    gdk_window_set_decorations(gtk_widget_get_window(dialog),
                               static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE));
}

}  // namespace

int show_message_box(const char* text, GtkWidget* parent, int buttons) {
    GtkWidget* dialog = gtk_dialog_new();
    set_up_box(dialog, parent);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), kBoxBorderWidth);
    gtk_box_set_spacing(GTK_BOX(content), kBoxSpacing);
    GtkWidget* label = gtk_label_new(text);
    gtk_box_pack_start(GTK_BOX(content), label, TRUE, TRUE, 0);
    gtk_widget_show(label);

    // Any other value of `buttons` adds no button, which leaves closing the box as the way out.
    if (buttons == kButtonsOk) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), GTK_STOCK_OK, GTK_RESPONSE_OK);
    } else if (buttons == kButtonsYesNo) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), GTK_STOCK_YES, GTK_RESPONSE_YES);
        gtk_dialog_add_button(GTK_DIALOG(dialog), GTK_STOCK_NO, GTK_RESPONSE_NO);
    }
    gtk_widget_grab_focus(dialog);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // gtk_dialog_run leaves the dialog alive; destroying it also takes the label and the buttons.
    gtk_widget_destroy(dialog);
    return response;
}

int ask_yes_no_cancel(const char* text, GtkWidget* parent) {
    // The "%s" format keeps a percent sign in `text` from being read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(parent != nullptr ? GTK_WINDOW(parent) : nullptr,
                                               GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", text);
    set_up_box(dialog, parent);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), GTK_STOCK_YES, GTK_RESPONSE_YES, GTK_STOCK_NO,
                           GTK_RESPONSE_NO, GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, nullptr);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_DELETE_EVENT ? GTK_RESPONSE_CANCEL : response;
}

bool confirm_server_certificate(const std::string& host, int port, const std::string& fingerprint,
                                void* parent_window) {
    // A translation must keep %s, %d and %s in this order, as they take host, port and
    // fingerprint.
    gchar* text = g_strdup_printf(
        tr("The server %s:%d presents a certificate this tool has not seen before.\n\n"
           "SHA-256 fingerprint:\n%s\n\n"
           "Compare it with the fingerprint in the server's start-up log.\n"
           "Trust this certificate?"),
        host.c_str(), port, fingerprint.c_str());
    int response = show_message_box(text, static_cast<GtkWidget*>(parent_window), kButtonsYesNo);
    g_free(text);
    // Only an explicit Yes trusts the server; No and a closed box both refuse.
    return response == GTK_RESPONSE_YES;
}
