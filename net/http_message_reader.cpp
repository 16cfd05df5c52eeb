/*
 * Bytes from a socket are gathered in the caller's string until one HTTP message is complete.
 * read_http_message loops: it asks the reader how much to read, appends what came, gives bytes
 * past the end back to the socket, and stops on done, refusal or a failed read. Until the empty
 * line is found, full pieces are requested; after it, the declared length limits each read.
 * read_until_closed works apart from this and knows no framing.
 */
#include "net/http_message_reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "foundation/debug_log.h"
#include "foundation/progress.h"
#include "net/http_chunked.h"
#include "net/http_header.h"
#include "net/ssl_socket.h"

HttpMessageReader::HttpMessageReader(std::string& text, int64_t max_body_size, int socket_for_log)
    : text_(text), max_body_size_(max_body_size), socket_(socket_for_log) {
    // text_ is the caller's own string and head_end_ counts from its start, so old content would
    // shift the framing.
    text_.clear();
}

int HttpMessageReader::NextReadSize() const {
    // Both -1 (no length known) and 0 (empty body) land here; head_end_ tells whether the head is
    // still being sought.
    if (content_length_ < 1) {
        return head_end_ >= 0 ? 0 : kPieceSize;
    }
    // With a head of 200 bytes, a length of 1000 and 700 bytes held, 500 are missing, so the next
    // read cannot run into a following message.
    int64_t missing = head_end_ + content_length_ - static_cast<int64_t>(text_.size());
    return missing < 1 ? 0 : static_cast<int>(std::min<int64_t>(kPieceSize, missing));
}

HttpMessageReader::State HttpMessageReader::Append(const char* data, int length) {
    const size_t before = text_.size();
    text_.append(data, static_cast<size_t>(length));
    debug_log(4, "Read %d bytes (%zu total, socket: %d)\n", length, text_.size(), socket_);
    if (head_end_ >= 0) {
        return NextReadSize() == 0 ? State::kDone : State::kNeedMore;
    }
    // The empty line may straddle the previous piece.
    size_t from = before >= 3 ? before - 3 : 0;
    // With 100 bytes held before, the search starts at 97, where a CR LF CR completed by the new
    // piece would begin.
    size_t end = text_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        if (static_cast<int64_t>(text_.size()) > kMaxHttpHeadSize) {
            debug_log(3, "HTTP head larger than %lld bytes, closing connection (socket: %d)\n",
                      static_cast<long long>(kMaxHttpHeadSize), socket_);
            return State::kRefused;
        }
        return State::kNeedMore;
    }
    return OnHeadComplete(end);
}

HttpMessageReader::State HttpMessageReader::OnHeadComplete(size_t end) {
    head_end_ = static_cast<int64_t>(end) + 4;
    debug_log(5, "Read %zu bytes total, got full HTTP header (%lld), socket: %d\n", text_.size(),
              static_cast<long long>(head_end_), socket_);
    // Append checks the size only while the empty line is missing; a piece that crosses the limit
    // and also brings the empty line is caught here.
    if (head_end_ > kMaxHttpHeadSize) {
        debug_log(3, "HTTP head larger than %lld bytes, closing connection (socket: %d)\n",
                  static_cast<long long>(kMaxHttpHeadSize), socket_);
        return State::kRefused;
    }
    // Only header lines are read here, so the request parser serves replies
    // too.
    xHttpHeader head;
    head.ParseRequestHead(text_.substr(0, static_cast<size_t>(head_end_)));
    head.GetHeaderInt64("Content-Length", content_length_, false);
    std::string encoding;
    chunked_ = head.GetHeader("Transfer-Encoding", encoding, false) &&
               (encoding.find("chunked") != std::string::npos ||
                encoding.find("Chunked") != std::string::npos);
    // The end of the message, head end + length, must be a number too.
    if (content_length_ < -1 || content_length_ > max_body_size_ ||
        content_length_ > INT64_MAX - head_end_ ||
        (content_length_ == -1 && head.FindHeader("Content-Length", false) >= 0)) {
        // -1 stands for no Content-Length line, so if such a line exists and the value is still
        // -1, the message is refused.
        debug_log(3, "Refusing HTTP body of %lld bytes (limit %lld), socket: %d\n",
                  static_cast<long long>(content_length_), static_cast<long long>(max_body_size_),
                  socket_);
        return State::kRefused;
    }
    // A missing length counts as 0, since -1 would cut off the head's last byte. With a head of
    // 120, a length of 10 and 150 bytes held, the message ends at 130 and 20 bytes become surplus.
    const int64_t message_end = head_end_ + std::max<int64_t>(content_length_, 0);
    if (!chunked_ && static_cast<int64_t>(text_.size()) > message_end) {
        surplus_ = text_.substr(static_cast<size_t>(message_end));
        text_.resize(static_cast<size_t>(message_end));
    }
    int64_t to_read = head_end_ + content_length_ - static_cast<int64_t>(text_.size());
    debug_log(5, "Detected body size %lld bytes, to read %lld bytes, chunked=%d\n",
              static_cast<long long>(content_length_), static_cast<long long>(to_read),
              chunked_ ? 1 : 0);
    if (to_read < 1) {
        if (chunked_) {
            decode_chunked_body(text_, static_cast<size_t>(head_end_));
        } else {
            debug_log(5, "Done reading HTTP data\n");
        }
        return State::kDone;
    }
    return State::kNeedMore;
}

