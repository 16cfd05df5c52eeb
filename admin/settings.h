#pragma once

// The administration tool's settings: the file "userdb.ini" and the state the
// whole tool shares. The settings object is loaded once at start-up and saved
// at exit; until then changes live in memory (a trusted server certificate is
// the exception: ServerTrust saves it at once).
//
// Keys: Settings/AlwaysOnTop, Sync/Host, Sync/Port, Other/ShowPassword,
// Display/FileDialogShowHidden, TrustedServers/<host:port>, and the
// LastPos_* keys of the window geometry functions.

#include <string>

class IniFile;

// The process-wide settings object.
IniFile& admin_settings();

// $USERDB_INI when it is set (even to the empty text), else the data
// directory followed by "userdb.ini". The text is rebuilt on every call.
const std::string& get_settings_path();

// Reads a setting; a missing key takes the default, which is also stored, so
// the saved file lists every key the tool read.
std::string read_setting(const char* section, const char* key, const char* def);
int read_setting(const char* section, const char* key, int def);
bool read_setting(const char* section, const char* key, bool def);

// The keep-above state of every window, dialog and message box of the tool:
// 0 or 1. The tool sets it to 0 at start-up and nothing changes it.
extern int g_always_on_top;
