// One request on a connection of the TLS server: its head, the checks made
// from the head, its body (read whole, or streamed to a route that asks for
// it), the handler and the reply. The connection threads of ssl_server.cpp
// call ServeRequest.

#include <algorithm>
#include <exception>

#include "foundation/debug_log.h"
#include "net/http_message.h"
#include "net/http_request_reader.h"
#include "net/server_connection.h"
#include "net/socket_bio.h"
#include "net/ssl_server.h"

namespace {

constexpr char kInvalidUrlBody[] = "Error, invalid URL";
// Bytes one read asks for.
constexpr int kReadPiece = 16384;
// Coded bytes given to the gunzipping of a streamed body at a time, so one
// piece inflates to about a megabyte at most.
constexpr size_t kGzipSlice = 1024;

// Sends text whole; the count sent.
int64_t write_all(xSSLSocket& socket, const std::string& text) {
    constexpr size_t kPiece = size_t{1} << 30;
    int64_t sent = 0;
    for (size_t offset = 0; offset < text.size(); offset += kPiece) {
        int piece = static_cast<int>(std::min(kPiece, text.size() - offset));
        int n = socket.Write(text.data() + offset, piece);
        if (n <= 0) {
            break;
        }
        sent += n;
        if (n < piece) {
            break;
        }
    }
    return sent;
}

bool is_gzip_coded(const xHttpHeader& head) {
    std::string encoding;
    return head.GetHeader("Content-Encoding", encoding, false) && encoding == "gzip";
}

}  // namespace

// Reads a body's bytes for its decoder: first what the connection holds, then
// the socket, each read logged as the head's reads are. Bytes beyond the body
// stay in the connection's input for the next request. The socket is read
// with no pause longer than gapMs, and, with a deadline (steady_now_ms; 0:
// none), not once the deadline has passed.
class BodyPump {
  public:
    enum class Step { kProgress, kDone, kFailed };
    // Failure() of a body that was not whole by its deadline.
    static constexpr int kPastDeadline = -2;

    BodyPump(ServerConnection& c, HttpBodyDecoder& decoder, int64_t limit, size_t slice, int gapMs,
             int64_t deadlineMs)
        : c_(c),
          decoder_(decoder),
          limit_(limit),
          slice_(slice),
          gapMs_(gapMs),
          deadlineMs_(deadlineMs) {}

    // One step: decodes some input (reading the socket once when none is
    // held) into sink.
    Step Run(const ByteSink& sink) {
        if (decoder_.GetStatus() == HttpBodyDecoder::Status::kDone) {
            return Step::kDone;
        }
        if (c_.input.empty() && !Read()) {
            return Step::kFailed;
        }
        size_t used = 0;
        const size_t offered = std::min(c_.input.size(), slice_);
        HttpBodyDecoder::Status status = decoder_.Feed(c_.input.data(), offered, used, sink);
        c_.input.erase(0, used);
        switch (status) {
            case HttpBodyDecoder::Status::kNeedMore:
                return Step::kProgress;
            case HttpBodyDecoder::Status::kDone:
                return Step::kDone;
            case HttpBodyDecoder::Status::kTooLarge:
                debug_log(3,
                          "Refusing HTTP body of more than %lld bytes (limit %lld), socket: %d\n",
                          static_cast<long long>(limit_), static_cast<long long>(limit_), c_.id);
                failure_ = 413;
                return Step::kFailed;
            case HttpBodyDecoder::Status::kBadGzip:
                debug_log(2, "failed decoding the gzip request body\n");
                failure_ = 400;
                return Step::kFailed;
            case HttpBodyDecoder::Status::kBadFraming:
                debug_log(3, "Chunked encoding: invalid chunk framing, socket: %d\n", c_.id);
                failure_ = 400;
                return Step::kFailed;
            case HttpBodyDecoder::Status::kSinkFailed:
                failure_ = 500;
                return Step::kFailed;
        }
        return Step::kFailed;
    }

