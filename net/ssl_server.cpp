#include "net/ssl_server.h"

#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/stopwatch.h"
#include "foundation/text_helpers.h"
#include "net/http_message.h"

namespace {

constexpr int kListenBacklog = 5;
// A failed request ends its connection unless the previous attempt ended
// less than this many seconds before.
constexpr int64_t kRequestRetrySeconds = 20;
constexpr char kInvalidUrlBody[] = "Error, invalid URL";

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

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

}  // namespace

xSSLServer::xSSLServer(xServerUrlDispatcher* dispatcher) : dispatcher_(dispatcher) {}

xSSLServer::~xSSLServer() {
    xSSLServer::Stop();
}

bool xSSLServer::InitContext(const char* certificatePath, const char* password, int minVersion) {
    context_.Create(xSSLContext::kServer, nullptr, nullptr, minVersion);
    if (certificatePath == nullptr) {
        generate_temp_rsa_key(context_);
        return true;
    }
    return context_.LoadCertificate(certificatePath, certificatePath,
                                    password != nullptr ? password : "", SSL_FILETYPE_PEM);
}

void xSSLServer::SetAddress(const std::string& bindAddress, int port) {
    bindAddress_ = bindAddress;
    port_ = port;
}

void xSSLServer::SetConnectionTimeouts(int handshakeMs, int idleMs) {
    handshakeTimeoutMs_ = handshakeMs;
    idleTimeoutMs_ = idleMs;
}

RequestHandler xSSLServer::FindHandler(const std::string& path, int methodCode) const {
    return dispatcher_ != nullptr ? dispatcher_->Dispatch(path, methodCode) : nullptr;
}

bool xSSLServer::Serve() {
    if (!listener_.Create(bindAddress_.empty() ? nullptr : bindAddress_.c_str(), port_)) {
        debug_log(2, "Failed to create socket!\n");
        return false;
    }
    if (!listener_.Listen(kListenBacklog)) {
        debug_log(2, "Failed to create listening socket!\n");
        listener_.Close();
        return false;
    }
    const int port = listener_.GetLocalPort();
    boundPort_ = port;

    std::string fingerprint;
    context_.GetFingerprint(fingerprint);
    std::string fingerprint256;  // what the admin tool shows for its trust question
    if (SSL_CTX* handle = context_.GetHandle()) {
        certificate_fingerprint_sha256(SSL_CTX_get0_certificate(handle), fingerprint256);
    }
    std::vector<std::string> addresses;
    std::string hostName;
    get_local_addresses(addresses, hostName);
    debug_log(4, "> QbSyncServer (SSL) started on port: %d (API v%s)\n", port, kSyncApiVersion);
    debug_log(4, "> Certificate fingerprint (SHA1):\n                %s\n", fingerprint.c_str());
    debug_log(4, "> Certificate fingerprint (SHA-256):\n                %s\n",
              fingerprint256.c_str());
    debug_log(4, "> Start serving on following network interfaces:\n");
    std::string joined;
    for (const std::string& address : addresses) {
        debug_log(4, "   %s\n", address.c_str());
        joined += (joined.empty() ? "" : ", ") + address;
    }
    debug_log(4, "> Hostname: %s\n", hostName.c_str());
    std::string title = "QbSyncServer [IP:" + joined + "; port:" + std::to_string(port) + "]";
    set_console_title(title.c_str());

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopping_) {
            listener_.Close();
            boundPort_ = 0;
            return true;
        }
        listenerHandle_ = listener_.GetHandle();
        serving_ = true;
    }
    for (;;) {
        SocketHandle handle = listener_.Accept(0);
        if (stopping_) {
            if (handle != kInvalidSocket) {
                close_socket_handle(handle);
            }
            break;
        }
        if (handle == kInvalidSocket) {
            debug_log(5, "Socket not connected\n");
            // Out of handles, for instance: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        debug_log(5, "Socket connected: %d\n", handle);
        OnNewConnection(handle);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        listenerHandle_ = kInvalidSocket;
        listener_.Close();
        serving_ = false;
        boundPort_ = 0;
    }
    stateChanged_.notify_all();
    debug_log(5, "Detected listening socket being closed\n");
    return true;
}

