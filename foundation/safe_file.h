#pragma once

// The one way this system replaces a file: the new content goes to the
// target's name with ".part" appended (created anew with the given mode,
// never through a symbolic link), every write is checked, the data is flushed to
// disk, the ".part" file is renamed over the target in one step and the folder
// is flushed so the rename survives a power cut. At every moment the target
// holds either its old or its complete new content.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class SafeFileWriter {
  public:
    SafeFileWriter() = default;
    ~SafeFileWriter();  // an uncommitted ".part" file is removed
    SafeFileWriter(const SafeFileWriter&) = delete;
    SafeFileWriter& operator=(const SafeFileWriter&) = delete;

    // Creates "<target>.part" anew (a leftover is removed first). False when it
    // cannot be created.
    bool Open(const std::string& target, mode_t mode = 0600);
    // Appends bytes; false on the first failed or short write, after which
    // every further call fails and Commit removes the ".part" file.
    bool Write(const void* data, size_t size);
    bool Write(const std::string& data) { return Write(data.data(), data.size()); }
    // Flushes, closes and renames over the target, then flushes the folder.
    // False (and the target untouched, the ".part" file removed) on any failure.
    bool Commit();
    // Closes and removes the ".part" file; the target stays as it was.
    void Abort();

    bool IsOpen() const { return fd_ >= 0; }
    bool Failed() const { return failed_; }
    // The errno value of the first failed write, flush or close; 0 for none
    // (also after a failure without one, such as a rename's).
    int Error() const { return error_; }
    const std::string& PartPath() const { return part_; }
    int64_t BytesWritten() const { return written_; }

  private:
    // The first failure's errno is kept, and noted on the thread.
    void NoteFailure(int error);

    int fd_ = -1;
    bool failed_ = false;
    int error_ = 0;
    int64_t written_ = 0;
    std::string target_;
    std::string part_;
};

// Replaces `target` with `size` bytes of `data` through a SafeFileWriter.
bool write_file_safely(const std::string& target, const void* data, size_t size,
                       mode_t mode = 0600);
inline bool write_file_safely(const std::string& target, const std::string& data,
                              mode_t mode = 0600) {
    return write_file_safely(target, data.data(), data.size(), mode);
}

// The mode for a new file that replaces `target`: the permission bits (0777)
// of the regular file there, else 0600 (owner only: the files are private
// data). Set-id and sticky bits are never carried over to the new file.
mode_t replacement_file_mode(const std::string& target);

// Flushes a folder's entries (new names, renames) to disk.
bool sync_folder(const std::string& folder);

// The name under which the new content of `target` is written until it is
// complete: "<target>.part".
std::string part_path(const std::string& target);

// How move_part_into_place ended.
enum class PartMove {
    kDone,
    kSyncFailed,        // the ".part" file could not be flushed (or is missing)
    kRenameFailed,      // it could not take the target's name
    kFolderSyncFailed,  // renamed, but the folder could not be flushed
};

// The last steps of a replacement whose ".part" file something else wrote
// (SQLite writes its database files itself): flushes part_path(target) to
// disk, renames it over `target` and flushes the folder. Logs nothing: the
// caller says what failed. After kSyncFailed or kRenameFailed the target is
// as it was and the ".part" file is removed.
PartMove move_part_into_place(const std::string& target);
