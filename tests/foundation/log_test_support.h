#pragma once

// Helpers shared by the tests of the log, files and crash report: a scratch
// directory owned by one test, and a capture of the log through the memory ring.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/circular_buffer.h"
#include "foundation/debug_log.h"

namespace qbtest {

// A fresh directory under the system's temporary directory, removed with its
// content at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qb_f1_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
}

// True when `text` starts with a log time stamp "hh:mm:ss.mmm ".
inline bool starts_with_time_stamp(const std::string& text) {
    static const char kShape[] = "00:00:00.000 ";
    if (text.size() < sizeof(kShape) - 1) {
        return false;
    }
    for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

// Routes the log into a fresh ring at `level` for the life of the object; every
// target is removed at the end, so tests leave no log state behind.
class LogCapture {
  public:
    explicit LogCapture(int level = 6, int capacity = 1 << 20) {
        debug_log_remove_all_targets();
        debug_log_buffer = new CircularBuffer(capacity);
        debug_log_add_target(kLogTargetMemory, level);
    }
    ~LogCapture() {
        debug_log_remove_all_targets();
        delete debug_log_buffer;  // still installed when the level was set to 0
        debug_log_buffer = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        std::string text;
        if (debug_log_buffer != nullptr) {
            debug_log_buffer->GetText(text);
        }
        return text;
    }
    bool Contains(const std::string& needle) const {
        return Text().find(needle) != std::string::npos;
    }
};

}  // namespace qbtest
