#pragma once

// The TLS server: a listening socket, a poll loop, and kMaxConnectionThreads
// connection threads that live as long as the server ("places"): at most that
// many requests are handled at once.
//
// The poll loop (the thread that calls Serve) accepts every waiting
// connection and puts it in the ready queue; a connection thread takes it,
// does the TLS handshake, reads a request's head and body, dispatches it to
// its route handler and sends the reply, then goes on with the next request.
// A connection whose peer keeps the thread waiting longer than
// kPlaceWaitMs (before a request's head is complete) gives up its place: it
// is parked in the poll loop, which puts it back in the ready queue once its
// peer sends. So silent and idle connections hold no place, and a connection
// waits in the queue for a place (at most kQueueWaitMs) instead of being
// refused. Lingering closes (waiting for the peer's close after ours) are
// done by the poll loop too.
//
// Time limits: the handshake and the first request head must be done within
// kHandshakeTimeoutMs of the accept; a later head within kRequestHeadTimeoutMs
// of its first byte; a body must keep arriving (no gap over
// kBodyGapTimeoutMs), and so must the peer take the reply; the body of a
// route that needs no session (anyone may send one) must be whole within
// kOpenBodyTimeoutMs of the head's end, so slow senders cannot keep every
// place; an idle connection is closed after kIdleConnectionTimeoutMs.
//
// Stop (any thread) stops accepting, closes idle and waiting connections,
// lets the requests being read or handled finish and answer (at most
// kStopGraceMs), then ends every connection; Serve returns when every
// connection thread has ended.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/thread.h"
#include "net/http_message_reader.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/thread_pool.h"
#include "net/user_sessions.h"

class xHttpRequest;
class xHttpResponse;
struct ServerConnection;
class SocketPoller;

// Protocol version text the banner names.
constexpr char kSyncApiVersion[] = "2";
// Requests handled at once: the connection threads.
constexpr int kMaxConnectionThreads = 15;
// Time a new connection has for its TLS handshake and its first head.
constexpr int kHandshakeTimeoutMs = 30 * 1000;
// Time a later request head has from its first byte.
constexpr int kRequestHeadTimeoutMs = 30 * 1000;
// Longest pause within a body, and in the peer's taking of a reply.
constexpr int kBodyGapTimeoutMs = 30 * 1000;
// Time the body of a route that needs no session has from the head's end.
constexpr int kOpenBodyTimeoutMs = 30 * 1000;
// A kept-alive connection idle this long has outlived every session on it.
constexpr int kIdleConnectionTimeoutMs = static_cast<int>(kSessionLifetimeSeconds) * 1000;
// A connection thread waits this long for a silent peer, then parks it.
constexpr int kPlaceWaitMs = 2000;
// A connection waits this long in the ready queue for a place at most.
constexpr int kQueueWaitMs = 10 * 1000;
// Connections the ready queue holds at most; one more is closed at once.
constexpr size_t kMaxQueuedConnections = 1024;
// Connections parked in the poll loop at most; one more is closed.
constexpr size_t kMaxParkedConnections = 4096;
// How long Stop lets requests in progress finish.
constexpr int kStopGraceMs = 10 * 1000;

