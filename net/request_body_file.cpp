#include "net/request_body_file.h"

#include <openssl/rand.h>

#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/hex.h"

RequestBodyFile::~RequestBodyFile() {
    // An untaken file is the writer's ".part", removed with it.
    if (taken_ && !kept_) {
        File64::Remove(target_);
    }
}

bool RequestBodyFile::Open(const std::string& folder) {
    unsigned char bytes[kBodyFileNameLength / 2];
    if (folder.empty() || RAND_bytes(bytes, sizeof bytes) != 1) {
        debug_log(2, "No temporary file for a request body in \"%s\"\n", folder.c_str());
        return false;
    }
    target_ = folder;
    if (target_.back() != '/') {
        target_.push_back('/');
    }
    target_ += bytes_to_hex(bytes, sizeof bytes);
    return writer_.Open(target_, 0600);
}

bool RequestBodyFile::Write(const char* data, size_t size) {
    return writer_.Write(data, size);
}

bool RequestBodyFile::Take() {
    if (taken_) {
        return true;
    }
    if (!writer_.Commit()) {
        // Renamed but the folder not flushed: the name goes with the request.
        File64::Remove(target_);
        return false;
    }
    taken_ = true;
    return true;
}
