/*
 * Keeps the shared settings object and reads typed values from it. The read_setting overloads meet
 * in one template, which puts a missing key's default into the object in memory without saving the
 * file.
 */
#include "admin/settings.h"

#include <cstdlib>

#include "foundation/ini_file.h"
#include "foundation/paths.h"

int g_always_on_top = 0;

IniFile& admin_settings() {
    // Built at the first call, so it is ready whenever it is first asked for.
    static IniFile settings;
    return settings;
}

const std::string& get_settings_path() {
    static std::string path;
    const char* value = std::getenv("USERDB_INI");
    // Callers get a reference to this one string, which a later call may change.
    path = value != nullptr ? std::string(value) : std::string(get_data_dir()) + "userdb.ini";
    return path;
}

namespace {

// The value of the key; a missing key gets `def` stored (GetValue gives `def`
// for it).
template <typename Value, typename Default>
Value read_or_store(const char* section, const char* key, Default def) {
    Value value{};
    if (!admin_settings().GetValue(section, key, value, def)) {
        admin_settings().SetValue(section, key, def);
    }
    return value;
}

}  // namespace

std::string read_setting(const char* section, const char* key, const char* def) {
    return read_or_store<std::string>(section, key, def);
}

int read_setting(const char* section, const char* key, int def) {
    return read_or_store<int>(section, key, def);
}

bool read_setting(const char* section, const char* key, bool def) {
    return read_or_store<bool>(section, key, def);
}
