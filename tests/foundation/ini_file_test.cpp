/*
 * Tests IniFile from parsing through editing to saving, mostly with real files in a temporary
 * folder. Load fills an ordered list of sections and entries and remembers the path, the setters
 * and removers change that list, and Save writes it back to the remembered path. A rewrite leaves
 * the previous content in ".bak", which Load falls back on when the main file is missing or empty.
 * Expected states are compared as dump() text, and parse or save problems are looked up in the
 * captured log.
 */
#include "foundation/ini_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

using qbtest::file_mode;
using qbtest::LogCapture;
using qbtest::read_file;
using qbtest::TempDir;
using qbtest::write_file;

// "[name]" then "key=value" per entry, one per line: the content as loaded.
std::string dump(const IniFile& ini) {
    // The angle brackets make blanks and carriage returns at the ends of keys and values visible
    // in a comparison. Sections and entries keep their stored order, so equal dumps also mean
    // equal order.
    std::string out;
    for (const IniSection& s : ini.GetSections()) {
        out += "[" + s.name + "]";
        for (const IniEntry& e : s.entries) {
            out += " <" + e.key + ">=<" + e.value + ">";
        }
        out += "\n";
    }
    return out;
}

}  // namespace

TEST(IniFile, LoadReadsLinesExactlyAsStored) {
    TempDir dir;
    const std::string path = dir.File("odd.ini");
    write_file(path,
               "k=v before\n"         // 1: value line before any section
               "[S]\r\n"              // 2
               "k = v\r\n"            // 3: blanks belong to key and value
               "a=1\n"                // 4
               "a=2\n"                // 5: the last value wins, the place stays
               "=x\n"                 // 6: '=' first: neither
               "noequals\n"           // 7: neither
               "[open\n"              // 8: no ']': ignored silently, S stays
               "url=http://h/?a=b\n"  // 9: only the first '=' separates
               "\n"                   // 10
               "[T] trailing text\n"  // 11
               "x=\r\r\n"             // 12: one CR is dropped
               "[S]\n"                // 13: the same section again
               "b=3\n"                // 14
               "[s]\n"                // 15: names are case-sensitive
               "last=no line feed");  // 16
    LogCapture log;
    IniFile ini;
    ASSERT_TRUE(ini.Load(path.c_str()));
    EXPECT_EQ(dump(ini),
              "[S] <k >=< v> <a>=<2> <url>=<http://h/?a=b> <b>=<3>\n"
              "[T] <x>=<\r>\n"
              "[s] <last>=<no line feed>\n");
    const std::string text = log.Text();
    EXPECT_NE(text.find("line 1 seems invalid (value line before section line)"),
              std::string::npos);
    EXPECT_NE(text.find("line 6 seems invalid (neither section nor value line)"),
              std::string::npos);
    EXPECT_NE(text.find("line 7 seems invalid (neither section nor value line)"),
              std::string::npos);
    EXPECT_EQ(text.find("line 8 "), std::string::npos);
    EXPECT_EQ(ini.GetPath(), path);
}

