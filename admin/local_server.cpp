#include "admin/local_server.h"

#include <glib.h>
#include <unistd.h>

#include "foundation/paths.h"

namespace {

// Runs in the started program before it is executed: a session of its own,
// so the terminal and process group of the tool do not take it down.
void detach_child(gpointer) {
    setsid();
}

}  // namespace

std::string local_server_path() {
    return get_parent_dir(get_app_path().c_str()) + kLocalServerProgram;
}

bool start_detached_program(const std::string& program, const std::vector<std::string>& args,
                            const std::string& folder, std::string& error) {
    std::vector<gchar*> argv;
    argv.push_back(const_cast<gchar*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<gchar*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    GError* failure = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate process that ends at once: nobody has to wait for it.
    gboolean ok = g_spawn_async(folder.c_str(), argv.data(), nullptr, G_SPAWN_DEFAULT, detach_child,
                                nullptr, nullptr, &failure);
    if (!ok) {
        error = failure != nullptr ? failure->message : "Failed to start program!";
        g_clear_error(&failure);
        return false;
    }
    return true;
}
