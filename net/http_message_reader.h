#pragma once

// Reading one whole HTTP message from a connection: the head up to its empty
// line, then exactly the body bytes that Content-Length declares. Bytes of a
// next message that arrive with the head (a pipelining client) are not part
// of this message: they go back to the socket for the next read.
// HttpMessageReader holds the framing logic and works on buffers;
// read_http_message drives it from a socket.

#include <cstdint>
#include <string>

class xSSLSocket;

// Largest head accepted before its empty line arrives.
constexpr int64_t kMaxHttpHeadSize = 64 * 1024;
// Largest body read_http_message accepts unless its caller sets another.
constexpr int64_t kDefaultMaxHttpBodySize = int64_t{1} << 30;

class HttpMessageReader {
  public:
    enum class State {
        kNeedMore,  // read NextReadSize() more bytes
        kDone,      // the whole message is in the text
        kRefused,   // head too large, or Content-Length negative or too large
    };

    // Collects into text (emptied first). socket is only named in log lines.
    HttpMessageReader(std::string& text, int64_t max_body_size, int socket_for_log);

    // Bytes the next read may take: at most one piece, and no more than the
    // declared body still misses. 0 once the message is complete.
    int NextReadSize() const;
    // Appends what a read delivered and advances the framing.
    State Append(const char* data, int length);
    // Called when the connection ends: a chunked message is complete with
    // what arrived (de-chunked) and gives true; anything else is cut short.
    // (A chunked body has no end the head declares, so it keeps all bytes.)
    bool FinishAtEnd();

    // Bytes read beyond the end of a message framed by its head (cut off the
    // text once the head is in); the caller hands them to the next message.
    std::string TakeSurplus() { return std::move(surplus_); }

    bool IsChunked() const { return chunked_; }
    int64_t GetContentLength() const { return content_length_; }
    int64_t GetHeadEnd() const { return head_end_; }

    // Bytes one read asks for.
    static constexpr int kPieceSize = 16384;

  private:
    State OnHeadComplete(size_t end);

    std::string& text_;
    const int64_t max_body_size_;
    const int socket_;
    int64_t head_end_ = -1;        // offset just after the first CR LF CR LF
    int64_t content_length_ = -1;  // -1 without a Content-Length line
    bool chunked_ = false;
    std::string surplus_;
};

// Reads one whole message from socket into out (emptied first). True when the
// head and its declared body are in; false when a read fails first, or when
// the message is refused (the socket is then closed). With progress the reads
// feed the progress counters and pump the host's events every 50 reads.
bool read_http_message(xSSLSocket& socket, std::string& out, bool progress, int timeout_ms,
                       int64_t max_body_size = kDefaultMaxHttpBodySize);

// Appends reads until one returns nothing; later reads wait at most 50 ms.
// Returns the total appended.
int read_until_closed(xSSLSocket& socket, std::string& out, int timeout_ms);
