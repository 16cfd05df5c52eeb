/*
 * Runs the program from start-up to shutdown. admin_main sets up the log ring and crash handler
 * first, so that the steps after them are covered, then applies the command line, chooses the
 * language, starts GTK, loads the settings and builds the window. It blocks in gtk_main until the
 * loop is quit, then writes the settings back and removes the log targets last.
 */
#include "admin/admin_main.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "admin/gui_language.h"
#include "admin/gui_text.h"
#include "admin/main_window.h"
#include "admin/settings.h"
#include "foundation/circular_buffer.h"
#include "foundation/crash_report.h"
#include "foundation/debug_log.h"
#include "foundation/ini_file.h"
#include "foundation/paths.h"
#include "net/http_header.h"
#include "net/ssl_socket.h"

#ifndef QB_LOCALE_DIR
#define QB_LOCALE_DIR "/usr/share/locale/"
#endif

namespace {

constexpr int kLogRingSize = 100000;

}  // namespace

void read_admin_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        int values = 0;
        if (std::strcmp(arg, "--log_screen") == 0 || std::strcmp(arg, "--log_action") == 0) {
            values = 1;
        } else if (std::strcmp(arg, "--log_file") == 0) {
            values = 2;
        } else {
            continue;
        }
        // Both values must exist before argv is read: for "--log_file 4" argc is 3, i is 1 and
        // values is 2, so 1 + 2 >= 3 ends the reading.
        if (i + values >= argc) {
            debug_log(3, "Command line error: no file path parameter found!\n");
            return;
        }
        if (std::strcmp(arg, "--log_action") == 0) {
            debug_log_add_target(kLogTargetMemory, std::atoi(argv[i + 1]));
        } else if (std::strcmp(arg, "--log_file") == 0) {
            debug_log_add_target(kLogTargetFile, std::atoi(argv[i + 1]), argv[i + 2]);
        }
        // Steps over the values, so that a path spelled like an option is not read as one.
        i += values;
    }
}

std::string make_gui_crash_header(int signal) {
    std::string header =
        make_program_crash_header("QbSyncAdmin", kAdminVersion, __DATE__ " " __TIME__, signal);
    header += debug_log_format(
        "GTK version used: %d.%d.%d, compiled: %d.%d.%d\n", static_cast<int>(gtk_major_version),
        static_cast<int>(gtk_minor_version), static_cast<int>(gtk_micro_version), GTK_MAJOR_VERSION,
        GTK_MINOR_VERSION, GTK_MICRO_VERSION);
    return header;
}

int admin_main(int argc, char** argv) {
    ignore_sigpipe();
    debug_log_set_buffer(std::make_unique<CircularBuffer>(kLogRingSize));
    install_crash_handler("quillboxpro_crash_", get_data_dir(), make_gui_crash_header, nullptr);
    read_admin_command_line(argc, argv);
    // The default level applies only when --log_action has not already added the memory target.
    if (!debug_log_has_target(kLogTargetMemory)) {
        debug_log_add_target(kLogTargetMemory, 8);
    }

    // Before GTK reads the locale, so its own texts follow the same language.
    static GuiLanguage language(kTextDomain, QB_LOCALE_DIR);
    language.InitFromSystem();
    gtk_init(&argc, &argv);

    IniFile& settings = admin_settings();
    settings.Load(get_settings_path().c_str());
    // A local static is constructed when control first gets here, which is after gtk_init.
    static MainWindow main_window;
    main_window.Create();
    xSSLSocket::InitLibrary();
    xHttpHeader::InitStatusTexts();

    gtk_main();

    xSocket::Cleanup();
    // Stored before Save, so the flag's value at exit is the one written.
    settings.SetValue("Settings", "AlwaysOnTop", g_always_on_top);
    // A first run has no data directory yet.
    make_dirs(get_parent_dir(settings.GetPath().c_str()));
    settings.Save();
    debug_log_remove_all_targets();
    return 0;
}
