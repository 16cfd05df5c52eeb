#pragma once

// Helpers shared by the tests of the log, files and crash report, on top of the
// folders, files and log capture every test executable shares.

#include <cstddef>
#include <string>

#include "tests/support/test_support.h"

namespace qbtest {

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

}  // namespace qbtest
