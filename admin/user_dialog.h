#pragma once

// UserDialog: asks for a user name and a new password, typed twice. OK closes
// the dialog only when the name (if editable) and the password are not empty
// and both password entries agree; otherwise a message says what is wrong and
// the dialog stays. "_Show passwords" is remembered in Other/ShowPassword.
//
// Registered widget names: "dialog1", "dialog_vbox1", "vbox1", "entry0"
// (name), "label1", "entry1" and "entry2" (passwords), "checkbutton1",
// "dialog_action_area1", "cancelbutton1", "okbutton1".
//
// The password entries are emptied when the dialog is destroyed, which makes
// GTK overwrite their text; callers wipe their copies (wipe_text).

#include <string>

#include "admin/dialog.h"

class UserDialog : public Dialog {
  public:
    // Built for `parent` (the main window); "_Show passwords" from the
    // settings.
    explicit UserDialog(GtkWidget* parent);
    ~UserDialog() override;

    void Create(GtkWidget* parent) override;
    // Writes Other/ShowPassword, empties the password entries, then
    // Dialog::Destroy.
    void Destroy() override;

    void SetUserName(const char* name, bool editable);
    std::string GetUserName() const;
    std::string GetPassword() const;
    void SetLabel(const char* text);
    bool IsNameEditable() const { return name_editable_; }

  private:
    std::string EntryText(const char* name) const;

    bool name_editable_ = true;
};

// Builds the dialog's widgets (unshown buttons' handlers are not connected).
GtkWidget* create_user_dialog(GtkWidget* parent);
// "clicked" of "okbutton1": the checks, then the answer GTK_RESPONSE_OK.
void on_user_dialog_ok(GtkButton* button, gpointer user_dialog);
// "clicked" of "checkbutton1": shows or hides both passwords.
void on_show_passwords_toggled(GtkToggleButton* button, gpointer user_data);
