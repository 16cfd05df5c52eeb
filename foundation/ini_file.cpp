/*
 * Keeps an INI text in memory as the list sections_ and moves it between that list and the file at
 * path_. Load splits the file into lines and feeds them to StoreSection and StoreValue; the public
 * setters reach the same two functions after checking that the text would read back. Serialize
 * turns the list into text again for Save. The getters and existence checks rest on the const
 * FindSection and FindKey, which scan from the front. Load has to come before Save, even for a new
 * file, because nothing else sets path_.
 */
#include "foundation/ini_file.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/leading_integer.h"
#include "foundation/paths.h"
#include "foundation/safe_file.h"

namespace {

constexpr int kReadChunk = 64 * 1024;

// Lets callers pass null for "no text": building a std::string from a null pointer is undefined.
const char* safe(const char* text) {
    return text ? text : "";
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Texts that would read back as written: a section name without ']' and line
// breaks; a key that is not empty, holds no '=' or line break and does not
// start a section line.
bool storable_section(const std::string& name) {
    // Load ends the name at the first ']', so "a]b" would come back as "a".
    return name.find(']') == std::string::npos && !has_line_break(name);
}
bool storable_key(const std::string& key) {
    // Load splits at the first '=': key "a=b" with value "c" would be written "a=b=c" and come
    // back as key "a", value "b=c". A leading '[' would make the line a section line.
    return !key.empty() && key[0] != '[' && key.find('=') == std::string::npos &&
           !has_line_break(key);
}

// C's atoi without its undefined overflow: out-of-range numbers saturate.
int parse_int(const std::string& text) {
    return static_cast<int>(read_leading_integer(text, true, INT_MIN, INT_MAX));
}

// Reads the whole file; false on a read error, with `out` holding what was
// read before it.
bool read_file(File64& file, std::string& out) {
    char buffer[kReadChunk];
    for (;;) {
        const int n = file.Read(buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buffer, n);
    }
}

}  // namespace

IniFile::IniFile() = default;

IniFile::~IniFile() = default;

bool IniFile::Load(const char* path) {
    // Cleared before the file is opened, so a failed load leaves the object empty and not with the
    // content of an earlier file.
    sections_.clear();
    path_ = safe(path);

    // An interrupted save can leave the file missing or empty; its previous
    // content is then in the ".bak" file.
    std::string source = path_;
    const std::string backup = path_ + ".bak";
    if (File64::GetFileSize(path_) <= 0 && File64::Exists(backup)) {
        // Only the source of this read changes. path_ still names the main file, so the next Save
        // writes there and not to the backup.
        source = backup;
    }
    File64 file;
    if (!file.Open(source, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting)) {
        return false;
    }
    std::string text;
    if (!read_file(file, text)) {
        // Keep the complete lines read before the failure.
        const size_t end = text.rfind('\n');
        // A line cut in the middle could still look valid and carry a shortened value. From
        // "a=10\nb=2" only "a=10\n" stays; without any line feed nothing does.
        text.resize(end == std::string::npos ? 0 : end + 1);
    }
    file.Close();

    std::string section;  // the current section name; "" before any section line
    int line_number = 1;
    // The line number advances in the loop header, so the lines left through `continue`, empty
    // ones included, are counted too.
    for (size_t start = 0; start < text.size(); ++line_number) {
        size_t end = text.find('\n', start);
        // Taken before a CR is cut off below, so the next line starts behind the LF either way. In
        // "a=1\r\n" the LF is at 4: next is 5, while end moves back to 3.
        size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        } else if (end > start && text[end - 1] == '\r') {
            --end;
        }
        // A view into `text`, which must not change while the loop runs; what is stored is copied
        // out of it.
        const std::string_view line(text.data() + start, end - start);
        start = next;

        if (line.empty()) {
            continue;
        }
        // Tested before the search for '=', so "[a]=1" is a section line and not a value.
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close != std::string_view::npos) {
                // In "[net]" the ']' is at index 4, so 3 characters are taken from index 1.
                section.assign(line.substr(1, close - 1));
                // Stored at once and not with its first value, so that a section without entries
                // survives a load and save.
                StoreSection(section);
            }
            continue;
        }
        const size_t equals = line.find('=');
        // A line such as "=x" has no key and goes on to the log message below.
        if (equals != std::string_view::npos && equals >= 1) {
            if (section.empty()) {
                debug_log(4,
                          "Load: Error - .ini file line %d seems invalid (value line before "
                          "section line)\n",
                          line_number);
            } else {
                StoreValue(section, std::string(line.substr(0, equals)),
                           std::string(line.substr(equals + 1)));
            }
            continue;
        }
        debug_log(4,
                  "Load: Error - .ini file line %d seems invalid (neither section nor value "
                  "line)\n",
                  line_number);
    }
    return true;
}

