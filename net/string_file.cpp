/*
 * Moves whole files to and from strings: saving goes through a writer whose Commit comes last,
 * after a complete write, and loading reads in chunks onto the end of the caller's string.
 */
#include "net/string_file.h"

#include <cstdio>

#include "foundation/debug_log.h"
#include "foundation/safe_file.h"

bool save_string_to_file(const std::string& data, const std::string& path) {
    SafeFileWriter writer;
    if (!writer.Open(path)) {
        debug_log(3, "Failed to open output file\n");
        return false;
    }
    if (!writer.Write(data)) {
        debug_log(2, "Error writing data to output file, %lu left unwritten from total: %lu\n",
                  static_cast<unsigned long>(data.size() - writer.BytesWritten()),
                  static_cast<unsigned long>(data.size()));
        return false;  // the writer removes its ".part" file
    }
    return writer.Commit();
}

bool load_file_to_string(const std::string& path, std::string& out) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        debug_log(3, "Failed to open input file: %s\n", path.c_str());
        return false;
    }
    char buffer[4000];
    size_t n;
    // A 10000-byte file arrives as 4000, 4000 and 2000 bytes, then 0 ends the loop.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        out.append(buffer, n);
    }
    // fread returns 0 at end of file and on error alike, so ferror decides, while the stream is
    // still open.
    bool ok = std::ferror(file) == 0;
    std::fclose(file);
    if (!ok) {
        debug_log(3, "Failed to read input file: %s\n", path.c_str());
    }
    return ok;
}
