/*
 * Builds a modal GTK dialog for a user name and a password typed twice, and answers OK only once
 * the entries pass its checks. The widgets are filed by name on the dialog window and fetched
 * again with find_widget, so a name has to be the same string in both places. The constructor
 * builds them, connects OK and then applies the stored check button state; Destroy saves that
 * state and empties the passwords while the widgets still exist. Callers have to read the name and
 * password before that, since the getters return an empty string once there is no widget.
 */
#include "admin/user_dialog.h"

#include <cstring>

#include "admin/gui_text.h"
#include "admin/message_box.h"
#include "admin/settings.h"
#include "admin/widget_names.h"
#include "foundation/ini_file.h"

namespace {

constexpr int kDialogWidth = 300;  // natural height
// Room around each prompt's text.
constexpr gint kPromptPaddingX = 7;
constexpr gint kPromptPaddingY = 5;

// A key beside the password prompt.
const char* const kKeyIcon[] = {
    "16 16 5 1",        "  c None",         ". c #6B4E00",      "+ c #E8B82E",
    "@ c #FFE58A",      "# c #A07A10",      "                ", "    ......      ",
    "   .@@@@++.     ", "  .@+....++.    ", "  .@.    .+.    ", "  .@.    .+.    ",
    "  .++....++.    ", "   .++++++.     ", "    ..##..      ", "     .#+.       ",
    "     .#+....    ", "     .#++##.    ", "     .#+....    ", "     .#++#.     ",
    "     .#+...     ", "      ..        ",
};

// Packs `widget` into `box` without expand or fill, registers it under
// `name` (when given) and shows it.
void pack(GtkWidget* dialog, GtkWidget* box, GtkWidget* widget, const char* name) {
    gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
    if (name != nullptr) {
        register_widget(dialog, name, widget);
    }
    gtk_widget_show(widget);
}

GtkWidget* prompt_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
    // 0 puts the text at the left edge and 0.5 centres it vertically. The justification above only
    // lines up the rows of a multi-line text with each other.
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
    gtk_misc_set_padding(GTK_MISC(label), kPromptPaddingX, kPromptPaddingY);
    return label;
}

GtkWidget* text_entry(bool hidden) {
    GtkWidget* entry = gtk_entry_new();
    // Enter in an entry presses the default button, OK, and so runs the same checks as a click.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_visibility(GTK_ENTRY(entry), hidden ? FALSE : TRUE);
    return entry;
}

// The prompts, entries and check button, in "vbox1" of the content area.
void add_user_fields(GtkWidget* dialog) {
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    // The content area comes with the dialog, so it is registered but not packed.
    register_widget(dialog, "dialog_vbox1", content);
    gtk_widget_show(content);
    GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), vbox, TRUE, TRUE, 0);
    register_widget(dialog, "vbox1", vbox);
    gtk_widget_show(vbox);

    pack(dialog, vbox, prompt_label(tr("User Name:")), nullptr);
    pack(dialog, vbox, text_entry(false), "entry0");

    GtkWidget* row = gtk_hbox_new(FALSE, 0);
    pack(dialog, vbox, row, nullptr);
    // The cast only drops the const of the pointer array to fit GTK's signature; the icon data is
    // read, not changed.
    GdkPixbuf* icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(kKeyIcon));
    pack(dialog, row, gtk_image_new_from_pixbuf(icon), nullptr);
    // The image holds its own reference, so the one from creation is given up here.
    g_object_unref(icon);
    // Registered, unlike the other prompts, because SetLabel replaces its text.
    pack(dialog, row, prompt_label(tr("Please enter the new password:")), "label1");

    pack(dialog, vbox, text_entry(true), "entry1");
    pack(dialog, vbox, prompt_label(tr("Please enter the new password (once more):")), nullptr);
    pack(dialog, vbox, text_entry(true), "entry2");
    GtkWidget* show = gtk_check_button_new_with_mnemonic(tr("_Show passwords"));
    pack(dialog, vbox, show, "checkbutton1");
    g_signal_connect(show, "clicked", G_CALLBACK(on_show_passwords_toggled), dialog);
}

// Cancel and OK in the action area; OK is the default.
void add_user_buttons(GtkWidget* dialog) {
    GtkWidget* actions = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    register_widget(dialog, "dialog_action_area1", actions);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(actions), GTK_BUTTONBOX_END);
    GtkWidget* cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
    // As an action widget Cancel sends its response by itself, so the entry checks do not run for
    // it.
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), cancel, GTK_RESPONSE_CANCEL);
    gtk_widget_set_can_default(cancel, TRUE);
    register_widget(dialog, "cancelbutton1", cancel);
    gtk_widget_show(cancel);
    // OK has no answer of its own: its handler answers once the checks pass.
    GtkWidget* ok = gtk_button_new_from_stock(GTK_STOCK_OK);
    gtk_box_pack_end(GTK_BOX(actions), ok, FALSE, FALSE, 0);
    gtk_widget_set_can_default(ok, TRUE);
    // Works only after the button may be the default and sits inside the window, hence after the
    // packing.
    gtk_widget_grab_default(ok);
    register_widget(dialog, "okbutton1", ok);
    gtk_widget_show(ok);
}

}  // namespace

