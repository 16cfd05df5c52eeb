#include "net/http_chunked.h"

#include "foundation/debug_log.h"
#include "foundation/hex.h"

bool decode_chunked_body(std::string& text, size_t offset) {
    size_t p = offset;
    bool complete = false;
    while (p < text.size()) {
        size_t line_end = text.find("\r\n", p);
        if (line_end == std::string::npos) {
            debug_log(4, "Chunked encoding: no chunk header found at %zu\n", p);
            text.resize(p);
            break;
        }
        // Hexadecimal digits up to the first other character (a chunk
        // extension after ";" is ignored). A size beyond what the text can
        // hold is refused before it can overflow.
        size_t size = 0;
        size_t digits = 0;
        bool too_large = false;
        for (size_t i = p; i < line_end && hex_digit_value(text[i]) >= 0; ++i, ++digits) {
            if (size > (text.size() >> 4)) {
                too_large = true;
                break;
            }
            size = size * 16 + static_cast<size_t>(hex_digit_value(text[i]));
        }
        if (digits == 0) {
            debug_log(4, "Chunked encoding: invalid chunk size line at %zu\n", p);
            text.resize(p);
            break;
        }
        const size_t data_start = line_end + 2;
        if (too_large || size > text.size() - data_start) {
            debug_log(4, "Chunked encoding: chunk at %zu is larger than the data received\n", p);
            text.resize(p);
            break;
        }
        debug_log(4, "Chunked encoding: detected chunk size %zu at %zu\n", size, p);
        text.erase(p, data_start - p);
        const size_t end = p + size;
        if (size == 0) {
            debug_log(4, "Read %zu bytes total\n", text.size());
            text.resize(p);  // the final CR LF and any trailer lines
            complete = true;
            break;
        }
        if (text.size() - end < 2) {
            text.resize(end);  // the chunk's CR LF has not arrived
            break;
        }
        if (text.compare(end, 2, "\r\n") != 0) {
            debug_log(4, "Chunked encoding: chunk at %zu is not followed by CR LF\n", p);
            text.resize(end);
            break;
        }
        debug_log(4, "Chunked encoding: strip chunk footer at %zu\n", end);
        text.erase(end, 2);
        debug_log(4, "Chunked encoding: start=%zu, end=%zu, data size=%zu\n", p, end, text.size());
        p = end;
    }
    debug_log(5, "Done reading HTTP data\n");
    return complete;
}

bool ChunkedDecoder::TakeLine(const char* data, size_t size, size_t& pos, size_t limit) {
    if (line_done_) {
        line_.clear();  // the previous line was taken
        line_done_ = false;
    }
    while (pos < size) {
        const char c = data[pos++];
        line_ += c;
        if (c == '\n') {
            if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
                state_ = State::kBad;  // a bare LF ends no line here
                return false;
            }
            line_.resize(line_.size() - 2);
            line_done_ = true;
            return true;
        }
        if (line_.size() > limit) {
            state_ = State::kBad;
            return false;
        }
    }
    return false;
}

bool ChunkedDecoder::ParseSizeLine() {
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line_.size() && hex_digit_value(line_[i]) >= 0; ++i) {
        if (size >> 60 != 0) {
            return false;  // beyond any body a limit admits
        }
        size = size * 16 + static_cast<uint64_t>(hex_digit_value(line_[i]));
    }
    if (i == 0) {
        return false;
    }
    // Blanks, then an extension after ";", may follow the digits.
    while (i < line_.size() && (line_[i] == ' ' || line_[i] == '\t')) {
        ++i;
    }
    if (i < line_.size() && line_[i] != ';') {
        return false;
    }
    remaining_ = size;
    line_.clear();
    return true;
}