    // 0 while fine; the answering status after a failure (400, 408, 413,
    // 500); -1 when the connection ended (no answer can go out);
    // kPastDeadline when the deadline passed (the connection is closed
    // without an answer, as a head that misses its deadline).
    int Failure() const { return failure_; }
    int64_t Received() const { return received_; }
    void SetReceived(int64_t bytes) { received_ = bytes; }

  private:
    bool Read() {
        const int64_t missing = decoder_.Missing();
        const int wanted =
            missing < 0 ? kReadPiece : static_cast<int>(std::min<int64_t>(kReadPiece, missing));
        if (PastDeadline()) {
            return false;
        }
        debug_log(3, "Read up to %d bytes, socket: %d\n", wanted, c_.id);
        c_.socket.SetReadWait(gapMs_, deadlineMs_);
        debug_log_publish();
        char buffer[kReadPiece];
        int n = c_.socket.ReadSome(buffer, wanted);
        if (n > 0) {
            received_ += n;
            c_.input.append(buffer, static_cast<size_t>(n));
            debug_log(4, "Read %d bytes (%lld total, socket: %d)\n", n,
                      static_cast<long long>(received_), c_.id);
            return true;
        }
        if (c_.socket.TimedOut() && c_.socket.IsValid()) {
            if (PastDeadline()) {
                return false;
            }
            debug_log(3,
                      "HTTP body stalled for more than %d sec, closing connection (socket: %d)\n",
                      gapMs_ / 1000, c_.id);
            failure_ = 408;
            return false;
        }
        if (c_.socket.IsValid() && c_.socket.HasSession()) {
            debug_log(3, "Failed to read HTTP data (%d) for socket: %d\n", wanted, c_.id);
        } else {
            debug_log(5, "Error reading HTTP data (%d), read=%lld (socket closed)\n", wanted,
                      static_cast<long long>(received_));
        }
        failure_ = -1;
        return false;
    }

    bool PastDeadline() {
        if (deadlineMs_ == 0 || steady_now_ms() < deadlineMs_) {
            return false;
        }
        debug_log(3, "HTTP body not complete in time, closing connection (socket: %d)\n", c_.id);
        failure_ = kPastDeadline;
        return true;
    }

    ServerConnection& c_;
    HttpBodyDecoder& decoder_;
    const int64_t limit_;
    const size_t slice_;
    const int gapMs_;
    const int64_t deadlineMs_;
    int failure_ = 0;
    int64_t received_ = 0;
};

// The body handed to a streaming route.
class xSSLServer::ConnectionBody : public RequestBodyStream {
  public:
    explicit ConnectionBody(BodyPump& pump) : pump_(pump) {}

    bool Read(std::string& out) override {
        out.clear();
        if (done_ || pump_.Failure() != 0) {
            return false;
        }
        const ByteSink sink = [&out](const char* data, size_t size) {
            out.append(data, size);
            return true;
        };
        while (out.empty()) {
            BodyPump::Step step = pump_.Run(sink);
            if (step == BodyPump::Step::kFailed) {
                out.clear();
                return false;
            }
            if (step == BodyPump::Step::kDone) {
                done_ = true;
                break;
            }
        }
        return !out.empty();
    }

    int FailureStatus() const override {
        const int failure = pump_.Failure();
        return failure < 0 ? 400 : failure;
    }
    bool Done() const { return done_; }

  private:
    BodyPump& pump_;
    bool done_ = false;
};