void xSSLServer::Stop() {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stopping_ = true;
    // shutdown, unlike close, wakes a thread blocked in accept or in a read
    // of the same socket.
    shutdown_socket_handle(listenerHandle_);
    for (SocketHandle token : connections_) {
        shutdown_socket_handle(token);
    }
    stateChanged_.wait(lock, [this] { return !serving_ && liveConnections_ == 0; });
}

void xSSLServer::BeginConnection() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++liveConnections_;
}

void xSSLServer::EndConnection() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        --liveConnections_;
    }
    stateChanged_.notify_all();
}

bool xSSLServer::TrackConnection(SocketHandle handle, SocketHandle& token) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    token = kInvalidSocket;
    if (stopping_) {
        return false;
    }
    token = duplicate_socket_handle(handle);
    if (token != kInvalidSocket) {
        connections_.insert(token);
    }
    return true;
}

void xSSLServer::UntrackConnection(SocketHandle token) {
    if (token == kInvalidSocket) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        connections_.erase(token);
    }
    close_socket_handle(token);
}

void xSSLServer::OnNewConnection(SocketHandle handle) {
    ServeClient(handle);
}

void xSSLServer::OnRequestDone(xHttpRequest&, size_t) {}

void xSSLServer::RunConnection(SocketHandle handle) {
    xSSLSocket socket;
    socket.Attach(handle);
    SocketHandle token = kInvalidSocket;
    if (!TrackConnection(handle, token)) {
        return;  // stopping: the socket closes with the wrapper
    }
    const std::string peer = socket.GetPeerAddress();
    const int peerPort = socket.GetPeerPort();
    const unsigned id = static_cast<unsigned>(handle);
    debug_log(5, "Connection from %s:%d (socket=%u).\n", peer.c_str(), peerPort, id);
    socket.SetHandshakeTimeout(handshakeTimeoutMs_);
    if (!socket.Handshake(context_, true)) {
        debug_log(2, "SSL handshake failed from %s:%d (socket=%u).\n", peer.c_str(), peerPort, id);
    } else {
        debug_log(5, "> SSL Handshake suceeded (socket=%u).\n", id);
        socket.SetIdleTimeout(idleTimeoutMs_);
        int64_t previousAttempt = 0;
        do {
            if (!HandleRequest(socket)) {
                debug_log(5, "Request failed\n");
                if (now_seconds() - previousAttempt > kRequestRetrySeconds) {
                    debug_log(5, "Request handler timeout, close session\n");
                    socket.Close();
                    break;
                }
            }
            previousAttempt = now_seconds();
            int pending = socket.GetPendingBytes();
            if (pending > 0) {
                debug_log(5, "SSL has %d pending bytes, handle that (socket=%u).\n", pending, id);
            }
        } while (socket.IsValid() && socket.HasSession());
    }
    if (!socket.GetPeerAddress().empty()) {
        debug_log(5, "Closing connection from %s:%d (socket=%u).\n", peer.c_str(), peerPort, id);
    } else {
        debug_log(5, "Connection closed by client (socket=%u).\n", id);
    }
    socket.Close();
    UntrackConnection(token);
}

void xSSLServer::ServeClient(SocketHandle handle) {
    xSSLSocket socket;
    socket.Attach(handle);
    SocketHandle token = kInvalidSocket;
    if (!TrackConnection(handle, token)) {
        return;
    }
    debug_log(5, "Connection from %s:%d (socket=%d).\n", socket.GetPeerAddress().c_str(),
              socket.GetPeerPort(), handle);
    socket.SetHandshakeTimeout(handshakeTimeoutMs_);
    if (!socket.Handshake(context_, true)) {
        debug_log(2, "> SSL Handshake failed: %s\n", ssl_last_error_text().c_str());
    } else {
        debug_log(5, "> SSL Handshake suceeded (socket=%d).\n", handle);
        socket.SetIdleTimeout(idleTimeoutMs_);
        while (socket.IsValid() && socket.HasSession()) {
            if (!HandleRequest(socket)) {
                debug_log(5, "Request handler failed, close session\n");
                socket.Close();
                break;
            }
            int pending = socket.GetPendingBytes();
            if (pending > 0) {
                debug_log(4, "SSL has %d pending bytes, handle that (socket=%u).\n", pending,
                          static_cast<unsigned>(handle));
            }
        }
    }
    debug_log(5, "SSL session end\n");
    socket.Close();
    UntrackConnection(token);
}

