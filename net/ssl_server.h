#pragma once

// The TLS server: a listening socket, a few event loops that do all the
// waiting for peers, and kMaxConnectionThreads workers that run route
// handlers. Any number of connections wait, idle or busy, without holding
// a thread.
//
// Who owns what:
//   - A connection belongs to one event loop from its accept to its close
//     (event_loop.h): its socket, TLS state, request reading, reply
//     writing, deadlines and room in the body budgets are touched by that
//     loop's thread only. There is one loop per processor (16 at most);
//     Serve's thread runs the first.
//   - A request leaves its loop as a value with one owner at a time
//     (ServerRequest: head, body or body file and the room they hold in the
//     budgets, the peer's facts, the session's user) for the workers
//     (request_dispatch.h), and comes back inside its reply (ServerReply:
//     the reply's head and body, whether to close) through the loop's
//     inbox. Meanwhile the loop keeps only the request's number and cancel
//     token, and reads nothing more from the connection but sees a reset
//     (a half-close is not one: the peer may still read the reply); it then
//     sets the token, and whoever holds the request drops it.
//   - Accepting and placing (server_acceptor.h): the loop the listener
//     wakes accepts, and gives each newcomer to the loop holding the
//     fewest connections, or, with the table full, to the loop holding the
//     connection whose place it takes (connection_table.h), which ends that
//     connection as it admits the newcomer.
//
// Routes: a quick route (kRouteQuick: "/ping") is answered by its loop; so
// is a loop-first route (kRouteLoopFirst: the note reads) when its handler
// can answer from memory at once, else it passes the request on to the
// workers (xHttpRequest::PassToWorker). A loop runs such a handler in its
// principal's slice; a worker's handler runs only while it holds one of the
// queue's tokens, about one per processor.
//
// Fairness: principals (a user, else an address) take turns by one rule
// wherever they share something (turn_keeper.h): a loop's time (a slice
// each, every step in it, logged-in work three quarters of it at most
// while anonymous work waits, newcomers before connections refused for want
// of a session), the workers' handlers (fair_queue.h: a handler's turn
// each, logged-in users 3:1, a long handler yielding its token at safe
// points; one user's requests past its cap wait held), a document's lock
// and the room for loads (open_document_table.h). A principal that comes
// goes next, within a slice; one that leaves earns nothing by it. A full
// table takes places from whoever holds the most.
//
// Time limits (server_timeouts.h): the handshake and the first request head
// must be done within kHandshakeTimeoutMs of the accept; a head within
// kRequestHeadTimeoutMs of its first byte, keeping kMinBodyRate over each
// kHeadPaceMs window, else the connection is closed unanswered; a body must
// keep arriving (no gap over kBodyGapTimeoutMs) at the minimum rate
// (min_body_rate, on the wire) over each gap window, whatever its size,
// while nobody waits for room; while another principal's body waits for
// the room its principal holds the most of, it must bring as much as it
// holds in a window (or be whole); the peer must take a reply at the
// minimum rate over each gap window (what it took: the bytes sent less
// those still in the socket's send queue); the body of a route that needs
// no session must be whole within kOpenBodyTimeoutMs, and one of a
// session's route with a length within one gap and the time its length
// takes at the minimum rate, both from the moment it has its room; a body
// waits for room one gap at most (then 503); an idle connection is closed
// after kIdleConnectionTimeoutMs; a request waits for a worker kQueueWaitMs
// at most (a held one is untimed, but for a resumed one: it waits for its
// user's own), a parked one kParkWaitMs, and a ready connection for its turn
// on its loop kQueueWaitMs (each then 503). A body cut by its time limits is answered 408 and
// the connection closed, except the body of a route without session past
// its deadline, whose connection is closed unanswered.
//
// Memory: a request body is held in memory up to kBodyBufferBytes while it
// arrives, and goes on into a scratch file in the temporary folder beyond
// (a route that streams its body writes all of it into its own file), so a
// slow body costs disk, not memory. Bodies in memory are held within a
// budget (SetBodyBudget), files within another (SetFileBodyBudget). A body
// of known length takes all its room before its first byte is read, or
// waits unread holding none; one of unknown length grows, or is refused
// (503) when it cannot (BodyBudget). A body read whole into a scratch file
// then waits, holding its disk room only, for memory room for all of it,
// and its handler's runner reads it on a worker. The room goes with the
// body's bytes, whoever holds them. A gzip body is inflated, and a JSON
// route's body checked (kMaxJsonBodyDepth), as it arrives. A reply's body
// is sent from the handler's string or a body source piece by piece; one
// beyond a record is built in room taken first from the budget of bodies in
// memory, and waits for its reader within the reply budget
// (SetReplyBudget), or in a scratch file within the temporary folder's;
// without room in either it waits for some as a body does (then 503)
// (reply_room.h).
//
// Stop (any thread): no more accepts; idle connections and those in their
// handshake close; requests in progress finish and answer within
// kStopGraceMs; then every loop drains (nothing of it enters the queue or
// the park any more, and its connections close) and ends; Serve returns
// when every thread it started has ended.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/thread.h"
#include "net/body_budget.h"
#include "net/http_message_reader.h"
#include "net/reply_room.h"
#include "net/request_dispatch.h"
#include "net/server_timeouts.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"