TEST(IniFile, LinesThatLookLikeSectionsButAreNot) {
    struct Case {
        const char* bytes;
        const char* content;
        const char* messages;  // the line numbers reported, in order
    };
    // In the third case the section with the empty name is listed in the content, yet k=v after it
    // is reported as standing before any section. Both effects are expected together. Blank lines,
    // with or without a carriage return, yield neither content nor a message.
    const Case cases[] = {
        {"\xEF\xBB\xBF[S]\nk=v\n", "", "1n 2b"},  // a byte-order mark hides the section
        {" [S]\nk=v\n", "", "1n 2b"},
        {"[]\nk=v\n[x]\n", "[]\n[x]\n", "2b"},  // an empty name counts as no section
        {"", "", ""},
        {"\n\n\r\n", "", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        write_file(dir.File("x.ini"), c.bytes);
        LogCapture log;
        IniFile ini;
        ASSERT_TRUE(ini.Load(dir.File("x.ini").c_str()));
        EXPECT_EQ(dump(ini), c.content);
        std::string reported;
        const std::string text = log.Text();
        for (size_t at = 0; (at = text.find(".ini file line ", at)) != std::string::npos;) {
            // The searched text is 15 characters long, so this lands on the number for atoi and
            // also moves the next search past the current match.
            at += 15;
            reported += (reported.empty() ? "" : " ") + std::to_string(atoi(text.c_str() + at));
            // The phrase counts only if it starts before the end of this log line; otherwise a
            // later message would decide the letter. When it is not found, npos is not below any
            // newline position and the result is n.
            reported += text.find("value line before", at) < text.find('\n', at) ? "b" : "n";
        }
        EXPECT_EQ(reported, c.messages);
    }
}

TEST(IniFile, SaveWritesSortedSectionsAndKeepsABackup) {
    TempDir dir;
    const std::string path = dir.File("conf/app.ini");  // the folder does not exist yet
    IniFile ini;
    // Load reports the missing file but still records the path, which is what lets Save work later
    // without an argument.
    EXPECT_FALSE(ini.Load(path.c_str()));
    EXPECT_TRUE(ini.SetValue("b", "z", "1"));
    EXPECT_TRUE(ini.SetValue("b", "y", 2));
    EXPECT_TRUE(ini.SetValue("A", "k", "v=w"));
    EXPECT_TRUE(ini.AddSection("c"));
    EXPECT_TRUE(ini.SetValue("b", "z", "3"));  // replaced in place
    // Under this mask, ordinary creation modes 0666 and 0777 would come out as 0644 and 0755. The
    // 0600 and 0700 expected below therefore have to be asked for by Save itself.
    umask(022);
    ASSERT_TRUE(ini.Save());
    // Sections are sorted, while keys stay in insertion order: z comes before y, and replacing z
    // did not move it. A blank line closes each section, so the empty [c] is a header plus that
    // line.
    const std::string first = "[A]\nk=v=w\n\n[b]\nz=3\ny=2\n\n[c]\n\n";
    EXPECT_EQ(read_file(path), first);
    EXPECT_EQ(file_mode(dir.File("conf")), 0700u);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_FALSE(fs::exists(path + ".bak"));  // nothing to back up yet
    EXPECT_FALSE(fs::exists(path + ".part"));

    // The second save has a file to replace, so the backup must hold the bytes of the first save,
    // including [c], and not the new content.
    ini.RemoveSection("c");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(read_file(path), "[A]\nk=v=w\n\n[b]\nz=3\ny=2\n\n");
    EXPECT_EQ(read_file(path + ".bak"), first);
    EXPECT_EQ(file_mode(path + ".bak"), 0600u);
    EXPECT_FALSE(fs::exists(path + ".part"));

    // What was saved loads back to the same content, and saves to the same bytes.
    IniFile again;
    ASSERT_TRUE(again.Load(path.c_str()));
    // Section b was added before A, but the reloaded file lists A first. The dumps can match only
    // if Save also leaves the sections in memory sorted.
    EXPECT_EQ(dump(again), dump(ini));
}

TEST(IniFile, ServerConfigurationFixtureRoundTrips) {
    TempDir dir;
    const std::string path = dir.File("sync_server.ini");
    // Works on a copy, because Save replaces the file it loaded and the fixture is needed
    // unchanged for the backup comparison at the end.
    fs::copy_file(QB_FIXTURES_DIR "/ini/sync_server.ini", path);
    IniFile ini;
    ASSERT_TRUE(ini.Load(path.c_str()));
    // The level starts at -1 and its default is 4, so the stored 0 can be mistaken neither for an
    // untouched variable nor for the default.
    int port = 0, level = -1;
    std::string cert, password;
    EXPECT_TRUE(ini.GetValue("Service", "Port", port, 1));
    EXPECT_EQ(port, 57201);
    EXPECT_TRUE(ini.GetValue("Security", "CertificatePath", cert, ""));
    EXPECT_EQ(cert, "C:\\certs\\server.pem");
    EXPECT_TRUE(ini.GetValue("Security", "CertificatePassword", password, ""));
    // A semicolon does not start a comment inside a value, and the second equals sign stays part
    // of it.
    EXPECT_EQ(password, "p=w;rd");
    EXPECT_TRUE(ini.GetValue("Logging", "LogScreenLevel", level, 4));
    EXPECT_EQ(level, 0);

    ASSERT_TRUE(ini.Save());
    // The three sections come out in sorted order, with the keys inside them in the order of the
    // fixture.
    EXPECT_EQ(read_file(path),
              "[Logging]\nLogFilePath=/var/log/qb sync.log\nLogFileLevel=5\nLogScreenLevel=0\n\n"
              "[Security]\nCertificatePath=C:\\certs\\server.pem\nCertificatePassword=p=w;rd\n"
              "CertificateKeySize=4096\n\n"
              "[Service]\nPort=57201\n\n");
    EXPECT_EQ(read_file(path + ".bak"), read_file(QB_FIXTURES_DIR "/ini/sync_server.ini"));
}

TEST(IniFile, TypedGettersAndSetters) {
    IniFile ini;
    // Numbers are read from the front of the stored text and held to the int range: "12abc" gives
    // 12, "0x10" stops at the x and gives 0, and 99999999999 becomes INT_MAX.
    const std::pair<const char*, int> ints[] = {
        {"12abc", 12},
        {"abc", 0},
        {" -5", -5},
        {"+7", 7},
        {"", 0},
        {"0x10", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (auto [text, expected] : ints) {
        ASSERT_TRUE(ini.SetValue("N", "v", text));
        int value = -1;
        // The default 57201 is for missing keys. A key that exists with text such as "abc" or ""
        // still returns true and gives 0.
        EXPECT_TRUE(ini.GetValue("N", "v", value, 57201)) << text;
        EXPECT_EQ(value, expected) << text;
    }
    // A bool is true when the leading number is above zero, not merely nonzero: "-1" is false, "2"
    // and "1x" are true.
    const std::pair<const char*, bool> bools[] = {{"0", false}, {"-1", false}, {"abc", false},
                                                  {"2", true},  {"1", true},   {"1x", true}};
    for (auto [text, expected] : bools) {
        ASSERT_TRUE(ini.SetValue("B", "v", text));
        // Both the variable and the default hold the opposite of the expected value, so a getter
        // that does nothing or falls back to the default fails here.
        bool value = !expected;
        EXPECT_TRUE(ini.GetValue("B", "v", value, !expected)) << text;
        EXPECT_EQ(value, expected) << text;
    }
    ASSERT_TRUE(ini.SetValue("N", "s", "70000"));
    short s = 0;
    EXPECT_TRUE(ini.GetValue("N", "s", s, short{1}));
    // 70000 - 65536 = 4464. Unlike the int getter, which stops at its limits, the short getter
    // keeps the low 16 bits.
    EXPECT_EQ(s, 4464);  // cut to 16 bits

    // A missing key gives the default, false, and stores nothing.
    int port = 0;
    EXPECT_FALSE(ini.GetValue("Service", "Port", port, 57201));
    EXPECT_EQ(port, 57201);
    std::string text = "old";
    EXPECT_FALSE(ini.GetValue("N", "missing", text, "dflt"));
    EXPECT_EQ(text, "dflt");
    bool flag = false;
    EXPECT_FALSE(ini.GetValue("none", "x", flag, true));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(ini.KeyExists("Service", "Port"));
    EXPECT_FALSE(ini.SectionExists("Service"));

    EXPECT_TRUE(ini.SetValue("W", "i", -42));
    EXPECT_TRUE(ini.SetValue("W", "u", 4294967295u));
    EXPECT_TRUE(ini.SetValue("W", "t", true));
    EXPECT_TRUE(ini.SetValue("W", "f", false));
    // Bools are stored as 1 and 0, and the unsigned maximum keeps its value instead of turning
    // into -1. Neither Service nor none appears, which shows that the failed lookups above created
    // no section.
    EXPECT_EQ(dump(ini),
              "[N] <v>=<-99999999999> <s>=<70000>\n[B] <v>=<1x>\n"
              "[W] <i>=<-42> <u>=<4294967295> <t>=<1> <f>=<0>\n");
}

TEST(IniFile, EditingSectionsAndKeys) {
    IniFile ini;
    ASSERT_TRUE(ini.SetValue("S", "a", "1"));
    ASSERT_TRUE(ini.SetValue("S", "b", "2"));
    ASSERT_TRUE(ini.SetValue("S", "c", "3"));
    ASSERT_TRUE(ini.AddSection("S"));  // exists: nothing added
    ASSERT_TRUE(ini.AddSection("s"));  // another name
    // Removing b closes the gap without reordering a and c. The two calls after it name a missing
    // key and a missing section and must change nothing.
    ini.RemoveKey("S", "b");
    ini.RemoveKey("S", "missing");
    ini.RemoveKey("missing", "a");
    EXPECT_EQ(dump(ini), "[S] <a>=<1> <c>=<3>\n[s]\n");
    // FindKey answers with a pointer that is null when nothing matches, so the test has to stop
    // here before the next line reads through it.
    ASSERT_NE(ini.FindKey("S", "c"), nullptr);
    EXPECT_EQ(ini.FindKey("S", "c")->value, "3");
    EXPECT_EQ(ini.FindKey("s", "c"), nullptr);
    EXPECT_EQ(ini.FindKey(nullptr, "c"), nullptr);
    EXPECT_TRUE(ini.KeyExists("S", "a"));
    EXPECT_TRUE(ini.SectionExists("s"));
    ini.RemoveSection("s");
    EXPECT_FALSE(ini.SectionExists("s"));
    EXPECT_TRUE(ini.SectionExists("S"));
    EXPECT_TRUE(ini.Clear());
    EXPECT_EQ(dump(ini), "");

    // Texts that would not read back as written are refused and change nothing.
    LogCapture log;
    // Reading back would alter these: "a=b" would split at its first equals sign into key a and
    // value "b=v", "[k" would look like a section line, a line feed would break the line in two,
    // and a final carriage return would be dropped. An empty key would leave a line starting with
    // '=', and ']' would end a section name early.
    const char* const refused[][3] = {
        {"S", "a=b", "v"}, {"S", "", "v"},      {"S", "[k", "v"},  {"S", "k", "x\ny"},
        {"S", "k", "x\r"}, {"S", "k\n", "v"},   {"a]b", "k", "v"}, {"", "k", "v"},
        {"S\n", "k", "v"}, {nullptr, "k", "v"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(ini.SetValue(r[0], r[1], r[2])) << (r[0] ? r[0] : "null") << " " << r[1];
    }
    EXPECT_FALSE(ini.AddSection("x]"));
    EXPECT_FALSE(ini.AddSection("x\n[y"));
    // Still empty after the refusals, so a refused key must not leave its section behind either:
    // "S" was a valid name in several rows.
    EXPECT_EQ(dump(ini), "");
    EXPECT_NE(log.Text().find("refused"), std::string::npos);
}

TEST(IniFile, LoadFallsBackToTheBackup) {
    TempDir dir;
    const std::string path = dir.File("userdb.ini");
    const std::string good = "[Sync]\nHost=example.org\nPort=57201\n\n";
    write_file(path + ".bak", good);

    // The file missing, then empty: the backup is read.
    for (bool empty_file : {false, true}) {
        if (empty_file) {
            write_file(path, "");
        }
        IniFile ini;
        ASSERT_TRUE(ini.Load(path.c_str()));
        std::string host;
        EXPECT_TRUE(ini.GetValue("Sync", "Host", host, ""));
        EXPECT_EQ(host, "example.org");
        // The path stays the main name even though the content came from ".bak", otherwise a later
        // save would overwrite the backup.
        EXPECT_EQ(ini.GetPath(), path);
    }

    // Saving writes to the name that was loaded and keeps the good backup
    // (an empty file is not copied over it).
    IniFile ini;
    ASSERT_TRUE(ini.Load(path.c_str()));
    ASSERT_TRUE(ini.SetValue("Sync", "Port", 443));
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(read_file(path), "[Sync]\nHost=example.org\nPort=443\n\n");
    EXPECT_EQ(read_file(path + ".bak"), good);

    // A non-empty file wins over the backup.
    IniFile current;
    ASSERT_TRUE(current.Load(path.c_str()));
    int port = 0;
    current.GetValue("Sync", "Port", port, 0);
    // The main file now says 443 and the backup still says 57201, so the number tells which of the
    // two was read.
    EXPECT_EQ(port, 443);

    // Neither there: false, empty, and the path is kept for a later save.
    IniFile none;
    EXPECT_FALSE(none.Load(dir.File("none.ini").c_str()));
    EXPECT_TRUE(none.GetSections().empty());
    EXPECT_EQ(none.GetPath(), dir.File("none.ini"));
}

TEST(IniFile, FailedSavesLeaveTheFileAlone) {
    TempDir dir;
    LogCapture log;

    // The ".part" file cannot be created: a file stands where the folder should be.
    write_file(dir.File("plain"), "x");
    IniFile blocked;
    blocked.Load(dir.File("plain/sub/x.ini").c_str());
    blocked.SetValue("S", "k", "v");
    EXPECT_FALSE(blocked.Save());
    EXPECT_EQ(read_file(dir.File("plain")), "x");

    // The rename fails: a non-empty folder has the file's name.
    fs::create_directories(dir.File("taken.ini/inside"));
    IniFile renamed;
    EXPECT_FALSE(renamed.Load(dir.File("taken.ini").c_str()));
    renamed.SetValue("S", "k", "v");
    EXPECT_FALSE(renamed.Save());
    EXPECT_TRUE(fs::is_directory(dir.File("taken.ini/inside")));
    EXPECT_NE(log.Text().find("Save: Error - .ini file rename operation failed"),
              std::string::npos);

    // A write fails half-way (the file size limit; root is bound by it too):
    // the old content stays whole and no ".part" is left behind.
    const std::string path = dir.File("small.ini");
    const std::string old_bytes = "[a]\nb=c\n";
    write_file(path, old_bytes);
    IniFile ini;
    ASSERT_TRUE(ini.Load(path.c_str()));
    // The value alone is 4000 bytes, well above the 1024-byte limit set below, while the 8 bytes
    // of the old file still fit when they are copied to the backup.
    ASSERT_TRUE(ini.SetValue("a", "long", std::string(4000, 'x').c_str()));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Lowering just the soft limit lets the process raise it again afterwards without special
    // rights.
    limited.rlim_cur = 1024;
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that Save can handle.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked after the limit and the handler are restored, so both are
    // back in place before the test does anything else.
    const bool saved_ok = ini.Save();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(read_file(path), old_bytes);
    EXPECT_EQ(read_file(path + ".bak"), old_bytes);
    EXPECT_FALSE(fs::exists(path + ".part"));
    EXPECT_NE(log.Text().find("Save: Error - .ini file write failed"), std::string::npos);

    // An IniFile that was never loaded has nowhere to save.
    EXPECT_FALSE(IniFile().Save());
}

TEST(IniFile, LongLinesAreWrittenAndReadWhole) {
    TempDir dir;
    const std::string path = dir.File("long.ini");
    // The line is 4000 + 1 + 10001 = 14002 characters long. The equals sign in the middle of the
    // value shows that the split still happens at the first one.
    const std::string value = std::string(5000, 'v') + "=" + std::string(5000, 'w');
    IniFile ini;
    ini.Load(path.c_str());
    ASSERT_TRUE(ini.SetValue("S", std::string(4000, 'k').c_str(), value.c_str()));
    // A short entry after the long one shows that reading resumes at the right place, with no rest
    // of the long line taken for a line of its own.
    ASSERT_TRUE(ini.SetValue("S", "after", "1"));
    ASSERT_TRUE(ini.Save());
    IniFile again;
    ASSERT_TRUE(again.Load(path.c_str()));
    EXPECT_EQ(dump(again), dump(ini));
}
