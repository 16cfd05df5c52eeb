#include "server/systemd_unit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/safe_file.h"

namespace {

// A unit file: the service manager reads it, only its owner writes it.
constexpr mode_t kUnitFileMode = 0644;

}  // namespace

std::string systemd_quote(const std::string& value, bool& ok) {
    ok = false;
    std::string out = "\"";
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return "";
        }
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        } else if (c == '%') {
            out.push_back('%');
        }
        out.push_back(c);
    }
    out.push_back('"');
    ok = true;
    return out;
}

std::string build_unit_file(const UnitFileSettings& settings) {
    // systemd refuses quote characters and backslashes in the name of the
    // program it runs, escaped or not.
    const std::string& program = settings.program_path;
    if (program.empty() || program[0] != '/' ||
        program.find_first_of("'\"\\") != std::string::npos) {
        return "";
    }
    bool ok_exec = false;
    bool ok_env = false;
    std::string exec = systemd_quote(program, ok_exec);
    std::string env = systemd_quote("QUILLBOXPRO_HOME=" + settings.home_dir, ok_env);
    if (!ok_exec || !ok_env) {
        return "";
    }
    // Description is a plain text to the line's end: specifiers still expand.
    std::string text = "[Unit]\nDescription=";
    for (char c : settings.description) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return "";
        }
        text += c == '%' ? "%%" : std::string(1, c);
    }
    text += "\n";
    if (!settings.user_unit) {
        // A user's service manager has no network target to wait for.
        text += "After=network-online.target\nWants=network-online.target\n";
    }
    text += "\n[Service]\nType=notify\n";
    text += "ExecStart=" + exec + "\n";
    text += "Environment=" + env + "\n";
    text += "Restart=on-failure\n";
    // Every open document holds a file or two; the server raises its soft
    // limit to this hard one and sizes its cap on open documents by it.
    text += "LimitNOFILE=" + std::to_string(kUnitFileLimit) + "\n";
    text += "\n[Install]\nWantedBy=";
    text += settings.user_unit ? "default.target\n" : "multi-user.target\n";
    return text;
}

std::string unit_folder(bool user_unit) {
    const char* override_dir = std::getenv(kUnitDirVariable);
    if (override_dir && *override_dir) {
        return override_dir;
    }
    if (!user_unit) {
        return "/etc/systemd/system";
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        return std::string(config) + "/systemd/user";
    }
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home && *env_home) {
        home = env_home;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home + "/.config/systemd/user";
}

bool write_unit_file(const std::string& folder, const std::string& name, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return false;
    }
    // The service manager reads units as any user: world-readable, as
    // systemd's own units are.
    return write_file_safely(folder + "/" + name, text, kUnitFileMode);
}

bool remove_unit_file(const std::string& folder, const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(folder) / name, ec);
    return !ec;
}
