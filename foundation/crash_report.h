#pragma once

// The crash report and process-wide signal set-up.
//
// install_crash_handler catches SIGABRT, SIGFPE, SIGINT, SIGILL, SIGSEGV and
// SIGBUS on an alternate signal stack. On a signal the handler logs the
// program's header and the call stack at level 4, dumps the memory ring of the
// log into the crash log, runs the done callback, removes every log target,
// and re-raises the signal with its default action, so the process ends by
// that signal.

#include <ctime>
#include <string>

// Builds the report's header: lines made with debug_log_format. A signal of 0
// or less asks for the header of a debug log instead of a crash.
using CrashHeaderCallback = std::string (*)(int signal);
// Called after the report is written.
using CrashDoneCallback = void (*)();

// Installs the handler (once per process; later calls only replace the path and
// callbacks). The crash log path is `directory` + `prefix` + the local time of
// this call as "%02d%02d%02d_%02d%02d%02d" + ".log"; the file is made only on a
// crash. `directory` must end with a separator. Either callback may be null.
void install_crash_handler(const char* prefix, const char* directory, CrashHeaderCallback header,
                           CrashDoneCallback done);

// The crash log path for a handler installed at `when` (local time).
std::string make_crash_log_path(const char* directory, const char* prefix, time_t when);

// The signal handler: the report with the call stack, the done callback, then
// every log target removed and the signal re-raised with its default action.
void on_crash_signal(int signal);

// Logs the header (without its first time stamp, CR LF turned to LF) and, when
// asked, the call stack; then dumps the ring to the crash log path.
void write_crash_report(int signal, bool with_call_stack);

// Logs the calling thread's call stack at level 4, one line per frame; framed
// puts "Crash backtrace:" and rules around it.
void dump_crash_backtrace(bool framed);

// "SIGINT", "SIGILL", "SIGFPE", "SIGSEGV", "SIGABRT", "SIGBUS", else "unknown".
const char* signal_name(int signal);

// The header both programs give their crash and debug logs, lines made with
// debug_log_format: "VERSION INFO: <program> <version>", then "Debug log
// created on: <now>" for a signal of 0 or less, else "Crashed on: <now>
// (signal: <n>, <name>)", then "Build INFO: Linux (64-bit) [Built on:
// <built>]" and "OS: <system>". `built` is the program's __DATE__ " " __TIME__.
std::string make_program_crash_header(const char* program, const char* version, const char* built,
                                      int signal);

// The running system for the "OS:" line of crash headers, for example
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 64-bit".
std::string get_os_version_string();

// Sets `out` to whether the system runs 64-bit code; always answers true.
bool is_64bit_os(bool& out);

// Programs call this first thing: a peer that closes a socket must make a write
// fail with EPIPE, not end the process.
void ignore_sigpipe();
// A write past the process's file size limit must fail (EFBIG), like any
// other failed write, not end the process.
void ignore_file_size_signal();
