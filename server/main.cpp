// QbSyncServer: the sync server program.
//
// Exit codes: 0 for "--version", a service verb and a requested stop
// (SIGINT, SIGTERM); 1 when the configuration cannot be read, a start-up
// step fails or an exception escapes.

#include <exception>
#include <string>

#include "foundation/debug_log.h"
#include "foundation/ini_file.h"
#include "server/config_warnings.h"
#include "server/heap_release.h"
#include "server/run_server.h"
#include "server/server_config.h"
#include "server/win_service.h"

int main(int argc, char** argv) {
    // Before any other thread allocates (heap_release.h).
    const bool heap_trimmed = set_heap_trim_threshold();
    // The command line's own messages show on the console.
    debug_log_add_target(kLogTargetConsole, kDefaultLogScreenLevel);
    if (!heap_trimmed) {
        debug_log(3,
                  "The C library refused the heap's trim threshold: memory that closed "
                  "documents freed may stay with the process\n");
    }

    ServerSettings settings;
    if (!parse_command_line(argc, argv, settings)) {
        debug_log_remove_all_targets();
        return 0;
    }
    std::string error;
    IniFile ini;
    if (!load_config(settings, ini, error)) {
        debug_log(2, "%s\n", error.c_str());
        debug_log_remove_all_targets();
        return 1;
    }
    apply_log_settings(settings);
    // After the log settings, so the warnings reach the log file too.
    log_config_warnings(ini, settings.config_path);

    int exit_code = 0;
    try {
        CWinServiceSkeleton service([&settings] { return run_server(settings); });
        if (service.HandleCommandLine(argc, argv)) {
            exit_code = service.ExitCode();
        } else {
            exit_code = run_server(settings);
        }
    } catch (const std::exception& e) {
        debug_log(2, "Critical error! Unhnadled exception: %s\n", e.what());
        exit_code = 1;
    }
    debug_log_remove_all_targets();
    return exit_code;
}
