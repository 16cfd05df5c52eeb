/*
 * Copies files and directory trees, walks directories, tests write permission and converts text
 * between encodings. copy_dir calls itself for real subdirectories and hands other entries to
 * copy_file, which moves the bytes between two File64 objects in chunks. Both public walks run one
 * template, walk_dir, and differ only in the reader class that lists the names. Failures come back
 * as false, and the copies log them first.
 */
#include "foundation/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/debug_log.h"
#include "foundation/file64.h"

namespace {

constexpr int kCopyChunk = 64 * 1024;

// An empty `dir` gives the bare name, and a separator already there is not doubled: "/tmp" and
// "/tmp/" with "a" both give "/tmp/a".
std::string join_path(const char* dir, const char* name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    path += name;
    return path;
}

// A real directory (not a symbolic link to one): the only kind a walk or a
// copy descends into, so a link cycle cannot make it endless.
bool is_real_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directory listings for the two walks; both leave out "." and "..".
class GlibDirReader {
  public:
    explicit GlibDirReader(const char* dir) : dir_(g_dir_open(dir, 0, nullptr)) {}
    ~GlibDirReader() {
        if (dir_ != nullptr) {
            g_dir_close(dir_);
        }
    }
    bool IsOpen() const { return dir_ != nullptr; }
    const char* Next() { return g_dir_read_name(dir_); }

  private:
    GDir* dir_;
};

class PosixDirReader {
  public:
    explicit PosixDirReader(const char* dir) : dir_(::opendir(dir)) {}
    ~PosixDirReader() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    bool IsOpen() const { return dir_ != nullptr; }
    // The name lives in the stream's own entry, which the next readdir may overwrite, so a caller
    // copies it before asking again. Needs IsOpen.
    const char* Next() {
        while (const struct dirent* entry = ::readdir(dir_)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                return entry->d_name;
            }
        }
        return nullptr;
    }

  private:
    DIR* dir_;
};

// A false from the callback breaks only this level's loop: the recursive call returns nothing, so
// the parent goes on with its next entry. Each nested level keeps its directory open until its
// loop ends. A directory that cannot be opened is passed over in silence.
template <class Reader>
void walk_dir(const char* dir, EnumDirCallback callback, void* user_data, unsigned flags) {
    Reader reader(dir);
    if (!reader.IsOpen()) {
        return;
    }
    while (const char* name = reader.Next()) {
        const std::string path = join_path(dir, name);
        if (is_dir(path)) {
            // The callback sees a directory before its contents, and a false here also keeps the
            // walk from descending into it. With kEnumRecurse alone, subdirectories are entered
            // without being reported.
            if ((flags & kEnumDirs) != 0 && callback != nullptr &&
                !callback(path.c_str(), user_data)) {
                break;
            }
            if ((flags & kEnumRecurse) != 0 && is_real_dir(path)) {
                walk_dir<Reader>(path.c_str(), callback, user_data, flags);
            }
        } else if ((flags & kEnumFiles) != 0 && callback != nullptr &&
                   !callback(path.c_str(), user_data)) {
            break;
        }
    }
}

// Permission bits for a directory made as a copy of `source`: the source's,
// plus full access for the owner so that the copy can be filled.
int copy_dir_mode(const char* source) {
    struct stat st;
    if (::stat(source, &st) != 0) {
        return 0777;
    }
    // Mode 0550 becomes 0750, for example; the umask still applies when the directory is made.
    return static_cast<int>((st.st_mode & 0777) | S_IRWXU);
}

