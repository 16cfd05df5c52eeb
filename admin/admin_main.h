#pragma once

// The program body of QbSyncAdmin: start-up (log, crash report, command line,
// language, GTK, settings, main window, TLS), the GTK main loop, and the
// shutdown that saves the settings.

#include <string>

inline constexpr char kAdminVersion[] = "1.0.0";

// Runs the whole program; always returns 0.
int admin_main(int argc, char** argv);

// Applies the command line from argv[1] on: "--log_screen <n>" (ignored),
// "--log_action <level>" (the memory ring's level), "--log_file <level>
// <path>". An option without all its values logs "Command line error: no
// file path parameter found!" at level 3 and ends the reading.
void read_admin_command_line(int argc, char** argv);

// The header of the tool's crash and debug logs: the program's lines and the
// GTK versions in use and built against.
std::string make_gui_crash_header(int signal);
