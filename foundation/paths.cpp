/*
 * Finds the program's directories, creates them, and takes paths and links apart. The data
 * directory hangs below the home directory; both, like the program's own path, are worked out at
 * first use and then kept in function statics. The functions from get_file_name on work on the
 * text alone and ask the file system nothing, so they also serve paths that do not exist. Most of
 * them are built from get_file_name and the separator helpers, so a change there reaches the
 * extension tests as well.
 */
#include "foundation/paths.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/text_helpers.h"

namespace {

const char* safe(const char* text) {
    return text ? text : "";
}

// The data directory as a std::string, computed once from the fixed home.
const std::string& data_dir_string() {
    static const std::string kDir = [] {
        std::string d = get_home_dir();
        // Gives one separator whether or not the home directory ends in one: "/home/u" and
        // "/home/u/" both lead to "/home/u/.quillbox/".
        ensure_trailing_separator(d, kPathSeparator);
        d += ".quillbox";
        d += kPathSeparator;
        return d;
    }();
    return kDir;
}

// Both texts with every '\' turned into '/'.
std::string slashed(std::string text) {
    replace_char(text, '\\', '/');
    return text;
}

bool has_extension(const char* path, std::initializer_list<const char*> extensions) {
    const std::string ext = get_extension(path);
    for (const char* candidate : extensions) {
        // The candidates carry their dot because get_extension returns it too; the comparison
        // ignores case, so ".PNG" matches ".png".
        if (strcasecmp(ext.c_str(), candidate) == 0) {
            return true;
        }
    }
    return false;
}

bool starts_with(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// --- Directories -------------------------------------------------------------

std::string find_home_dir() {
    const char* value = getenv("QUILLBOXPRO_HOME");
    // HOME is asked only when the first variable is unset. A value that is set but empty goes on
    // to GLib's answer.
    if (value == nullptr) {
        value = getenv("HOME");
    }
    if (value != nullptr && *value != '\0') {
        return value;
    }
    // GLib's answer comes from the password database; it is UTF-8 already.
    return safe(g_get_home_dir());
}

std::string get_home_dir() {
    // The first call fixes the answer for the life of the process, so the data directory cannot
    // move when the environment changes later. find_home_dir itself looks again on each call.
    static const std::string kHome = find_home_dir();
    return kHome;
}

const char* get_data_dir() {
    // The pointer stays valid after the return because it points into a static string that is not
    // changed again.
    return data_dir_string().c_str();
}

bool make_data_dir() {
    std::string dir = data_dir_string();
    strip_trailing_separator(dir);
    // g_mkdir_with_parents gives every missing level the same mode; only the
    // data directory itself must be private, so its parents are made first.
    const std::string parent = get_parent_dir(dir.c_str(), kPathSeparator);
    if (!parent.empty() && g_mkdir_with_parents(parent.c_str(), 0777) != 0) {
        return false;
    }
    // A directory that exists already counts as success, and its mode is left alone: 0700 applies
    // only when it is created here.
    return g_mkdir_with_parents(dir.c_str(), 0700) == 0;
}

std::string get_app_path() {
    static const std::string kPath = [] {
        std::string buffer(256, '\0');
        for (;;) {
            ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
            if (n < 0) {
                return std::string();
            }
            // readlink neither reports a cut result nor adds a NUL. A result that fills the buffer
            // may therefore be cut and is read again at twice the size (256, 512, ...); a shorter
            // one is complete, and n is its length.
            if (static_cast<size_t>(n) < buffer.size()) {
                buffer.resize(n);
                return buffer;
            }
            buffer.resize(buffer.size() * 2);  // possibly cut: try a larger buffer
        }
    }();
    return kPath;
}

bool make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return false;
    }
    // Whoever creates a folder in the data directory first creates the data
    // directory itself, privately.
    std::string data = data_dir_string();
    std::string target = slashed(path);
    // The data directory's text ends in a separator, so the target needs one too. Then the data
    // directory itself matches as well as what lies below it, while a sibling such as
    // "/home/u/.quillbox2" does not.
    ensure_trailing_separator(target, kPathSeparator);
    if (starts_with(target, data.c_str()) && !is_directory(data.c_str())) {
        // Without this step the call below would create a missing data directory with the caller's
        // `mode` instead of 0700.
        if (!make_data_dir()) {
            return false;
        }
    }
    return g_mkdir_with_parents(path.c_str(), static_cast<int>(mode)) == 0;
}