bool IniFile::Save() {
    if (path_.empty()) {
        return false;
    }
    // For a bare name such as "x.ini" get_parent_dir gives just the separator, which the next step
    // strips to an empty text, so no directory is made.
    std::string dir = get_parent_dir(path_.c_str(), kPathSeparator);
    strip_trailing_separator(dir);
    if (!dir.empty()) {
        make_dirs(dir, 0700);  // a failure shows when the ".part" file is opened
    }

    // The previous content goes to ".bak" first. An empty file is not worth
    // a backup, and copying it would destroy the ".bak" that Load fell back
    // to. A backup that cannot be made does not stop the save: the file
    // itself is replaced safely either way.
    if (File64::GetFileSize(path_) > 0) {
        File64 old_file;
        std::string old_text;
        // Both the open and the full read must succeed before ".bak" is touched; a partly read old
        // file must not replace a complete backup.
        if (old_file.Open(path_,
                          kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting) &&
            read_file(old_file, old_text)) {
            old_file.Close();
            write_file_safely(path_ + ".bak", old_text, kFileModePrivate);
        }
    }

    // The new content becomes visible only through the final rename, so the
    // file holds either its old or its complete new content at any moment.
    SafeFileWriter writer;
    if (!writer.Open(path_, kFileModePrivate)) {
        return false;
    }
    if (!writer.Write(Serialize())) {
        debug_log(2, "Save: Error - .ini file write failed (%s)\n", writer.PartPath().c_str());
        writer.Abort();
        return false;
    }
    if (!writer.Commit()) {
        debug_log(4, "Save: Error - .ini file rename operation failed\n");
        return false;
    }
    return true;
}