bool xSSLServer::HandleRequest(xSSLSocket& socket) {
    Stopwatch watch;
    const int handle = socket.GetHandle();
    debug_log(5, "-- Start reading new request for socket: %d\n", handle);
    std::string text;
    if (!read_http_message(socket, text, false, 1000, maxBodySize_)) {
        return false;
    }
    debug_log(5, " -- Received %zu bytes on socket:%d-----\n", text.size(), handle);

    xHttpRequest request;
    request.Parse(text);
    request.SetMaxDecodedBodySize(static_cast<size_t>(maxBodySize_));
    std::string sessionId;
    get_request_session_id(request, sessionId);
    const std::string userName = get_request_user_name(request, sessions_);
    const std::string method = request.header.GetMethodName();
    const std::string& url = request.header.GetUrl();

    xHttpResponse response;
    const bool keepAlive = request.header.IsKeepAlive();
    if (keepAlive) {
        response.header.SetKeepAlive(true);
    }
    RequestHandler handler = FindHandler(url, request.header.GetMethod());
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
            handler(socket, request, response);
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
    if (!sessionId.empty()) {
        sessions_.CheckSession(sessionId, false, false);
    }

    const std::string reply = response.Serialize();
    debug_log(5, "-- Sending reply of %zu bytes on socket: %d\n", reply.size(), handle);
    int64_t sent = write_all(socket, reply);
    if (sent < static_cast<int64_t>(reply.size())) {
        debug_log(3, "SSL error: sent only %lld bytes out of %zu total.\n",
                  static_cast<long long>(sent), reply.size());
    }
    debug_log(5, "== Request [%s] done in %lld msec\n", url.c_str(),
              static_cast<long long>(watch.GetElapsedMs()));

    std::string connection;
    request.header.GetHeader("Connection", connection, false);
    if (connection.find("close") != std::string::npos ||
        connection.find("Close") != std::string::npos) {
        debug_log(5, "Closing session (client sent 'close' header)\n");
        socket.Close();
    }
    OnRequestDone(request, text.size() + reply.size());
    return true;
}

void xSSLClientHandlerThread::CloseSocket() {
    xSocket socket;
    socket.Attach(handle_);
    debug_log(5, "Closing SSL socket: %d\n", handle_);
    handle_ = kInvalidSocket;
}

void xSSLClientHandlerThread::Run() {
    SocketHandle handle = handle_;
    handle_ = kInvalidSocket;  // the connection's socket owns it from here
    server_->RunConnection(handle);
    server_->EndConnection();
}

xSSLServerMthreaded::xSSLServerMthreaded(xServerUrlDispatcher* dispatcher)
    : Thread(false), xSSLServer(dispatcher), pool_(kMaxConnectionThreads) {}

xSSLServerMthreaded::~xSSLServerMthreaded() {
    Stop();
    Wait();
}

void xSSLServerMthreaded::Run() {
    Serve();
}

void xSSLServerMthreaded::Stop() {
    xSSLServer::Stop();
}

void xSSLServerMthreaded::OnNewConnection(SocketHandle handle) {
    auto* thread = new xSSLClientHandlerThread(this);
    thread->SetSocket(handle);
    BeginConnection();
    if (!pool_.AddJob(thread)) {
        debug_log(4, "> Failed to create a job for a new connection\n");
        thread->CloseSocket();
        delete thread;
        EndConnection();
    }
}