bool is_regular_file(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Ends a failed copy: the partial target goes, unless it is no plain file (a
// device given as the target is never unlinked).
void discard_target(File64& in, File64& out, const char* target) {
    // Asked before Close, since the descriptor can no longer be examined afterwards.
    const bool regular = is_regular_file(out.GetDescriptor());
    out.Close();
    in.Close();
    if (regular) {
        File64::Remove(target);
    }
}

// Compares device and inode together, as an inode number is unique only within one device; hard
// links and symbolic links to the open file therefore match. A target that does not exist yet
// fails stat and gives false.
bool same_file(int fd, const char* path) {
    struct stat a;
    struct stat b;
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Converts a byte string that is not UTF-8 from Windows-1252. g_convert stops
// at the five bytes the code page leaves unassigned; they become the C1
// controls of the same value.
std::string windows1252_to_utf8(const char* text, size_t length) {
    std::string out;
    out.reserve(length + length / 2);
    // Each pass converts as long a stretch as it can, then one byte by hand. For the bytes 41 81
    // 42 (hex) the first g_convert stops with read = 1, the second call appends "A", 81 becomes C2
    // 81, and text moves on by 2, leaving "B" for the next pass.
    while (length > 0) {
        gsize read = 0;
        gsize written = 0;
        GError* error = nullptr;
        gchar* converted = g_convert(text, static_cast<gssize>(length), "UTF-8", "WINDOWS-1252",
                                     &read, &written, &error);
        if (converted != nullptr) {
            out.append(converted, written);
            g_free(converted);
            break;
        }
        const bool illegal = error != nullptr && error->domain == G_CONVERT_ERROR &&
                             error->code == G_CONVERT_ERROR_ILLEGAL_SEQUENCE && read < length;
        g_clear_error(&error);
        if (!illegal) {
            read = 0;  // no converter at all: every byte stands for itself
        } else if (read > 0) {
            converted = g_convert(text, static_cast<gssize>(read), "UTF-8", "WINDOWS-1252", nullptr,
                                  &written, nullptr);
            if (converted != nullptr) {
                out.append(converted, written);
                g_free(converted);
            }
        }
        // The byte at `read` as the code point of the same value.
        const unsigned char byte = static_cast<unsigned char>(text[read]);
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
        text += read + 1;
        length -= read + 1;
    }
    return out;
}

}  // namespace

// The source is opened first, so a missing or unreadable one leaves the target untouched.
bool copy_file(const char* source, const char* target) {
    File64 in;
    if (!in.Open(source, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting)) {
        debug_log(4, "copy_file: fail to open file [%s]\n", source);
        return false;
    }
    if (same_file(in.GetDescriptor(), target)) {
        return true;  // opening the target would empty the source
    }
    struct stat st;
    // The mode is taken from the open descriptor, so it belongs to the very file being copied. The
    // mask drops the setuid, setgid and sticky bits.
    const unsigned mode =
        ::fstat(in.GetDescriptor(), &st) == 0 ? (st.st_mode & 0777) : kFileModeDefault;
    File64 out;
    if (!out.Open(target, kFileWrite | kFileShareRead | kFileCreate, mode)) {
        debug_log(4, "copy_file: fail to create file [%s]\n", target);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    long long offset = 0;
    for (;;) {
        const int n = in.Read(buffer.get(), kCopyChunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            debug_log(4, "copy_file: read failed at byte offset %lld [%s]\n", offset, source);
            discard_target(in, out, target);
            return false;
        }
        offset += n;
        if (out.Write(buffer.get(), n) != n) {
            debug_log(4, "copy_file: copy failed at byte offset %lld [%s]\n", offset, target);
            discard_target(in, out, target);
            return false;
        }
    }
    in.Close();
    out.Close();
    return true;
}

// The source listing is opened before the target is made, so a source that cannot be listed
// creates nothing.
bool copy_dir(const char* source, const char* target) {
    GlibDirReader reader(source);
    if (!reader.IsOpen()) {
        debug_log(4, "copy_dir: fail to open src dir [%s]\n", source);
        return false;
    }
    if (g_mkdir_with_parents(target, copy_dir_mode(source)) != 0) {
        debug_log(4, "copy_dir: fail to create dst dir [%s]\n", target);
        return false;
    }
    while (const char* name = reader.Next()) {
        const std::string from = join_path(source, name);
        const std::string to = join_path(target, name);
        // A link to a directory takes the copy_file branch, where File64 refuses to open a
        // directory, so it ends the copy with false.
        if (is_real_dir(from)) {
            if (g_mkdir_with_parents(to.c_str(), copy_dir_mode(from.c_str())) != 0) {
                debug_log(4, "copy_dir: fail to create sub dir [%s]\n", to.c_str());
                return false;
            }
            if (!copy_dir(from.c_str(), to.c_str())) {
                return false;
            }
        } else if (!copy_file(from.c_str(), to.c_str())) {
            return false;
        }
    }
    return true;
}

int enum_dir_utf8(const char* dir, EnumDirCallback callback, void* user_data, unsigned flags) {
    if (dir != nullptr) {
        walk_dir<GlibDirReader>(dir, callback, user_data, flags);
    }
    return 0;
}

int enum_dir(const char* dir, EnumDirCallback callback, void* user_data, unsigned flags) {
    if (dir != nullptr) {
        walk_dir<PosixDirReader>(dir, callback, user_data, flags);
    }
    return 0;
}

bool is_file_writeable(const std::string& path) {
    // A missing file, or one without any write bit (the read-only attribute),
    // is not writeable, whoever asks.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) == 0) {
        debug_log(5, "File not writeable: %s\n", path.c_str());
        return false;
    }
    return has_write_access(path.c_str());
}

bool get_file_identity(const std::string& path, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    device = static_cast<uint64_t>(st.st_dev);
    inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool has_write_access(const char* path) {
    // AT_EACCESS tests the effective user and group, where plain access would use the real ones. A
    // privileged user can be granted access whatever the write bits, so is_file_writeable looks at
    // the bits first.
    const bool granted = ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
    debug_log(5, "Got writeable ACL result: %d\n", granted ? 1 : 0);
    return granted;
}

std::string ansi_to_utf8(const char* text) {
    if (text == nullptr) {
        return std::string();
    }
    const size_t length = strlen(text);
    // Text whose bytes happen to form valid UTF-8 is never taken for Windows-1252: C3 A9 stays one
    // character.
    if (g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
        return std::string(text, length);
    }
    return windows1252_to_utf8(text, length);
}

bool ansi_to_utf8(std::string& text) {
    // The result is a separate string, finished before the assignment replaces the buffer that
    // c_str() points into.
    text = ansi_to_utf8(text.c_str());
    return true;
}

std::string utf8_to_ansi(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

bool utf8_to_ansi(std::string& text) {
    (void)text;
    return true;
}

bool utf8_to_locale(const char* text, std::string& out) {
    // The log's %s and the fallback assignment below both need a real string, so null becomes ""
    // first.
    if (text == nullptr) {
        text = "";
    }
    debug_log(4, "Convert text from UTF8 to locale: [%s]\n", text);
    gsize written = 0;
    gchar* converted = g_locale_from_utf8(text, -1, nullptr, &written, nullptr);
    if (converted == nullptr) {
        debug_log(3, "ERROR: Convert text from UTF8 to locale failed\n");
        out = text;
        return false;
    }
    out.assign(converted, written);
    g_free(converted);
    return true;
}

// After a short write of 4 bytes out of 10, data moves on by 4 and size drops to 6. A size of 0
// returns true without a write. On false, earlier pieces may already have been written.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // write sets errno only when it fails, so an old value is cleared here lest the
                // caller report an unrelated error.
                errno = 0;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