std::string IniFile::Serialize() {
    // Stable, because names that differ only in case are separate sections and compare equal here:
    // "Net" and "net" keep their order from save to save. The sort moves the elements of sections_
    // itself, so pointers got from FindSection or FindKey must not be used across a Save.
    std::stable_sort(sections_.begin(), sections_.end(),
                     [](const IniSection& a, const IniSection& b) {
                         return g_ascii_strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
                     });
    std::string text;
    for (const IniSection& section : sections_) {
        text += '[';
        text += section.name;
        text += "]\n";
        for (const IniEntry& entry : section.entries) {
            text += entry.key;
            text += '=';
            text += entry.value;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

bool IniFile::GetValue(const char* section, const char* key, std::string& out,
                       const char* def) const {
    if (const IniEntry* entry = FindKey(section, key)) {
        out = entry->value;
        return true;
    }
    out = safe(def);
    return false;
}

bool IniFile::GetValue(const char* section, const char* key, int& out, int def) const {
    if (const IniEntry* entry = FindKey(section, key)) {
        out = parse_int(entry->value);
        return true;
    }
    out = def;
    return false;
}

bool IniFile::GetValue(const char* section, const char* key, short& out, short def) const {
    if (const IniEntry* entry = FindKey(section, key)) {
        // The cast keeps the low 16 bits and does not saturate: "70000" gives 70000 - 65536 =
        // 4464.
        out = static_cast<short>(parse_int(entry->value));
        return true;
    }
    out = def;
    return false;
}

bool IniFile::GetValue(const char* section, const char* key, bool& out, bool def) const {
    if (const IniEntry* entry = FindKey(section, key)) {
        // Only a leading positive number counts as true: "2" is true, while "0", "-1" and the word
        // "true" (read as 0) are false. This is why the bool setter writes "1" or "0".
        out = parse_int(entry->value) > 0;
        return true;
    }
    out = def;
    return false;
}

bool IniFile::SetValue(const char* section, const char* key, const char* value) {
    // Copied before anything changes, so `value` may point into an entry of this same object.
    const std::string name = safe(section), k = safe(key), v = safe(value);
    // An empty section name is refused because Load takes it to mean that no section has begun and
    // would skip the value. An '=' in the value is fine, since Load splits at the first one only.
    if (name.empty() || !storable_section(name) || !storable_key(k) || has_line_break(v)) {
        debug_log(3, "IniFile: refused to store key [%s] %s: it cannot be written as one line\n",
                  name.c_str(), k.c_str());
        return false;
    }
    StoreValue(name, k, v);
    return true;
}

bool IniFile::SetValue(const char* section, const char* key, int value) {
    return SetValue(section, key, std::to_string(value).c_str());
}

bool IniFile::SetValue(const char* section, const char* key, unsigned value) {
    return SetValue(section, key, std::to_string(value).c_str());
}

bool IniFile::SetValue(const char* section, const char* key, bool value) {
    return SetValue(section, key, value ? "1" : "0");
}

bool IniFile::AddSection(const char* name) {
    const std::string n = safe(name);
    if (!storable_section(n)) {
        debug_log(3, "IniFile: refused to add section [%s]: it cannot be written as one line\n",
                  n.c_str());
        return false;
    }
    StoreSection(n);
    return true;
}

void IniFile::StoreValue(const std::string& section, std::string key, std::string value) {
    // The reference points into sections_ and holds only as long as no section is added, so
    // nothing below may add one.
    IniSection& s = StoreSection(section);
    for (IniEntry& entry : s.entries) {
        if (entry.key == key) {
            // Overwritten in place, so the key keeps its position in the written file.
            entry.value = std::move(value);
            return;
        }
    }
    s.entries.push_back(IniEntry{std::move(key), std::move(value)});
}

IniSection& IniFile::StoreSection(const std::string& name) {
    for (IniSection& s : sections_) {
        if (s.name == name) {
            return s;
        }
    }
    // Growing the vector can move every section, which ends the use of references and pointers
    // taken earlier. Callers get the new element's reference only after the move.
    sections_.push_back(IniSection{name, {}});
    return sections_.back();
}

IniSection* IniFile::FindSection(const char* name) {
    // Reuses the const search so that the matching rule exists once. Casting const away is allowed
    // here because this overload runs only on a non-const object.
    return const_cast<IniSection*>(static_cast<const IniFile*>(this)->FindSection(name));
}

const IniSection* IniFile::FindSection(const char* name) const {
    // Comparing a std::string with a null pointer is undefined, so null counts as not found.
    if (name == nullptr) {
        return nullptr;
    }
    for (const IniSection& s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

IniEntry* IniFile::FindKey(const char* section, const char* key) {
    return const_cast<IniEntry*>(static_cast<const IniFile*>(this)->FindKey(section, key));
}

const IniEntry* IniFile::FindKey(const char* section, const char* key) const {
    const IniSection* s = FindSection(section);
    if (s == nullptr || key == nullptr) {
        return nullptr;
    }
    for (const IniEntry& entry : s->entries) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

bool IniFile::KeyExists(const char* section, const char* key) const {
    return FindKey(section, key) != nullptr;
}

bool IniFile::SectionExists(const char* name) const {
    return FindSection(name) != nullptr;
}

void IniFile::RemoveKey(const char* section, const char* key) {
    IniSection* s = FindSection(section);
    if (s == nullptr || key == nullptr) {
        return;
    }
    std::erase_if(s->entries, [key](const IniEntry& e) { return e.key == key; });
}

void IniFile::RemoveSection(const char* name) {
    if (name != nullptr) {
        std::erase_if(sections_, [name](const IniSection& s) { return s.name == name; });
    }
}

bool IniFile::Clear() {
    // path_ stays as it was, so Save still has its target after a Clear.
    sections_.clear();
    return true;
}