class xHttpRequest;
class EventLoop;
struct ServerCore;

// Protocol version text the banner names.
constexpr char kSyncApiVersion[] = "2";
// Requests of one user (one address for requests without a session)
// waiting for a worker or in work at once: as many as the processors the
// process may run on, 2 at least and this many at most. The user's further
// requests are held in the queue, their connections unread, until one of
// these ends.
constexpr size_t kMaxRequestsPerUser = 4;
// Connections open at once at most.
constexpr size_t kMaxParkedConnections = 4096;
// Bytes of request bodies held in memory at once.
constexpr int64_t kDefaultBodyBudget = int64_t{256} << 20;
// Bytes of the files of request bodies held in the temporary folder at once:
// one user's uploads hold at most half of the budget's shared part (1.75 GiB)
// while others wait for room, one upload a quarter (896 MiB).
constexpr int64_t kDefaultFileBodyBudget = int64_t{4} << 30;
// Bytes of reply bodies held in memory at once while they wait for their
// readers; larger ones wait in scratch files within the temporary folder's
// budget.
constexpr int64_t kDefaultReplyBudget = int64_t{32} << 20;
// Deepest nesting of a JSON route's body.
constexpr int kMaxJsonBodyDepth = 64;

class xSSLServer {
  public:
    // dispatcher is not owned and must outlive the server.
    explicit xSSLServer(xServerUrlDispatcher* dispatcher);
    virtual ~xSSLServer();
    xSSLServer(const xSSLServer&) = delete;
    xSSLServer& operator=(const xSSLServer&) = delete;

    // Server context accepting TLS min_version and up, with the certificate and
    // key of one PEM file (password for an encrypted key). Without a path the
    // context has no certificate (its handshakes fail) and the result is true.
    bool InitContext(const char* certificate_path, const char* password,
                     int min_version = xSSLContext::kDefaultMinVersion);
    // Empty address: all local addresses. Port 0 lets the system choose.
    void SetAddress(const std::string& bind_address, int port);
    // Largest request body of a route that needs a session (after
    // de-chunking, and what a gzip body inflates to); routes without one take
    // kMaxSessionlessBodySize.
    void SetMaxBodySize(int64_t bytes) { max_body_size_ = bytes; }
    // Bytes of request bodies held in memory at once.
    void SetBodyBudget(int64_t bytes) { budget_.SetLimit(bytes); }
    // Bytes of the files of request bodies held in the temporary folder at
    // once.
    void SetFileBodyBudget(int64_t bytes) { file_budget_.SetLimit(bytes); }
    // Bytes of reply bodies held in memory at once (reply_room.h).
    void SetReplyBudget(int64_t bytes) { reply_budget_.SetLimit(bytes); }
    // Connections open at once at most (1 to kMaxParkedConnections; the host
    // keeps it below its file limit).
    void SetMaxConnections(size_t count) {
        max_connections_ = std::clamp<size_t>(count, 1, kMaxParkedConnections);
    }
    // The time limits of connections, requests and the queue. Call before
    // Serve.
    void SetTimeouts(const ServerTimeouts& timeouts) { timeouts_ = timeouts; }
    // Event loops to run (1 to 16); 0, the default, for one per processor.
    // Call before Serve.
    void SetLoopCount(int count) { loop_count_ = count; }
    // Workers' handlers that run at once (1 to kMaxConnectionThreads); 0,
    // the default, for one per processor. Call before Serve.
    void SetHandlerTokens(int count) { handler_tokens_ = count; }
    // Tests time the workers' handlers' turns by their own clock
    // (RequestDispatch::SetTurnClock). Call before Serve.
    void SetHandlerClock(RequestDispatch::TurnClock clock) { handler_clock_ = std::move(clock); }
    // The folder for the files of bodies that routes take as files, which
    // the host's route handlers also use. Call before Serve.
    void SetTempDir(const std::string& path) { temp_dir_ = path; }
    const std::string& GetTempDir() const { return temp_dir_; }

