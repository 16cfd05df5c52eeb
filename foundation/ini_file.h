#pragma once

// INI text files held in memory as named sections of ordered key/value pairs.
//
// File format (bytes as stored, UTF-8 by convention):
//   - a section line starts with '[' and contains ']'; the name is the text
//     between '[' and the first ']' (the rest of the line is ignored);
//   - a value line has '=' at index 1 or later; the key is the text before the
//     first '=', the value everything after it (further '=' included);
//   - no blanks are trimmed; there are no comments, quotes or escapes;
//   - lines end with LF; on reading, one CR before the LF is dropped;
//   - written form: per section, sorted by name ignoring case, "[name]\n", one
//     "key=value\n" per entry in order, then "\n".
//
// Names and keys are looked up exactly (byte for byte). A key set twice keeps
// its first place and its last value; a section met twice is one section.
//
// Save never damages the file it replaces: the previous content is copied to
// "<path>.bak", then the new content replaces the file through
// foundation/safe_file.h (".part" file, checked writes, flush, rename, folder
// flush), the ".bak" copy the same way; on any failure the file keeps its old
// content. Load falls back to "<path>.bak" when the file is missing or empty.
// The file and ".bak" are written with mode 0600.
//
// An IniFile is used by one thread at a time.

#include <string>
#include <vector>

struct IniEntry {
    std::string key;
    std::string value;
};

struct IniSection {
    std::string name;
    std::vector<IniEntry> entries;  // in the order the keys were first set
};

class IniFile {
  public:
    IniFile();
    virtual ~IniFile();

    // Replaces the content with the file's. The path becomes `path` (also when
    // the load fails, so a later Save writes there). Reads "<path>.bak" instead
    // when that exists and `path` is missing or has size 0. Invalid lines are
    // logged at level 4 with their 1-based number and skipped. True when a file
    // could be opened.
    bool Load(const char* path);

    // Writes the content to the path of the last Load (see the file comment).
    // Sorts the sections by name ignoring case. False, with the old file left in
    // place, when the ".part" file cannot be created, written, flushed or
    // renamed.
    bool Save();

    // Found: `out` = the value, true. Missing: `out` = `def`, false (so `out` is
    // usable either way). Integers are read as C's atoi reads them ("12abc" is
    // 12, "abc" is 0); a bool is (atoi(value) > 0); short is cut to 16 bits.
    bool GetValue(const char* section, const char* key, std::string& out, const char* def) const;
    bool GetValue(const char* section, const char* key, int& out, int def) const;
    bool GetValue(const char* section, const char* key, short& out, short def) const;
    bool GetValue(const char* section, const char* key, bool& out, bool def) const;

    // Replaces the value of an existing key, or appends the key to its section,
    // appending the section when it is missing. Refuses (false, nothing
    // changed, logged at level 3) what would not read back as written: a section
    // name holding ']', a key that is empty or holds '=', and any of the three
    // holding a line break.
    bool SetValue(const char* section, const char* key, const char* value);
    bool SetValue(const char* section, const char* key, int value);       // "%d"
    bool SetValue(const char* section, const char* key, unsigned value);  // "%u"
    bool SetValue(const char* section, const char* key, bool value);      // "1" or "0"

    // Appends an empty section unless one of exactly that name exists; false
    // (nothing changed) for a name that would not read back as written.
    bool AddSection(const char* name);

    // The first section / entry of exactly that name; nullptr when missing. The
    // pointers stay valid until the content changes.
    IniSection* FindSection(const char* name);
    const IniSection* FindSection(const char* name) const;
    IniEntry* FindKey(const char* section, const char* key);
    const IniEntry* FindKey(const char* section, const char* key) const;

    bool KeyExists(const char* section, const char* key) const;
    bool SectionExists(const char* name) const;
    void RemoveKey(const char* section, const char* key);  // later keys keep their order
    void RemoveSection(const char* name);
    bool Clear();  // removes every section; true

    const std::string& GetPath() const { return path_; }
    const std::vector<IniSection>& GetSections() const { return sections_; }

  private:
    // Stores without the round-trip checks: Load's lines cannot break them.
    void StoreValue(const std::string& section, std::string key, std::string value);
    IniSection& StoreSection(const std::string& name);
    std::string Serialize();  // sorts the sections, then the written form

    std::vector<IniSection> sections_;  // in the order first met or added
    std::string path_;                  // UTF-8; the file named by the last Load
};
