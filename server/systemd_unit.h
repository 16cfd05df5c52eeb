#pragma once

#include <string>

// The systemd unit that runs the server as a service, in place of a Windows
// service registration.

// Unit file name.
constexpr const char* kServiceUnitName = "quillboxpro-sync.service";
constexpr const char* kServiceDescription = "QuillboxPro Sync Server";
// The service's limit on open files (LimitNOFILE=, soft and hard).
constexpr int kUnitFileLimit = 65536;
// Environment variable that overrides the folder the unit is written to.
constexpr const char* kUnitDirVariable = "QUILLBOXPRO_UNIT_DIR";

struct UnitFileSettings {
    std::string description;
    std::string program_path;  // absolute path of the server program
    std::string home_dir;      // QUILLBOXPRO_HOME of the service (its data directory's home)
    bool user_unit = false;    // a unit of the user's own service manager
};

// Text of a value as a double-quoted systemd word: "\" and the quote are
// escaped and "%" doubled (systemd expands specifiers). "" with |ok| false
// when the value holds a control character, which no unit line can carry.
std::string systemd_quote(const std::string& value, bool& ok);

// The unit text (Type=notify, Restart=on-failure, LimitNOFILE=, the data
// directory's home in Environment=). "" when the program path is not absolute, holds a quote
// character or backslash (systemd runs no such program) or a value cannot be
// written.
std::string build_unit_file(const UnitFileSettings& settings);

// Folder for the unit: $QUILLBOXPRO_UNIT_DIR when set and not empty; else
// "/etc/systemd/system" for a system unit, or the user's
// "$XDG_CONFIG_HOME/systemd/user" ("~/.config/systemd/user" without it).
std::string unit_folder(bool user_unit);

// Writes |text| as |folder|/|name| (mode 0644, through write_file_safely, so
// a reader never sees half a unit), creating the folder.
bool write_unit_file(const std::string& folder, const std::string& name, const std::string& text);
// Removes |folder|/|name|; true when it is gone afterwards.
bool remove_unit_file(const std::string& folder, const std::string& name);