// The server's time limits in milliseconds (the constants above); tests
// shorten them.
struct ServerTimeouts {
    int handshakeMs = kHandshakeTimeoutMs;  // handshake and first head
    int idleMs = kIdleConnectionTimeoutMs;
    int bodyGapMs = kBodyGapTimeoutMs;
    int openBodyMs = kOpenBodyTimeoutMs;
    int queueWaitMs = kQueueWaitMs;
};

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
    // Largest request body of a route that needs a session (after
    // de-chunking, and what a gzip body inflates to); routes without one take
    // kMaxSessionlessBodySize.
    void SetMaxBodySize(int64_t bytes) { maxBodySize_ = bytes; }
    // The time limits of connections, requests and the ready queue. Call
    // before Serve.
    void SetTimeouts(const ServerTimeouts& timeouts) { timeouts_ = timeouts; }
    // A folder the host's route handlers use; the server never reads it.
    void SetTempDir(const std::string& path) { tempDir_ = path; }
    const std::string& GetTempDir() const { return tempDir_; }

    // Binds, listens, announces itself, starts the connection threads and
    // runs the poll loop on the calling thread until Stop; returns when every
    // connection thread has ended. False when the listener cannot be made.
    bool Serve();
    // Stops the server as the file comment says and waits until Serve has
    // returned. Any thread but a connection thread; also before Serve (which
    // then returns at once).
    virtual void Stop();
    // The port the listener is bound to once Serve has bound it, else 0.
    int GetBoundPort() const { return boundPort_.load(); }

    RequestHandler FindHandler(const std::string& path, int methodCode) const;
    UserSessions& GetSessions() { return sessions_; }
    xSSLContext& GetContext() { return context_; }

    // Takes an accepted connection into the ready queue (closing it when the
    // queue is full).
    virtual void OnNewConnection(SocketHandle handle);
    // Called after each answered request with the bytes received and sent.
    virtual void OnRequestDone(xHttpRequest& request, size_t bytes);
    // Whether the request's "Auth" header names a session of the table: the
    // check, made from the head, that lets a body be read for a route that
    // needs a session. The handler still checks the session itself.
    virtual bool HasSession(const xHttpRequest& request);

  protected:
    UserSessions sessions_;
    xServerUrlDispatcher* dispatcher_;
    xSSLContext context_;
    xSSLSocket listener_;
    std::string tempDir_;
    std::string bindAddress_;
    int port_ = 0;

  private:
    class Worker;
    class ConnectionBody;
    enum class Outcome { kPark, kClose };
    enum class RequestResult { kAnswered, kWaiting, kFailed, kClose };

    // Connection threads.
    void WorkerLoop(Worker& worker);
    std::unique_ptr<ServerConnection> TakeReady(Worker& worker);
    Outcome ServeConnection(ServerConnection& connection, Worker& worker);
    // Reads, answers and logs one request (server_request.cpp).
    RequestResult ServeRequest(ServerConnection& connection, Worker& worker);
    RequestResult ReadHead(ServerConnection& connection, Worker& worker, int64_t& headEnd);
    void MarkIdleWait(Worker& worker, bool waiting);
    // Sends a reply made by the server itself (431, 413, 411, 400, 501, 408) and
    // marks the connection to be closed.
    void SendRefusal(ServerConnection& connection, int status);
    // Parks, queues or closes a connection a thread is done with.
    void Finish(std::unique_ptr<ServerConnection> connection, Outcome outcome);
    void LogConnectionEnd(ServerConnection& connection);

    // The poll loop and its hand-offs.
    void PollLoop();
    void AcceptWaiting();
    void Admit(SocketHandle handle, const std::string& peer, int peerPort);
    void Enqueue(std::unique_ptr<ServerConnection> connection);
    void OnReadable(SocketHandle handle);
    void TakeHandoffs();
    // Closes parked connections past their deadline (all but arriving heads
    // when stopping), queued ones past their wait, lingering ones past
    // theirs (all with all).
    void SweepParked(int64_t now, bool stopping);
    void SweepQueue(int64_t now);
    void SweepLingering(int64_t now, bool all);
    // Logs why a waiting connection ends (reason null: its deadline), then
    // closes it.
    void CloseParked(ServerConnection& connection, const char* reason);
    void CloseWaiting(ServerConnection& connection);
    // Shuts down the sockets of connection threads waiting for a request
    // (all: of every connection thread), so their reads end at once.
    void WakeIdleWorkers(bool all);
    void DrainAndEnd();

    std::atomic<int64_t> maxBodySize_{kDefaultMaxHttpBodySize};
    ServerTimeouts timeouts_;  // set before Serve, read-only while serving
    std::atomic<int> boundPort_{0};
    std::atomic<bool> stopping_{false};

    // Guards serving_ and stopRequested_; Stop waits on served_.
    std::mutex stateMutex_;
    std::condition_variable served_;
    bool serving_ = false;
    bool stopRequested_ = false;

    std::unique_ptr<SocketPoller> poller_;  // made and used by Serve's thread
    std::vector<std::unique_ptr<Worker>> workers_;

    // Guards ready_, busy_ and exiting_; workers wait on readyChanged_.
    std::mutex queueMutex_;
    std::condition_variable readyChanged_;
    std::deque<std::unique_ptr<ServerConnection>> ready_;
    int busy_ = 0;          // workers holding a connection
    bool exiting_ = false;  // connection threads end once the queue is empty

    // Guards toPark_ and toLinger_: what workers hand to the poll loop.
    std::mutex handoffMutex_;
    std::vector<std::unique_ptr<ServerConnection>> toPark_;
    std::vector<SocketHandle> toLinger_;

    // Used by the poll loop's thread only.
    std::unordered_map<SocketHandle, std::unique_ptr<ServerConnection>> parked_;
    std::unordered_map<SocketHandle, int64_t> lingering_;  // handle -> deadline
};

// The server run as a thread of its own (Run serves).
class xSSLServerMthreaded : public Thread, public xSSLServer {
  public:
    explicit xSSLServerMthreaded(xServerUrlDispatcher* dispatcher);
    ~xSSLServerMthreaded() override;

    // Serve on this thread's own thread.
    void Run() override;
    void Stop() override;
};
