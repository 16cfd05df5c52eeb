#pragma once

// Driving the administration tool's real widgets from the test process. The
// tool runs its dialogs modally in nested main loops; a DialogScript answers
// them, one step per expected dialog, from a timer that runs inside those
// loops. Every wait is on a condition with a generous limit.

#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qbgui {

// Runs the main loop until `done` holds or `ms` pass; the result of `done`.
inline bool wait_until(const std::function<bool()>& done, int ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
        g_usleep(5000);
    }
    return true;
}

inline void flush_events() {
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
    }
    gdk_flush();
}

inline void collect_widgets(GtkWidget* root, GType type, std::vector<GtkWidget*>& out) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) {
        out.push_back(root);
    }
    if (GTK_IS_CONTAINER(root)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(root));
        for (GList* item = children; item != nullptr; item = item->next) {
            collect_widgets(static_cast<GtkWidget*>(item->data), type, out);
        }
        g_list_free(children);
    }
}

// The texts of every label in `root`, one per line.
inline std::string widget_text(GtkWidget* root) {
    std::vector<GtkWidget*> labels;
    collect_widgets(root, GTK_TYPE_LABEL, labels);
    std::string text;
    for (GtkWidget* label : labels) {
        text += gtk_label_get_text(GTK_LABEL(label));
        text += "\n";
    }
    return text;
}

// The button under `root` whose label (or stock id) is `label`; null when none.
inline GtkWidget* find_button(GtkWidget* root, const char* label) {
    std::vector<GtkWidget*> buttons;
    collect_widgets(root, GTK_TYPE_BUTTON, buttons);
    for (GtkWidget* button : buttons) {
        const gchar* text = gtk_button_get_label(GTK_BUTTON(button));
        if (text != nullptr && std::string(text) == label) {
            return button;
        }
    }
    return nullptr;
}

// Visible dialogs, newest last.
inline std::vector<GtkWidget*> visible_dialogs() {
    std::vector<GtkWidget*> dialogs;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = static_cast<GtkWidget*>(item->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(window)) {
            dialogs.push_back(window);
        }
    }
    g_list_free(windows);
    return dialogs;
}

// The popup menu on screen; null when none.
inline GtkWidget* visible_menu() {
    GtkWidget* menu = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = static_cast<GtkWidget*>(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(window)) {
            menu = child;
        }
    }
    g_list_free(windows);
    return menu;
}

// A mouse button released over a widget, delivered through GTK's event path.
inline void send_button_release(GtkWidget* widget, guint button) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    GdkWindow* window = GTK_IS_TREE_VIEW(widget)
                            ? gtk_tree_view_get_bin_window(GTK_TREE_VIEW(widget))
                            : gtk_widget_get_window(widget);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = 5;
    event->button.y = 5;
    event->button.button = button;
    event->button.device = gdk_device_get_core_pointer();
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

inline void send_key_press(GtkWidget* widget, guint keyval, guint state) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

// Right-clicks `view` and activates the entry `entry` of the menu that pops
// up; false when no such menu or entry appeared.
inline bool choose_from_menu(GtkWidget* view, const char* entry) {
    send_button_release(view, 3);
    GtkWidget* menu = nullptr;
    if (!wait_until([&] { return (menu = visible_menu()) != nullptr; }, 30000)) {
        return false;
    }
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* chosen = nullptr;
    for (GList* item = items; item != nullptr; item = item->next) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item->data));
        if (label != nullptr && GTK_IS_LABEL(label) &&
            std::string(gtk_label_get_text(GTK_LABEL(label))) == entry) {
            chosen = static_cast<GtkWidget*>(item->data);
        }
    }
    g_list_free(items);
    if (chosen == nullptr) {
        gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
        return false;
    }
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), chosen, TRUE);
    return true;
}

// Answers the dialogs an action opens. Each step names what the dialog must
// show and what to do with it; steps are taken in order. A dialog that no
// step expects is recorded and closed after a grace time, so a test fails
// instead of hanging.
class DialogScript {
  public:
    using Match = std::function<bool(GtkWidget*)>;
    using Act = std::function<void(GtkWidget*)>;