xSSLServer::RequestResult xSSLServer::ReadHead(ServerConnection& c, Worker& worker,
                                               int64_t& headEnd) {
    for (;;) {
        headEnd = find_head_end(c.input, c.scanned);
        if (headEnd >= 0 && headEnd <= kMaxRequestHeadSize) {
            return RequestResult::kAnswered;
        }
        c.scanned = c.input.size();
        if (static_cast<int64_t>(c.input.size()) > kMaxRequestHeadSize) {
            debug_log(3, "HTTP head larger than %lld bytes, closing connection (socket: %d)\n",
                      static_cast<long long>(kMaxRequestHeadSize), c.id);
            SendRefusal(c, 431);
            return RequestResult::kClose;
        }
        if (!c.readAnnounced) {
            c.readAnnounced = true;
            debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, c.id);
        }
        const bool idle = c.phase == ServerConnection::Phase::kIdle;
        if (idle && stopping_) {
            return RequestResult::kClose;
        }
        c.socket.SetReadWait(kPlaceWaitMs, c.deadlineMs);
        debug_log_publish();
        if (idle) {
            MarkIdleWait(worker, true);  // Stop may cut it: no request has started
        }
        char buffer[kReadPiece];
        int n = c.socket.ReadSome(buffer, kReadPiece);
        if (idle) {
            MarkIdleWait(worker, false);
        }
        if (n > 0) {
            c.readAnnounced = false;
            if (idle) {
                c.phase = ServerConnection::Phase::kHead;
                c.deadlineMs = steady_now_ms() + kRequestHeadTimeoutMs;
            }
            c.input.append(buffer, static_cast<size_t>(n));
            debug_log(4, "Read %d bytes (%zu total, socket: %d)\n", n, c.input.size(), c.id);
            continue;
        }
        if (c.socket.TimedOut() && c.socket.IsValid()) {
            if (steady_now_ms() < c.deadlineMs) {
                return RequestResult::kWaiting;  // the place goes to another
            }
            if (idle) {
                debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                          timeouts_.idleMs / 1000, c.id);
            } else {
                debug_log(3, "HTTP head not complete in time, closing connection (socket: %d)\n",
                          c.id);
            }
            return RequestResult::kClose;
        }
        c.readAnnounced = false;
        if (c.socket.IsValid() && c.socket.HasSession()) {
            debug_log(3, "Failed to read HTTP data (%d) for socket: %d\n", kReadPiece, c.id);
        } else {
            debug_log(5, "Error reading HTTP data (%d), read=%zu (socket closed)\n", kReadPiece,
                      c.input.size());
        }
        return RequestResult::kFailed;
    }
}

void xSSLServer::SendRefusal(ServerConnection& c, int status) {
    xHttpResponse reply;
    reply.header.SetStatusCode(status);
    reply.header.SetHeader("Connection", "close");
    debug_log(4, "%d %s\n", status, reply.header.GetStatusText().c_str());
    const std::string text = reply.Serialize();
    debug_log_publish();
    write_all(c.socket, text);
    c.lingering = c.socket.CloseForLinger();
}