bool is_directory(const char* path) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::string p = path;
    // Short paths stay whole: stripping "/" would leave an empty name, and "C:/" would lose its
    // root.
    if (p.size() >= 4) {
        strip_trailing_separator(p);
    }
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string get_temp_dir() {
    std::string dir = safe(g_get_tmp_dir());
    ensure_trailing_separator(dir, kPathSeparator);
    return dir;
}

std::string get_temp_file_name(const char* extension) {
    const std::string dir = get_temp_dir();
    for (int i = 0; i <= 40; ++i) {
        std::string name = dir + "temp" + std::to_string(i) + "." + safe(extension);
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
            return name;
        }
    }
    return std::string();
}

// --- Parts of a path ---------------------------------------------------------

std::string get_file_name(const char* path) {
    std::string p = safe(path);
    // Makes "/a/b/" give "b" like "/a/b"; for "/" nothing is left and the result is empty.
    strip_trailing_separator(p);
    for (size_t i = p.size(); i > 0; --i) {
        if (is_path_separator(p[i - 1])) {
            return p.substr(i);
        }
    }
    return p;
}

std::string get_dir_part(const char* path) {
    std::string p = safe(path);
    for (size_t i = p.size(); i > 0; --i) {
        if (is_path_separator(p[i - 1])) {
            return p.substr(0, i);
        }
    }
    return p;
}