    DialogScript() { timer_ = g_timeout_add(50, &DialogScript::Tick, this); }
    ~DialogScript() { g_source_remove(timer_); }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    void Expect(const std::string& name, Match match, Act act) {
        steps_.push_back({name, std::move(match), std::move(act)});
    }
    // A message box whose text holds `text`; clicks `button` ("gtk-ok", ...).
    void ExpectBox(const std::string& text, const char* button) {
        std::string label = button;
        Expect(
            "box: " + text,
            [text](GtkWidget* dialog) {
                return !GTK_IS_FILE_CHOOSER(dialog) &&
                       widget_text(dialog).find(text) != std::string::npos;
            },
            [label](GtkWidget* dialog) {
                gtk_button_clicked(GTK_BUTTON(find_button(dialog, label.c_str())));
            });
    }

    // Steps not taken, and dialogs no step expected.
    std::string Problems() const {
        std::string text;
        for (const Step& step : steps_) {
            text += "not shown: " + step.name + "\n";
        }
        for (const std::string& dialog : unexpected_) {
            text += "unexpected dialog: " + dialog + "\n";
        }
        return text;
    }
    // The text of every dialog a step answered, in order.
    const std::vector<std::string>& Answered() const { return answered_; }

  private:
    struct Step {
        std::string name;
        Match match;
        Act act;
    };

    static gboolean Tick(gpointer data) {
        static_cast<DialogScript*>(data)->Check();
        return TRUE;
    }

    // Runs an answer from its own source: the answer may open a nested loop
    // in which this timer must keep running.
    struct Pending {
        DialogScript* script;
        GtkWidget* dialog;
        Act act;
    };
    static gboolean RunPending(gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        pending->script->busy_ = false;
        pending->act(pending->dialog);
        g_object_unref(pending->dialog);
        delete pending;
        return FALSE;
    }

    void Check() {
        if (busy_) {
            return;
        }
        std::vector<GtkWidget*> dialogs = visible_dialogs();
        for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
            GtkWidget* dialog = *it;
            if (!steps_.empty() && gtk_widget_get_mapped(dialog) && steps_.front().match(dialog)) {
                g_object_set_data(G_OBJECT(dialog), "qbgui-answered", GINT_TO_POINTER(1));
                answered_.push_back(widget_text(dialog));
                busy_ = true;
                g_idle_add(&DialogScript::RunPending,
                           new Pending{this, GTK_WIDGET(g_object_ref(dialog)), steps_.front().act});
                steps_.pop_front();
                stray_since_ = {};
                last_answer_ = std::chrono::steady_clock::now();
                return;
            }
        }
        // A dialog that stays open long after its answer: give up on it.
        auto now = std::chrono::steady_clock::now();
        if (!dialogs.empty() && now - last_answer_ > std::chrono::seconds(120)) {
            unexpected_.push_back("stuck: " + widget_text(dialogs.back()));
            last_answer_ = now;
            gtk_dialog_response(GTK_DIALOG(dialogs.back()), GTK_RESPONSE_DELETE_EVENT);
            return;
        }
        // A dialog no step has answered and none expects.
        for (GtkWidget* dialog : dialogs) {
            if (g_object_get_data(G_OBJECT(dialog), "qbgui-answered") != nullptr) {
                continue;
            }
            if (stray_since_ == std::chrono::steady_clock::time_point{}) {
                stray_since_ = now;
            } else if (now - stray_since_ > std::chrono::seconds(10)) {
                unexpected_.push_back(widget_text(dialog));
                stray_since_ = {};
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
            }
            return;
        }
    }

    guint timer_ = 0;
    bool busy_ = false;
    std::deque<Step> steps_;
    std::vector<std::string> answered_;
    std::vector<std::string> unexpected_;
    std::chrono::steady_clock::time_point stray_since_{};
    std::chrono::steady_clock::time_point last_answer_ = std::chrono::steady_clock::now();
};

// Saves what the window shows as a PNG; false when nothing could be read.
inline bool save_screenshot(GtkWidget* window, const std::string& path) {
    flush_events();
    gdk_window_process_all_updates();
    gdk_flush();
    GdkWindow* drawable = gtk_widget_get_window(window);
    int width = 0;
    int height = 0;
    gdk_drawable_get_size(drawable, &width, &height);
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_drawable(nullptr, drawable, nullptr, 0, 0, 0, 0, width, height);
    if (shot == nullptr) {
        return false;
    }
    bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr) != 0;
    g_object_unref(shot);
    return ok;
}

}  // namespace qbgui
