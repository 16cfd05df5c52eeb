/*
 * Maps the server's service commands onto systemd, with the first argument choosing between
 * managing the unit, printing the usage and running the server. Installing builds the unit text,
 * writes it and has systemctl reload; removing stops the unit before deleting its file and
 * reloading. Whether the process runs as root decides both the unit folder and the --user switch,
 * so a unit must be stopped or removed by the same kind of user that installed it.
 */
#include "server/win_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/paths.h"
#include "server/process_runner.h"
#include "server/server_config.h"
#include "server/service_notify.h"
#include "server/systemd_unit.h"

namespace {

// Root installs a system unit; anyone else a unit of their own manager.
bool is_user_unit() {
    return ::geteuid() != 0;
}

// systemctl [--user] <args...>; false when systemctl is missing or fails.
bool systemctl(const std::vector<std::string>& args) {
    std::string program = find_program("systemctl");
    if (program.empty()) {
        // The message uses the first argument, so callers must pass at least one.
        debug_log(4, "systemctl not found; skipped: systemctl %s\n", args.front().c_str());
        return false;
    }
    std::vector<std::string> argv{program};
    // The switch goes ahead of the verb; for a non-root user a stop becomes "systemctl --user stop
    // quillboxpro-sync.service".
    if (is_user_unit()) {
        argv.push_back("--user");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    int status = run_program(argv);
    if (status != 0) {
        debug_log(2, "systemctl %s failed (exit status %d)\n", args.front().c_str(), status);
        return false;
    }
    return true;
}

}  // namespace

CWinServiceSkeleton::CWinServiceSkeleton(ServerBody run_server)
    : run_server_(std::move(run_server)) {}

CWinServiceSkeleton::~CWinServiceSkeleton() = default;

const char* CWinServiceSkeleton::Usage() {
    return server_usage_text();
}

bool CWinServiceSkeleton::HandleCommandLine(int argc, char** argv) {
    exit_code_ = 0;
    const char* verb = argc > 1 && argv[1] ? argv[1] : nullptr;
    if (!verb) {
        return Run();
    }
    if (std::strcmp(verb, "-install") == 0) {
        Install();
        return true;
    }
    if (std::strcmp(verb, "-remove") == 0 || std::strcmp(verb, "-uninstall") == 0) {
        Remove();
        return true;
    }
    if (std::strcmp(verb, "-stop") == 0) {
        Stop();
        return true;
    }
    if (std::strcmp(verb, "-help") == 0 || std::strcmp(verb, "?") == 0) {
        std::fputs(Usage(), stdout);
        std::fflush(stdout);
        return true;
    }
    // "-start" has no branch of its own and arrives here with every unknown word.
    return Run();
}

bool CWinServiceSkeleton::Install() {
    UnitFileSettings settings;
    settings.description = kServiceDescription;
    settings.program_path = get_app_path();
    settings.home_dir = get_home_dir();
    settings.user_unit = is_user_unit();
    std::string text = build_unit_file(settings);
    // Empty text means the settings cannot be expressed as a unit; returning here leaves the disk
    // untouched.
    if (text.empty()) {
        debug_log(2, "Cannot write a service unit for the program path [%s]\n",
                  settings.program_path.c_str());
        return false;
    }
    std::string folder = unit_folder(settings.user_unit);
    if (!write_unit_file(folder, kServiceUnitName, text)) {
        debug_log(2, "Failed to write the service unit %s/%s\n", folder.c_str(), kServiceUnitName);
        return false;
    }
    debug_log(4, "Installed the service unit %s/%s\n", folder.c_str(), kServiceUnitName);
    // The result is ignored: the unit file is already in place, so the install counts as done even
    // where systemctl is missing.
    systemctl({"daemon-reload"});
    return true;
}

bool CWinServiceSkeleton::Remove() {
    bool user_unit = is_user_unit();
    std::string folder = unit_folder(user_unit);
    // Stopped while its unit file still exists. A failure does not end the removal, so a unit that
    // cannot be stopped is still deleted.
    systemctl({"stop", kServiceUnitName});
    if (!remove_unit_file(folder, kServiceUnitName)) {
        debug_log(2, "Failed to remove the service unit %s/%s\n", folder.c_str(), kServiceUnitName);
        return false;
    }
    debug_log(4, "Removed the service unit %s/%s\n", folder.c_str(), kServiceUnitName);
    systemctl({"daemon-reload"});
    return true;
}

bool CWinServiceSkeleton::Stop() {
    return systemctl({"stop", kServiceUnitName});
}

bool CWinServiceSkeleton::Run() {
    // False here is not an error; it tells the caller to run the server in the console.
    if (!started_by_service_manager()) {
        return false;
    }
    // Logs reach the journal through standard output (the console target
    // flushes every line); the body sends READY=1 once it listens.
    exit_code_ = RunServer();
    return true;
}

int CWinServiceSkeleton::RunServer() {
    // Calling an empty std::function would throw, so a missing body becomes exit code 1.
    return run_server_ ? run_server_() : 1;
}
