#include "server/config_warnings.h"

#include <cctype>

#include "foundation/debug_log.h"
#include "foundation/ini_file.h"
#include "server/server_config.h"

namespace {

// The text without blanks, in lower case: two names that differ only in
// blanks or letter case fold to the same text.
std::string fold(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t') {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

bool is_known_section(const std::string& name) {
    for (const ConfigKey& k : known_config_keys()) {
        if (name == k.section) {
            return true;
        }
    }
    return false;
}

// The known section |name| stands for when only blanks or case differ; null
// when there is none.
const char* section_meant(const std::string& name) {
    const std::string folded = fold(name);
    for (const ConfigKey& k : known_config_keys()) {
        if (folded == fold(k.section)) {
            return k.section;
        }
    }
    return nullptr;
}

// The known key |key| of section |section| stands for: first in that section,
// then in any other (a key put under the wrong section); null when none.
const ConfigKey* key_meant(const std::string& section, const std::string& key) {
    const std::string folded = fold(key);
    const ConfigKey* elsewhere = nullptr;
    for (const ConfigKey& k : known_config_keys()) {
        if (folded != fold(k.key)) {
            continue;
        }
        if (fold(section) == fold(k.section)) {
            return &k;
        }
        if (elsewhere == nullptr) {
            elsewhere = &k;
        }
    }
    return elsewhere;
}

// Why |written| is not |meant|, for the warning's hint.
std::string why_not(const std::string& written, const std::string& meant, bool section) {
    if (written.find_first_of(" \t") != std::string::npos) {
        return section ? " Blanks count: the name is all the text between \"[\" and \"]\"."
                       : " Blanks count: the name is all the text before \"=\".";
    }
    if (written != meant) {
        return " Names are case-sensitive.";
    }
    return "";
}

bool is_known_key(const std::string& section, const std::string& key) {
    for (const ConfigKey& k : known_config_keys()) {
        if (section == k.section && key == k.key) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> config_warnings(const IniFile& ini, const std::string& file_name) {
    std::vector<std::string> warnings;
    for (const IniSection& section : ini.GetSections()) {
        const bool known_section = is_known_section(section.name);
        if (!known_section) {
            std::string text = "Warning: unknown section [" + section.name + "] in " + file_name;
            text += "; its keys are ignored.";
            if (const char* meant = section_meant(section.name)) {
                text += std::string(" Did you mean [") + meant + "]?" +
                        why_not(section.name, meant, true);
            }
            warnings.push_back(text);
        }
        for (const IniEntry& entry : section.entries) {
            if (known_section && is_known_key(section.name, entry.key)) {
                continue;
            }
            std::string text = "Warning: unknown key \"" + entry.key + "\" in section [" +
                               section.name + "] of " + file_name + " is ignored.";
            if (const ConfigKey* meant = key_meant(section.name, entry.key)) {
                text += std::string(" Did you mean \"") + meant->key + "\" in [" + meant->section +
                        "]?" + why_not(entry.key, meant->key, false);
            }
            warnings.push_back(text);
        }
    }
    return warnings;
}

void log_config_warnings(const IniFile& ini, const std::string& file_name) {
    for (const std::string& warning : config_warnings(ini, file_name)) {
        debug_log(3, "%s\n", warning.c_str());
    }
}
