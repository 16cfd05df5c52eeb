#pragma once

// File64: owner of one file descriptor opened from a UTF-8 path, with 64-bit
// positions and sizes and a whole-file lock that fails at once instead of
// waiting. Every open, close, lock and unlock is logged at level 4; failures at
// level 3 (open, read) or 2 (write).
//
// Locks are Linux open-file-description locks: they belong to the open handle
// (so two handles in one process conflict, and copies of one File64 share the
// lock), and closing the handle releases them. They are advisory, so File64
// itself refuses to open a file for writing while another handle holds a lock
// on it: a document or log file that one handle keeps locked cannot be opened
// for writing (and so cannot be truncated) through another.
//
// The share bits have no Linux equivalent beyond that rule and are otherwise
// ignored. A write handle is opened read-write where the permissions allow, so
// that both shared and exclusive locks can be taken on it.

#include <cstdint>
#include <string>

// The flag word of File64::Open. A word with neither kFileCreate nor
// kFileOpenExisting never opens. Values in use: 18, 22, 37, 38, 39, 45, 50, 54, 55.
enum File64OpenFlags : unsigned {
    kFileRead = 0x01,
    kFileWrite = 0x02,
    kFileShareRead = 0x04,
    kFileShareWrite = 0x08,
    kFileCreate = 0x10,        // a new, empty file, replacing an existing one
    kFileOpenExisting = 0x20,  // an existing file; fails when there is none
    kFileOpenAlways = 0x30,    // the existing file with its content, or a new empty one
};

// Permission bits for files that File64::Open creates (the umask applies).
constexpr unsigned kFileModeDefault = 0666;
constexpr unsigned kFileModePrivate = 0600;  // logs, crash logs, INI files

class File64 {
  public:
    File64();
    virtual ~File64();  // Unlock, then Close.

    // One object owns a handle: it moves (the source is left closed, with its
    // path), never copies, so no two objects can close one handle. Moving
    // over an open File64 closes its handle first.
    File64(const File64& other) = delete;
    File64& operator=(const File64& other) = delete;
    File64(File64&& other) noexcept;
    File64& operator=(File64&& other) noexcept;

    // Closes the current handle, then opens `path` as `flags` say. A file that
    // this call creates gets `create_mode` (less the umask). Fails for
    // directories, and for write access while another handle locks the file;
    // kFileCreate truncates only after that check, under a probe lock.
    bool Open(const std::string& path, unsigned flags, unsigned create_mode = kFileModeDefault);
    void Close();

    // Bytes read (0 at the end of the file) or -1.
    virtual int Read(void* buffer, int count);
    // `count` when every byte was written, else -1.
    virtual int Write(const void* buffer, int count);

    // Reads one line of at most size - 1 bytes into `buffer` (NUL-terminated):
    // the line feed and one CR before it are dropped and the position moves past
    // the line feed; a longer line is returned in pieces. Returns the length, 0
    // for an empty line or the end of the file (tell them apart with IsEOF), -1
    // on a read failure.
    int ReadLine(char* buffer, int size);
    // Appends up to `count` bytes read in pieces of 1024; returns the count appended.
    int ReadAll(std::string& out, int count);

    int64_t GetSize() const;  // -1 when closed or on failure
    int64_t Tell() const;     // -1 on failure
    int64_t Seek(int64_t position);
    int64_t SeekToEnd();
    bool IsEOF() const;  // GetSize() == Tell(), so a closed file is at its end
    bool Flush();        // fsync
    int GetDescriptor() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    bool IsLocked() const { return IsOpen() && locked_; }
    // The path of the last successful Open; kept after Close and Detach.
    const std::string& GetPath() const { return path_; }

    // Whole-file lock, shared or exclusive; false at once when another handle's
    // lock conflicts, when closed, or when the handle's access mode does not
    // allow the lock (a shared lock needs read access, an exclusive one write).
    bool Lock(bool exclusive);
    void Unlock();
    // Forgets the handle without closing it.
    void Detach();

    // True when `path` names an existing file or directory.
    static bool Exists(const std::string& path);
    // Deletes a file (a symbolic link itself, not its target); true when it is
    // gone or never existed.
    static bool Remove(const std::string& path);
    static int64_t GetFileSize(const std::string& path);       // -1 on failure
    static int64_t GetDiskFreeSpace(const std::string& path);  // for the caller; -1 on failure
    // The text of an errno value; "" for 0, "System error (<code>)" when the
    // C library has no text for it.
    static std::string GetErrorText(unsigned code);
    // The errno of the last Open's failing open call; 0 after a good one.
    int GetOpenError() const { return open_error_; }
    // Whether |error| (an errno value) tells of a shortage of descriptors or
    // memory, which a later try may not meet, rather than of the file.
    static bool IsOutOfResources(int error);

  private:
    bool FailOpen(const std::string& path, const std::string& reason);

    int fd_ = -1;  // -1 when closed
    std::string path_;
    bool locked_ = false;
    int open_error_ = 0;
};