xSSLServer::RequestResult xSSLServer::ServeRequest(ServerConnection& c, Worker& worker) {
    const int handle = c.id;
    if (!c.requestStarted) {
        c.requestStarted = true;
        c.watch.Restart();
        debug_log(5, "-- Start reading new request for socket: %d\n", handle);
        if (!c.input.empty()) {
            // Bytes a pipelining client sent with the previous request: they
            // count as this request's first read.
            debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, handle);
            debug_log(4, "Read %zu bytes (%zu total, socket: %d)\n", c.input.size(), c.input.size(),
                      handle);
            if (c.phase == ServerConnection::Phase::kIdle) {
                c.phase = ServerConnection::Phase::kHead;
                c.deadlineMs = steady_now_ms() + kRequestHeadTimeoutMs;
            }
        }
    }
    int64_t headEnd = -1;
    RequestResult result = ReadHead(c, worker, headEnd);
    if (result != RequestResult::kAnswered) {
        return result;
    }
    debug_log(5, "Read %zu bytes total, got full HTTP header (%lld), socket: %d\n", c.input.size(),
              static_cast<long long>(headEnd), handle);

    xHttpRequest request;
    request.header.ParseRequestHead(c.input.substr(0, static_cast<size_t>(headEnd)));
    const RequestFraming framing = get_request_framing(request.header);
    const bool chunked = framing.kind == RequestFraming::kChunked;
    const int64_t declared = framing.kind == RequestFraming::kLength ? framing.length : -1;
    const int64_t held = static_cast<int64_t>(c.input.size());
    // Bytes of this message already here; no sum can overflow, lengths have
    // at most 18 digits.
    const int64_t received = std::min(held, headEnd + std::max<int64_t>(declared, 0));
    const int64_t toRead = headEnd + declared - received;
    debug_log(5, "Detected body size %lld bytes, to read %lld bytes, chunked=%d\n",
              static_cast<long long>(declared), static_cast<long long>(toRead), chunked ? 1 : 0);
    if (framing.status != 0) {
        debug_log(3,
                  framing.status == 501
                      ? "Unsupported transfer coding, closing connection (socket: %d)\n"
                      : "Invalid body length, closing connection (socket: %d)\n",
                  handle);
        SendRefusal(c, framing.status);
        return RequestResult::kClose;
    }
    if (toRead < 1 && !chunked) {
        debug_log(5, "Done reading HTTP data\n");
    }
    c.input.erase(0, static_cast<size_t>(headEnd));

    // The route and the session are checked from the head: a body is read
    // only for a request its route will take.
    const std::string& url = request.header.GetUrl();
    int flags = 0;
    RequestHandler handler = dispatcher_ != nullptr
                                 ? dispatcher_->Dispatch(url, request.header.GetMethod(), &flags)
                                 : nullptr;
    if (handler != nullptr && (flags & kRouteStreamsBody) != 0 &&
        framing.kind == RequestFraming::kNoBody) {
        // A route that streams its body takes one always: without a length
        // or a coding, an empty body is more likely a client's mistake than
        // what it meant to send.
        debug_log(3, "Body without length or coding, closing connection (socket: %d)\n", handle);
        SendRefusal(c, 411);
        return RequestResult::kClose;
    }
    const bool needsSession = handler != nullptr && (flags & kRouteNeedsSession) != 0;
    const bool takesBody = !needsSession || HasSession(request);
    const bool streams = handler != nullptr && takesBody && (flags & kRouteStreamsBody) != 0;
    const int64_t limit = needsSession ? maxBodySize_.load() : kMaxSessionlessBodySize;
    HttpBodyDecoder decoder(framing, limit, streams && is_gzip_coded(request.header));
    if (decoder.GetStatus() == HttpBodyDecoder::Status::kTooLarge && takesBody) {
        debug_log(3, "Refusing HTTP body of %lld bytes (limit %lld), socket: %d\n",
                  static_cast<long long>(declared), static_cast<long long>(limit), handle);
        SendRefusal(c, 413);
        return RequestResult::kClose;
    }
    // Anyone may send the body of a route that needs no session: it must be
    // whole within its own time, so slow senders cannot hold every place.
    const int64_t bodyDeadline =
        needsSession ? 0 : steady_now_ms() + std::max(timeouts_.openBodyMs, 1);
    BodyPump pump(c, decoder, limit,
                  streams && is_gzip_coded(request.header) ? kGzipSlice : SIZE_MAX,
                  timeouts_.bodyGapMs, bodyDeadline);
    pump.SetReceived(received);
    std::string body;
    if (takesBody && !streams) {
        const ByteSink sink = [&body](const char* data, size_t size) {
            body.append(data, size);
            return true;
        };
        for (;;) {
            BodyPump::Step step = pump.Run(sink);
            if (step == BodyPump::Step::kDone) {
                break;
            }
            if (step == BodyPump::Step::kFailed) {
                if (pump.Failure() == BodyPump::kPastDeadline) {
                    return RequestResult::kClose;
                }
                if (pump.Failure() < 0) {
                    return RequestResult::kFailed;
                }
                SendRefusal(c, pump.Failure());
                return RequestResult::kClose;
            }
        }
        if (chunked) {
            debug_log(5, "Done reading HTTP data\n");
        }
    }
    const size_t bodySize = body.size();
    debug_log(5, " -- Received %zu bytes on socket:%d-----\n",
              static_cast<size_t>(headEnd) + bodySize, handle);
    request.SetReceivedBody(std::move(body));
    request.SetMaxDecodedBodySize(static_cast<size_t>(limit));
    ConnectionBody stream(pump);
    if (streams) {
        request.SetBodyStream(&stream);
    }

    std::string sessionId;
    get_request_session_id(request, sessionId);
    const std::string userName = get_request_user_name(request, sessions_);
    const std::string method = request.header.GetMethodName();

    xHttpResponse response;
    const bool keepAlive = request.header.IsKeepAlive();
    if (keepAlive) {
        response.header.SetKeepAlive(true);
    }
    if (handler != nullptr) {
        if (!userName.empty()) {
            debug_log(4, "%s %s (%s)\n", method.c_str(), url.c_str(), userName.c_str());
        } else {
            debug_log(4, "%s %s\n", method.c_str(), url.c_str());
        }
        // A failing handler must not take the connection thread with it.
        const char* failure = nullptr;
        std::string what;
        try {
            handler(c.socket, request, response);
        } catch (const std::exception& e) {
            what = e.what();
            failure = what.c_str();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure != nullptr) {
            debug_log(2, "Route handler of %s %s failed: %s\n", method.c_str(), url.c_str(),
                      failure);
            response = xHttpResponse();
            if (keepAlive) {
                response.header.SetKeepAlive(true);
            }
            response.header.SetStatusCode(500);
        }
        debug_log(4, "%d %s\n", response.header.GetStatusCode(),
                  response.header.GetStatusText().c_str());
    } else {
        debug_log(4, "Unhandled request: [%s %s]\n", method.c_str(), url.c_str());
        response.SetBody(kInvalidUrlBody);
        response.header.SetStatusCode(404);
    }
    request.SetBodyStream(nullptr);
    if (!sessionId.empty()) {
        sessions_.CheckSession(sessionId, false, false);
    }
    // A body left unread (a refused request, a handler that stopped early)
    // cannot be told from the next request: the connection ends after the
    // reply.
    const bool bodyLeft = streams ? !stream.Done() : !takesBody && decoder.Missing() != 0;
    if (streams && pump.Failure() < 0) {
        c.socket.Close();  // the connection broke under the handler
    }

    if (bodyLeft) {
        // Tells the client to send its next request on a new connection.
        response.header.SetHeader("Connection", "close");
    }
    const std::string reply = response.Serialize();
    debug_log(5, "-- Sending reply of %zu bytes on socket: %d\n", reply.size(), handle);
    debug_log_publish();
    int64_t sent = write_all(c.socket, reply);
    if (sent < static_cast<int64_t>(reply.size())) {
        debug_log(3, "SSL error: sent only %lld bytes out of %zu total.\n",
                  static_cast<long long>(sent), reply.size());
    }
    debug_log(5, "== Request [%s] done in %lld msec\n", url.c_str(),
              static_cast<long long>(c.watch.GetElapsedMs()));

    std::string connection;
    request.header.GetHeader("Connection", connection, false);
    if (connection.find("close") != std::string::npos ||
        connection.find("Close") != std::string::npos) {
        debug_log(5, "Closing session (client sent 'close' header)\n");
        c.lingering = c.socket.CloseForLinger();
    } else if (bodyLeft && c.socket.IsValid()) {
        c.lingering = c.socket.CloseForLinger();
    }
    OnRequestDone(request, static_cast<size_t>(pump.Received()) + reply.size());

    c.requestStarted = false;
    c.scanned = 0;
    c.phase = ServerConnection::Phase::kIdle;
    c.deadlineMs = steady_now_ms() + std::max(timeouts_.idleMs, 1);
    return c.socket.IsValid() ? RequestResult::kAnswered : RequestResult::kClose;
}
