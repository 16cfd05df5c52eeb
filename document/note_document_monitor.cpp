// NoteDocument: the GIO file monitor that tells the host when the document's
// file changes on disk.

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/paths.h"

namespace {

// Set once by the host before documents are opened, then only read.
NoteDocument::FileChangeHandler g_file_change_handler = nullptr;

}  // namespace

// The handler must be set before a monitor starts, since StartFileMonitor does nothing without
// one. StopFileMonitor finds the connection by this same function pointer, so exchanging it while
// a monitor runs would make that search miss.
void NoteDocument::SetFileChangeHandler(FileChangeHandler handler) {
    g_file_change_handler = handler;
}

// Stopping first keeps one monitor per document and lets a repeated call follow a changed path.
// After a format fails to load, Load has emptied the path, so only the stop takes effect.
void NoteDocument::StartFileMonitor() {
    StopFileMonitor();
    if (!file_monitor_allowed || !g_file_change_handler || path.empty() ||
        !is_html_document(path.c_str())) {
        return;
    }
    debug_log(5, "Register file change monitor for this format\n");
    GFile* file = g_file_new_for_path(path.c_str());
    if (!file) {
        debug_log(5, "File change monitor - failed to access file: %s\n", path.c_str());
        return;
    }
    GError* error = nullptr;
    file_monitor_ = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &error);
    if (!file_monitor_) {
        debug_log(5, "File change monitor - failed to create file monitor object\n");
        g_clear_error(&error);
    } else {
        debug_log(5, "Set rate limit\n");
        // The limit is in milliseconds: GIO reports consecutive changes to the file at most about
        // twice a second.
        g_file_monitor_set_rate_limit(file_monitor_, 500);
        // The handler receives the runtime ID packed into a pointer, not the document's address.
        // StopFileMonitor has to pass the same value to find this connection.
        g_signal_connect_data(file_monitor_, "changed", G_CALLBACK(g_file_change_handler),
                              GINT_TO_POINTER(runtime_id_), nullptr, static_cast<GConnectFlags>(0));
        debug_log(5, "File change monitor - started\n");
    }
    g_object_unref(file);
}

// Does nothing without a monitor, so it can be called repeatedly. Save calls it before writing,
// which keeps its own replacement of the file from being reported.
void NoteDocument::StopFileMonitor() {
    if (!file_monitor_) {
        return;
    }
    debug_log(5, "Cancel file change monitor\n");
    if (g_file_change_handler) {
        // Only function and data are matched; the zeros and the null stand for criteria the mask
        // leaves out.
        guint disconnected = g_signal_handlers_disconnect_matched(
            file_monitor_, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA),
            0, 0, nullptr, reinterpret_cast<gpointer>(g_file_change_handler),
            GINT_TO_POINTER(runtime_id_));
        if (disconnected == 0) {
            debug_log(2, "Failed to disconnect file change monitor signal handler\n");
        }
    }
    if (!g_file_monitor_cancel(file_monitor_)) {
        debug_log(2, "Failed to cancel file change monitor\n");
    }
    // Releasing the monitor also drops any handler left connected.
    g_object_unref(file_monitor_);
    file_monitor_ = nullptr;
    debug_log(5, "Cancel file change monitor - done\n");
}
