/*
 * A request head is turned into a rule for where its body ends, and the body is then decoded under
 * that rule. A nonzero status from get_request_framing leaves kind at kNoBody, so it has to be
 * checked before a decoder is built from the framing. HttpBodyDecoder::Feed passes bytes through
 * the length count or the chunked decoder to Deliver, which applies the limit, gunzips if asked
 * and calls the sink. Once status_ leaves kNeedMore it stays put, and later calls take nothing.
 */
#include "net/http_request_reader.h"

#include <algorithm>
#include <cstring>

#include "net/http_header.h"

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& line, size_t length, const char* name) {
    // Equal lengths keep name[i] inside name and stop a mere prefix from matching; line itself may
    // be longer.
    if (std::strlen(name) != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (ascii_lower(line[i]) != ascii_lower(name[i])) {
            return false;
        }
    }
    return true;
}

std::string trimmed(const std::string& text, size_t from) {
    size_t begin = from;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool equals_ignoring_case(const std::string& a, const char* b) {
    return same_name(a, a.size(), b);
}

// A Content-Length value: 1 to 18 decimal digits, nothing else.
bool parse_length(const std::string& value, int64_t& out) {
    // Eighteen digits reach at most 10^18 - 1, which fits int64_t, so the sum below needs no
    // overflow check. Leading zeros count as digits.
    if (value.empty() || value.size() > 18) {
        return false;
    }
    int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

}  // namespace

RequestFraming get_request_framing(const xHttpHeader& head) {
    RequestFraming framing;
    bool has_length = false;
    bool has_coding = false;
    bool chunked_only = true;
    for (const std::string& line : head.GetHeaderLines()) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        size_t name_end = colon;
        while (name_end > 0 && (line[name_end - 1] == ' ' || line[name_end - 1] == '\t')) {
            --name_end;
        }
        const std::string value = trimmed(line, colon + 1);
        if (same_name(line, name_end, "Content-Length")) {
            int64_t length = 0;
            // Repeated lines pass when their numbers agree: 5 and 05 are one length, 5 and 6 give
            // 400, and so does a single "5, 5" because of its comma.
            if (!parse_length(value, length) || (has_length && length != framing.length)) {
                framing.status = 400;
                return framing;
            }
            has_length = true;
            framing.length = length;
        } else if (same_name(line, name_end, "Transfer-Encoding")) {
            // Only one coding, "chunked", on one line: gzip or a list of
            // codings is not decoded here.
            chunked_only = chunked_only && !has_coding && equals_ignoring_case(value, "chunked");
            // Set after the test above, so the first coding line can pass while a second one fails
            // even if it also says chunked.
            has_coding = true;
        }
    }
    if (has_coding) {
        if (has_length) {
            framing.status = 400;  // a length and a coding disagree on the end
        } else if (!chunked_only) {
            framing.status = 501;
        } else {
            framing.kind = RequestFraming::kChunked;
        }
        return framing;
    }
    if (has_length) {
        framing.kind = RequestFraming::kLength;
    }
    return framing;
}

int64_t find_head_end(const std::string& text, size_t from) {
    size_t start = from >= 3 ? from - 3 : 0;
    size_t end = text.find("\r\n\r\n", start);
    return end == std::string::npos ? -1 : static_cast<int64_t>(end) + 4;
}

HttpBodyDecoder::HttpBodyDecoder(const RequestFraming& framing, int64_t max_body, bool gunzip)
    : framing_(framing), max_body_(max_body) {
    // An empty body is done before the limit or gzip is looked at, so a length of 0 with gunzip
    // does not end as kBadGzip.
    if (framing.kind == RequestFraming::kNoBody ||
        (framing.kind == RequestFraming::kLength && framing.length == 0)) {
        status_ = Status::kDone;
        return;
    }
    if (framing.kind == RequestFraming::kLength && framing.length > max_body) {
        status_ = Status::kTooLarge;
        return;
    }
    if (gunzip) {
        // A negative limit becomes 0 here, as the cast to unsigned would make it huge.
        gunzip_ = std::make_unique<GzipStreamDecoder>(
            GzipCoder::kGzip, static_cast<uint64_t>(std::max<int64_t>(max_body, 0)));
    }
}

int64_t HttpBodyDecoder::Missing() const {
    if (status_ != Status::kNeedMore) {
        return 0;
    }
    return framing_.kind == RequestFraming::kLength ? framing_.length - body_bytes_ : -1;
}

bool HttpBodyDecoder::Deliver(const char* data, size_t size, const ByteSink& sink) {
    // With a limit of 100 and 90 taken, 10 bytes pass and 11 fail before the sink sees any of
    // them. Adding the sizes instead could overflow.
    if (static_cast<int64_t>(size) > max_body_ - body_bytes_) {
        status_ = Status::kTooLarge;
        return false;
    }
    body_bytes_ += static_cast<int64_t>(size);
    if (size == 0) {
        return true;
    }
    if (!gunzip_) {
        if (!sink(data, size)) {
            status_ = Status::kSinkFailed;
            return false;
        }
        return true;
    }
    switch (gunzip_->Feed(data, size, sink)) {
        case GzipStreamDecoder::Result::kOk:
            return true;
        case GzipStreamDecoder::Result::kTooLarge:
            status_ = Status::kInflatedTooLarge;
            return false;
        case GzipStreamDecoder::Result::kSinkFailed:
            status_ = Status::kSinkFailed;
            return false;
        case GzipStreamDecoder::Result::kBadData:
            break;
    }
    status_ = Status::kBadGzip;
    return false;
}

HttpBodyDecoder::Status HttpBodyDecoder::Finish() {
    // All body bytes can be in while the gzip data stops short, so reaching the end of the framing
    // is not enough.
    status_ = gunzip_ && !gunzip_->Complete() ? Status::kBadGzip : Status::kDone;
    return status_;
}

HttpBodyDecoder::Status HttpBodyDecoder::Feed(const char* data, size_t size, size_t& used,
                                              const ByteSink& sink) {
    used = 0;
    if (status_ != Status::kNeedMore) {
        return status_;
    }
    if (framing_.kind == RequestFraming::kLength) {
        // With a length of 10, 6 bytes taken and 9 offered, 4 are used; the other 5 stay with the
        // caller.
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(Missing(), static_cast<int64_t>(size)));
        used = n;
        if (!Deliver(data, n, sink)) {
            return status_;
        }
        return body_bytes_ == framing_.length ? Finish() : status_;
    }
    ChunkedDecoder::State state = chunked_.Feed(
        data, size, used,
        [this, &sink](const char* piece, size_t n) { return Deliver(piece, n, sink); });
    // Deliver records its cause in status_, so this is tested first; the chunked state could
    // otherwise replace it with kBadFraming.
    if (status_ != Status::kNeedMore) {
        return status_;  // the delivery failed
    }
    if (state == ChunkedDecoder::State::kBad) {
        return status_ = Status::kBadFraming;
    }
    return state == ChunkedDecoder::State::kDone ? Finish() : status_;
}