GtkWidget* create_user_dialog(GtkWidget* parent) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), tr("User Information"));
    set_up_modal_window(dialog, parent);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_default_size(GTK_WINDOW(dialog), kDialogWidth, -1);
    register_widget(dialog, "dialog1", dialog);
    add_user_fields(dialog);
    add_user_buttons(dialog);
    return dialog;
}

UserDialog::UserDialog(GtkWidget* parent) {
    Create(parent);
    if (read_setting("Other", "ShowPassword", false)) {
        // Setting the button active emits "clicked", whose handler is already connected, so the
        // password entries become visible together with the check mark.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(find_widget(widget_, "checkbutton1")), TRUE);
    }
}

UserDialog::~UserDialog() {
    // Called here because the base destructor can no longer reach this override, and the passwords
    // would not be emptied.
    Destroy();
}

void UserDialog::Create(GtkWidget* parent) {
    SetWidget(create_user_dialog(parent));
    // The handler gets the UserDialog rather than the window, as it has to ask IsNameEditable.
    g_signal_connect(find_widget(widget_, "okbutton1"), "clicked", G_CALLBACK(on_user_dialog_ok),
                     this);
}

void UserDialog::Destroy() {
    // The null check lets the destructor run this again after an earlier Destroy has let go of the
    // widget.
    if (widget_ != nullptr) {
        GtkWidget* show = find_widget(widget_, "checkbutton1");
        // Saved however the dialog was answered, Cancel included.
        admin_settings().SetValue("Other", "ShowPassword",
                                  gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(show)) != 0);
        gtk_entry_set_text(GTK_ENTRY(find_widget(widget_, "entry1")), "");
        gtk_entry_set_text(GTK_ENTRY(find_widget(widget_, "entry2")), "");
    }
    Dialog::Destroy();
}

void UserDialog::SetUserName(const char* name, bool editable) {
    GtkWidget* entry = find_widget(widget_, "entry0");
    gtk_entry_set_text(GTK_ENTRY(entry), name != nullptr ? name : "");
    gtk_editable_set_editable(GTK_EDITABLE(entry), editable);
    // The OK handler reads this: a fixed name is not checked for being empty, as the user could
    // not correct it.
    name_editable_ = editable;
}

std::string UserDialog::EntryText(const char* name) const {
    GtkWidget* entry = widget_ != nullptr ? find_widget(widget_, name) : nullptr;
    const char* text = entry != nullptr ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr;
    // The text is copied, so the result stays valid after the entry is emptied or destroyed.
    return text != nullptr ? text : "";
}

std::string UserDialog::GetUserName() const {
    return EntryText("entry0");
}

std::string UserDialog::GetPassword() const {
    return EntryText("entry1");
}

void UserDialog::SetLabel(const char* text) {
    gtk_label_set_text(GTK_LABEL(find_widget(widget_, "label1")), text);
}

// The checks run in order and stop at the first failure; returning without a response is what
// keeps the dialog open.
void on_user_dialog_ok(GtkButton*, gpointer user_dialog) {
    auto* dialog = static_cast<UserDialog*>(user_dialog);
    GtkWidget* widget = dialog->GetWidget();
    GtkWidget* name = find_widget(widget, "entry0");
    GtkWidget* first = find_widget(widget, "entry1");
    GtkWidget* second = find_widget(widget, "entry2");
    if (dialog->IsNameEditable() && gtk_entry_get_text(GTK_ENTRY(name))[0] == '\0') {
        show_message_box(tr("User name must not be empty!"), widget, kButtonsOk);
        gtk_widget_grab_focus(name);
        return;
    }
    if (gtk_entry_get_text(GTK_ENTRY(first))[0] == '\0') {
        show_message_box(tr("Password must not be empty!"), widget, kButtonsOk);
        gtk_widget_grab_focus(first);
        return;
    }
    // The comparison is exact, so "Secret" and "secret" differ. A second entry left empty also
    // ends here, since the first is known to hold text.
    if (std::strcmp(gtk_entry_get_text(GTK_ENTRY(first)), gtk_entry_get_text(GTK_ENTRY(second))) !=
        0) {
        show_message_box(tr("Passwords do not match! Check for typing errors."), widget,
                         kButtonsOk);
        return;
    }
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
}

void on_show_passwords_toggled(GtkToggleButton* button, gpointer user_data) {
    // The data is the dialog window, not a UserDialog: the signal is connected while the widgets
    // are built, with no object at hand.
    auto* dialog = static_cast<GtkWidget*>(user_data);
    gboolean show = gtk_toggle_button_get_active(button);
    gtk_entry_set_visibility(GTK_ENTRY(find_widget(dialog, "entry1")), show);
    gtk_entry_set_visibility(GTK_ENTRY(find_widget(dialog, "entry2")), show);
}
