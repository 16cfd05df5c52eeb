#pragma once

#include <string>
#include <vector>

class IniFile;

// Start-up warnings for what "sync_server.ini" holds but the server does not
// read. The file's rules stay as they are (keys are exact, blanks around "="
// belong to the key), so a mistyped key silently keeps its default; these
// warnings name every such key and section, and the key meant when the text
// differs from a known one only in blanks or letter case.

// One warning text (without line end) per unknown section and per unknown
// key, in the file's order. |file_name| is how the texts name the file.
std::vector<std::string> config_warnings(const IniFile& ini, const std::string& file_name);

// Logs config_warnings at level 3.
void log_config_warnings(const IniFile& ini, const std::string& file_name);