std::string get_entry_folder(const std::string& path) {
    const size_t slash = path.rfind(kPathSeparator);
    if (slash == std::string::npos) {
        return ".";
    }
    // The root needs its own case, since cutting "/x" at index 0 would leave an empty text. "a/b"
    // gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string get_parent_dir(const char* path, char separator) {
    std::string p = safe(path);
    strip_trailing_separator(p);
    size_t cut = 0;  // no separator, or only one at the very start: nothing stays
    for (size_t i = p.size(); i > 0; --i) {
        if (is_path_separator(p[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    p.resize(cut);
    // After the cut the text has lost its last separator, so one is put back: "a/b/c" becomes
    // "a/b" and then "a/b/". When nothing stays, the result is the separator alone.
    if (!ends_with_separator(p)) {
        p += separator;
    }
    return p;
}

std::string get_extension(const char* path) {
    // Searching only the last component keeps a dot in a folder name out: "/a.d/b" has no
    // extension. With several dots the last one counts, so "x.tar.gz" gives ".gz".
    const std::string name = get_file_name(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string get_base_name(const char* path) {
    std::string name = get_file_name(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    return name;
}

void strip_extension(std::string& path) {
    const size_t n = get_extension(path.c_str()).size();
    path.resize(path.size() - n);
}

void replace_extension(std::string& path, const char* extension) {
    strip_extension(path);
    // The extension must bring its own dot: "a.txt" with ".md" becomes "a.md". Null or an empty
    // text just removes the old one.
    path += safe(extension);
}

void strip_trailing_separator(std::string& path) {
    if (ends_with_separator(path)) {
        path.pop_back();
    }
}

void ensure_trailing_separator(std::string& path, char separator) {
    if (!ends_with_separator(path)) {
        path += separator;
    }
}

bool ends_with_separator(const std::string& path) {
    return !path.empty() && is_path_separator(path.back());
}

bool is_absolute_path(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    if (is_path_separator(path[0])) {
        return true;
    }
    return path.size() >= 2 && g_ascii_isalpha(path[0]) && path[1] == ':';
}

// --- Tests by extension --------------------------------------------------------

bool is_document_file(const char* path) {
    // Judged by name alone, without opening the file. These five split in two ways, into HTML and
    // SQLite documents and into encrypted and unencrypted ones, so a new extension belongs in this
    // list and in one list of each pair.
    return has_extension(path, {".qbd", ".qbe", ".qbdb", ".qbde", ".qbz"});
}

bool is_html_document(const char* path) {
    return has_extension(path, {".qbd", ".qbe", ".qbz"});
}

bool is_encrypted_document(const char* path) {
    return has_extension(path, {".qbe", ".qbde"});
}

bool is_sqlite_document(const char* path) {
    return has_extension(path, {".qbdb", ".qbde"});
}

bool is_unencrypted_document(const char* path) {
    return has_extension(path, {".qbd", ".qbdb", ".qbz"});
}

bool is_image_file(const char* path) {
    return has_extension(path, {".jpg", ".jpeg", ".png", ".gif"});
}

// --- Links -------------------------------------------------------------------

bool is_link_url(const std::string& text) {
    return starts_with(text, "file:///") || starts_with(text, "lua:///");
}

bool link_to_local_path(std::string& text) {
    size_t prefix = 0;
    if (starts_with(text, "file://")) {
        prefix = 7;
    } else if (starts_with(text, "lua://")) {
        prefix = 6;
    } else {
        return false;
    }
    text.erase(0, prefix);
    // "/C:/x" is a drive path behind the URL's root; "/home/x" is rooted here.
    if (text.size() >= 3 && text[0] == '/' && g_ascii_isalpha(text[1]) && text[2] == ':') {
        text.erase(0, 1);
    }
    return true;
}

bool normalize_path(std::string& path, const std::string& base) {
    if (!base.empty()) {
        std::string joined = base;
        ensure_trailing_separator(joined, kPathSeparator);
        joined += path;
        path.swap(joined);
    }
    // Must come before the search below, which looks for "../" and would miss a step written with
    // a backslash.
    replace_char(path, '\\', '/');

    // Each "../" takes the directory name before it with it. The search for
    // that name's separator starts two characters before the "../", passing
    // over the separator that ends the name.
    size_t start = 0;
    for (;;) {
        const size_t p = path.find("../", start);
        if (p == std::string::npos) {
            break;
        }
        // In "a/b/../c" p is 4, and this leaves "a/b/c". The separator before "b" is then found at
        // 1, and erasing 2 characters from index 2 gives "a/c".
        path.erase(p, 3);
        size_t s = std::string::npos;
        for (size_t i = p >= 2 ? p - 1 : 0; i > 0; --i) {  // index i - 1 from p - 2 down to 0
            if (is_path_separator(path[i - 1])) {
                s = i - 1;
                break;
            }
        }
        if (s == std::string::npos) {
            // No directory name to take: a climb above the first component
            // stays at it, and later "../" are resolved the same way.
            start = p;
            continue;
        }
        path.erase(s + 1, p - (s + 1));
        // Goes back to the separator that was kept, because a further "../" can now follow it
        // directly: "a/b/c/../../d" becomes "a/b/../d", then "a/d".
        start = s;
    }
    replace_all(path, "./", "");
    return true;
}

bool make_relative_path(std::string& path, const std::string& base) {
    std::string p = slashed(path);
    const std::string b = slashed(base);

    size_t common = 0;  // length of the shared leading directories, separators included
    for (;;) {
        const size_t e = p.find('/', common);
        const size_t h = b.find('/', common);
        // A directory is shared only when its separator stands at the same index in both texts and
        // everything before it matches.
        if (e == std::string::npos || h == std::string::npos || e != h ||
            g_ascii_strncasecmp(p.c_str(), b.c_str(), e) != 0) {
            break;
        }
        common = e + 1;
    }
    // Not even the first directory is shared, so no relative form exists. The path still comes
    // back with its backslashes turned into '/'.
    if (common == 0) {
        path = p;
        return false;
    }
    std::string relative;
    // Each separator left in the base is one directory to climb out of. For path "/a/b/c.txt" and
    // base "/a/d/e.txt" common is 3, "d/e.txt" holds one separator, and the result is
    // "../b/c.txt". Text after the base's last separator does not count, so a base that names a
    // directory needs a trailing one.
    for (size_t i = common; i < b.size(); ++i) {
        if (b[i] == '/') {
            relative += "../";
        }
    }
    relative.append(p, common, std::string::npos);
    path = relative;
    return true;
}