    // Binds, listens, announces itself, starts the loops and the workers and
    // runs the first loop on the calling thread until Stop; returns when
    // every thread it started has ended. False when the listener cannot be
    // made.
    bool Serve();
    // Stops the server as the file comment says and waits until Serve has
    // returned. Any thread but a loop or worker; also before Serve (which
    // then returns at once).
    virtual void Stop();
    // The port the listener is bound to once Serve has bound it, else 0.
    int GetBoundPort() const { return bound_port_.load(); }

    RequestHandler FindHandler(const std::string& path, int method_code) const;
    // One user's requests waiting for a worker or in work at most (see
    // kMaxRequestsPerUser).
    size_t GetUserRequestCap() const { return user_request_cap_; }
    UserSessions& GetSessions() { return sessions_; }

    // Called after each answered request with the bytes received and sent
    // (a worker or a loop).
    virtual void OnRequestDone(xHttpRequest& request, size_t bytes);
    // Whether the request's "Auth" header names a session of the table: the
    // check, made from the head, that lets a body be read for a route that
    // needs a session. The handler still checks the session itself.
    virtual bool HasSession(const xHttpRequest& request);

  protected:
    // For tests: runs on each loop once per turn, after it went on with its
    // connections and before it looks at their deadlines.
    virtual void OnLoopTurn(int /*loop_index*/) {}
    // For tests: whether the thread of loop index (1 or more) may start.
    virtual bool LoopMayStart(int /*loop_index*/) { return true; }
    // For tests, while serving: the connections of the table that count for
    // a user, or for an address's anonymous ones.
    size_t UserPlaces(int64_t user) const;
    size_t AddressPlaces(const std::string& address) const;
    // For tests: bytes held in the body budgets (memory, files).
    int64_t BodyBytesHeld() const { return budget_.Used(); }
    int64_t FileBodyBytesHeld() const { return file_budget_.Used(); }
    int64_t ReplyBytesHeld() const { return reply_budget_.Used(); }
    // For tests, while serving: what replies hold beside the budgets
    // (connection_memory.h).
    int64_t ReplyCopyBytesHeld() const;
    // For tests: bodies and replies waiting in line for room (memory, files).
    size_t BodiesWaiting() const { return budget_.Waiting(); }
    size_t FileBodiesWaiting() const { return file_budget_.Waiting(); }
    // For tests, while serving: requests waiting for a worker.
    size_t RequestsWaiting() const;

    UserSessions sessions_;
    xServerUrlDispatcher* dispatcher_;
    xSSLContext context_;
    xSSLSocket listener_;
    std::string temp_dir_;
    std::string bind_address_;
    int port_ = 0;

  private:
    friend class EventLoop;  // the hooks
    class LoopThread;

    // Binds and listens; false (logged, the listener closed) when that
    // fails.
    bool OpenListener();
    // The banner lines and the console title.
    void Announce(int port);
    // The roles, ready to run; false (logged) when the loops cannot poll.
    bool MakeCore();
    // The workers, and a thread for each loop after the first.
    void StartThreads();
    // The first loop, during a stop: once every loop is quiet or the grace
    // is over, every loop drains.
    void WatchStop(int64_t grace_end);
    // Where replies are built and wait for their readers (reply_room.h).
    ReplyRoom MakeReplyRoom();
    // The cap of one user's requests on this host (see kMaxRequestsPerUser).
    static size_t UserRequestCap();

    std::atomic<int64_t> max_body_size_{kDefaultMaxHttpBodySize};
    ServerTimeouts timeouts_;                   // set before Serve, read-only while serving
    int loop_count_ = 0;                        // likewise
    int handler_tokens_ = 0;                    // likewise
    RequestDispatch::TurnClock handler_clock_;  // likewise
    std::atomic<size_t> max_connections_{kMaxParkedConnections};
    std::atomic<int> bound_port_{0};
    RoomSignal room_signal_;  // wakes handlers waiting for room in the budgets
    BodyBudget budget_{kDefaultBodyBudget};
    BodyBudget file_budget_{kDefaultFileBodyBudget};
    BodyBudget reply_budget_{kDefaultReplyBudget};
    const size_t user_request_cap_ = UserRequestCap();

    // idle until Serve serves, serving until the serving ends; stopped from
    // then on, or from a Stop before Serve (which then returns at once).
    enum class Phase { kIdle, kServing, kStopped };
    // Guards phase_ and core_ (made and ended by Serve, whose loops Stop
    // wakes); Stop waits on served_.
    mutable std::mutex state_mutex_;
    std::condition_variable served_;
    Phase phase_ = Phase::kIdle;
    std::unique_ptr<ServerCore> core_;
    std::vector<std::unique_ptr<LoopThread>> loop_threads_;  // Serve's thread only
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
