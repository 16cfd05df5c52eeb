#pragma once

// The TLS server: a listening socket, an accept loop, one connection thread
// per accepted connection (at most 15, kept in a pool), and per connection a
// loop that reads one whole request after the other, dispatches it to its
// route handler and sends the reply, until the client closes the connection,
// asks for it to be closed, or a request fails.
//
// Stop may be called from any thread: it wakes the accept loop and every live
// connection (shutting their sockets down) and waits until all have ended.
// A connection that has not finished its TLS handshake within the handshake
// limit, or that stays idle longer than a session can live, is closed, so
// silent clients cannot hold the pool's places.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "foundation/thread.h"
#include "net/http_message_reader.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/thread_pool.h"
#include "net/user_sessions.h"

class xHttpRequest;

// Protocol version text the banner names.
constexpr char kSyncApiVersion[] = "2";
// Connection threads that may run at once.
constexpr int kMaxConnectionThreads = 15;
// Time a new connection has for its TLS handshake.
constexpr int kHandshakeTimeoutMs = 30 * 1000;
// A kept-alive connection idle this long has outlived every session on it.
constexpr int kIdleConnectionTimeoutMs = static_cast<int>(kSessionLifetimeSeconds) * 1000;

class xSSLServer {
  public:
    // dispatcher is not owned and must outlive the server.
    explicit xSSLServer(xServerUrlDispatcher* dispatcher);
    virtual ~xSSLServer();
    xSSLServer(const xSSLServer&) = delete;
    xSSLServer& operator=(const xSSLServer&) = delete;

    // Server context accepting TLS minVersion and up, with the certificate and
    // key of one PEM file (password for an encrypted key). Without a path the
    // context has no certificate (its handshakes fail) and the result is true.
    bool InitContext(const char* certificatePath, const char* password,
                     int minVersion = xSSLContext::kDefaultMinVersion);
    // Empty address: all local addresses. Port 0 lets the system choose.
    void SetAddress(const std::string& bindAddress, int port);
    // Largest request body read; a larger declared body closes the
    // connection.
    void SetMaxBodySize(int64_t bytes) { maxBodySize_ = bytes; }
    // Handshake limit and idle limit of connections (negative: none). Call
    // before Serve.
    void SetConnectionTimeouts(int handshakeMs, int idleMs);
    // A folder the host's route handlers use; the server never reads it.
    void SetTempDir(const std::string& path) { tempDir_ = path; }
    const std::string& GetTempDir() const { return tempDir_; }

    // Binds, listens, announces itself and runs the accept loop on the
    // calling thread until Stop. False when the listener cannot be made.
    bool Serve();
    // Ends the accept loop and every connection, and waits for them. May be
    // called from any thread but a connection thread (it would wait for
    // itself), also before Serve (which then returns at once).
    virtual void Stop();
    // The port the listener is bound to once Serve has bound it, else 0.
    int GetBoundPort() const { return boundPort_.load(); }

    RequestHandler FindHandler(const std::string& path, int methodCode) const;
    UserSessions& GetSessions() { return sessions_; }
    xSSLContext& GetContext() { return context_; }

    // Serves one accepted connection; the base class does it on the
    // accepting thread.
    virtual void OnNewConnection(SocketHandle handle);
    // Reads, answers and logs one request. False only when reading failed.
    virtual bool HandleRequest(xSSLSocket& socket);
    // The single-thread client loop.
    virtual void ServeClient(SocketHandle handle);
    // Called after each answered request with the bytes received and sent.
    virtual void OnRequestDone(xHttpRequest& request, size_t bytes);

  protected:
    // Connection bookkeeping for Stop. BeginConnection counts a connection
    // before its thread starts; EndConnection when it has ended.
    void BeginConnection();
    void EndConnection();
    // Registers a live connection so Stop can shut it down: token receives an
    // independent handle of it. False (nothing registered) once stopping.
    bool TrackConnection(SocketHandle handle, SocketHandle& token);
    void UntrackConnection(SocketHandle token);
    // Handshake, then requests until the connection ends; logs as the
    // connection threads do.
    void RunConnection(SocketHandle handle);

    UserSessions sessions_;
    xServerUrlDispatcher* dispatcher_;
    xSSLContext context_;
    xSSLSocket listener_;
    std::string tempDir_;
    std::string bindAddress_;
    int port_ = 0;

  private:
    friend class xSSLClientHandlerThread;

    int64_t maxBodySize_ = kDefaultMaxHttpBodySize;
    int handshakeTimeoutMs_ = kHandshakeTimeoutMs;
    int idleTimeoutMs_ = kIdleConnectionTimeoutMs;
    std::atomic<int> boundPort_{0};
    std::atomic<bool> stopping_{false};

    // Guards serving_, listenerHandle_, liveConnections_ and connections_;
    // never held during network I/O (shutdown only wakes blocked calls).
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;  // serving_ or liveConnections_ fell
    bool serving_ = false;
    SocketHandle listenerHandle_ = kInvalidSocket;
    int liveConnections_ = 0;
    std::set<SocketHandle> connections_;  // tokens of tracked connections
};

// The connection thread: serves one accepted connection of its server.
class xSSLClientHandlerThread : public Thread {
  public:
    explicit xSSLClientHandlerThread(xSSLServer* server) : Thread(false), server_(server) {}
    ~xSSLClientHandlerThread() override = default;

    void SetSocket(SocketHandle handle) { handle_ = handle; }
    // Closes the stored handle (when Run has not taken it over).
    void CloseSocket();
    void Run() override;

  private:
    SocketHandle handle_ = kInvalidSocket;
    xSSLServer* server_;
};

// The server with a pool of kMaxConnectionThreads connection threads.
class xSSLServerMthreaded : public Thread, public xSSLServer {
  public:
    explicit xSSLServerMthreaded(xServerUrlDispatcher* dispatcher);
    ~xSSLServerMthreaded() override;

    // Serve on this thread's own thread.
    void Run() override;
    void Stop() override;
    // Hands the connection to a new connection thread in the pool; a
    // connection without a place is closed at once.
    void OnNewConnection(SocketHandle handle) override;

  private:
    ThreadPool pool_;  // used by the accepting thread only (and at exit)
};