bool HttpMessageReader::FinishAtEnd() {
    if (!chunked_) {
        return false;
    }
    decode_chunked_body(text_, static_cast<size_t>(std::max<int64_t>(head_end_, 0)));
    return true;
}

bool read_http_message(xSSLSocket& socket, std::string& out, bool progress, int timeout_ms,
                       int64_t max_body_size) {
    HttpMessageReader reader(out, max_body_size, socket.GetHandle());
    char buffer[HttpMessageReader::kPieceSize];
    int reads = 0;
    for (;;) {
        int wanted = reader.NextReadSize();
        if (wanted < 1) {
            return true;
        }
        debug_log(3, "Read up to %d bytes, socket: %d\n", wanted, socket.GetHandle());
        int got = socket.ReadWithTimeout(buffer, wanted, timeout_ms);
        if (got < 1) {
            if (reader.FinishAtEnd()) {
                return true;
            }
            if (socket.IsValid() && socket.HasSession()) {
                debug_log(3, "Failed to read HTTP data (%d) for socket: %d\n", wanted,
                          socket.GetHandle());
            } else {
                debug_log(5, "Error reading HTTP data (%d), read=%zu (socket closed)\n", wanted,
                          out.size());
            }
            return false;
        }
        HttpMessageReader::State state = reader.Append(buffer, got);
        if (state == HttpMessageReader::State::kRefused) {
            // The rest of a refused message may still arrive; on an open connection it would be
            // taken for the start of the next one.
            socket.Close();
            return false;
        }
        // This comes before the return on kDone, or the bytes cut off the text would be lost with
        // the reader.
        std::string surplus = reader.TakeSurplus();
        if (!surplus.empty()) {
            socket.Unread(surplus);
        }
        if (progress && reader.GetContentLength() >= 1) {
            // The head is included because out.size() counts it too; both values are capped at
            // INT_MAX before the cast.
            int64_t total = reader.GetContentLength() + reader.GetHeadEnd();
            SetTotalSize(static_cast<int>(std::min<int64_t>(total, INT_MAX)));
            SetCurrentSize(static_cast<int>(std::min<size_t>(out.size(), INT_MAX)));
            if (++reads % 50 == 0) {
                pump_events(20);
            }
        }
        if (state == HttpMessageReader::State::kDone) {
            return true;
        }
    }
}

int read_until_closed(xSSLSocket& socket, std::string& out, int timeout_ms) {
    char buffer[4024];
    int total = 0;
    for (;;) {
        int got = socket.ReadWithTimeout(buffer, sizeof buffer, timeout_ms);
        if (got <= 0) {
            return total;
        }
        out.append(buffer, static_cast<size_t>(got));
        total += got;
        debug_log(4, "SSL: read %d bytes, total %d\r", got, total);
        // Only the first read waits the full time: 3000 becomes 50 once data came, while 20 stays
        // 20.
        if (timeout_ms > 50) {
            timeout_ms = 50;
        }
    }
}
