#pragma once

// The TLS server: a listening socket, a few event loops that do all the
// waiting for peers, and kMaxConnectionThreads workers that run the route
// handlers, so at most that many requests are handled at once while any
// number of connections wait, idle or busy, without holding a worker.
//
// Threads. One event loop per processor the process may run on, 16 at most
// (the thread that calls Serve runs the first). The loops share the
// listening socket, which wakes one of them per arrival; that loop accepts
// the connection and gives it to the loop that holds the fewest (through
// that loop's list of arrivals, unless it is the accepting loop itself), so
// the connections spread over every loop whichever the kernel wakes. The
// loop a connection goes to keeps it for its life: it does the TLS handshake, reads
// request heads and bodies whole, sends the rest of replies that did not fit
// in the socket at once, answers the server's own refusals and waits for the
// peer's close after ours. Nothing a loop does waits for a peer. The workers
// take whole requests from the queue (below), run the handler, send the
// reply as far as the socket takes it at once and take the next request; no
// worker waits for a peer either. A quick route (kRouteQuick: "/ping") is
// answered by the loop itself when a handler slot is free, since handing it
// to a worker and back would cost more than the handler. So is a loop-first
// route (kRouteLoopFirst: the note reads) when its handler can answer from
// memory at once; when it would load, read a file or work long it passes
// the request on to the workers (xHttpRequest::PassToWorker), where it runs
// afresh, and when its document is busy it parks as a worker's would. Every
// handler holds one of kMaxConnectionThreads slots while it runs.
//
// The queue (FairQueue) is fair between users. A request's key is the user
// of its session (a route that needs one, and a request that names a live
// one), else the peer's address. The workers take the requests of the keys
// in turn, so a request waits behind at most one of each other key. One key
// has at most its cap of requests waiting for a worker or in work (as many
// as the processors, 2 to kMaxRequestsPerUser: a user's handlers then leave
// the others their share of the processors); its further requests are held
// in the queue, untimed, until one of those ends (a parked request counts
// again once resumed), and their connections are not read meanwhile.
// Requests a loop answers itself (quick routes, and loop-first ones that it
// answers from memory) never enter the queue: they are short by their
// routes' own bounds. Nothing is refused for a full queue: the table bounds
// the requests, one a connection at most. A held request holds only its connection's place: when
// the table chooses that connection for a newcomer, the queue gives the
// request back and the connection goes as any other would.
//
// Parking (request_park.h). A worker's handler that would wait for what
// another request holds (a busy document) parks instead: it returns, and
// its worker gives up the slot, sends nothing and takes the next request;
// the connection stays with the park (with_worker set) on the server's list
// of parked requests. The holder's grant queues the request again (before
// its user's newer ones; held past the user's cap like any other) and its
// handler runs afresh. The first loop's sweep ends a parked request whose
// peer closed or reset (the connection closes, unanswered) or that waited
// park_wait_ms (answered 503, since nothing of it was done); a stop cancels
// every wait still out and the loops close those connections with the
// rest. The loop's quick routes never park; a loop-first route's handler
// that parks on its loop is let go by the loop as by a worker.
//
// Ownership. A connection belongs to its loop, which alone ends it; at any
// moment exactly one thread works on it:
//   - its loop, while the connection is watched (armed one-shot in the
//     loop's poll set, so its event goes to that loop only), on the loop's
//     list of connections to go on with (runnable), or on its list of
//     connections handed back (handed);
//   - the queue (waiting or held) and then one worker, from the moment its
//     loop queues a request (its head and its whole body) until the worker
//     hands it back;
//   - the park, from the moment its worker lets a parked request go until
//     a grant queues it again (the ticket's lock held) or the sweep cancels
//     it and hands it back to its loop.
// The flag with_worker tells which side holds it; a loop looks at a
// connection's state only while the flag is clear, and the side that clears
// it has written the state before.
// Every side gives a connection back to its loop through one function,
// ReturnToLoop: a worker after its request, the queue's sweep (a request
// that waited too long for a worker), the park's sweep (a parked request
// whose peer left, or that waited too long: answered 503) and the resume
// of a grant once the server stops (the one push the queue refuses). The
// one exception is the loop itself taking back a held request of its own
// connection from the queue (TakeBackHeld): the queue's lock orders that
// hand-over, and the loop clears the flag. ReturnToLoop arms
// the connection and then clears with_worker, or puts it on the loop's
// handed list and leaves the flag set: only the loop clears it there, when
// it takes the list (TakeHandedBack asserts the flag on each). The sweeps
// of the first loop so hand back connections of every loop.
// A connection on one of its loop's two lists belongs to that list until
// the loop takes it off: on the handed list with_worker stays set until the
// loop takes the list, and on the runnable list (the loop's own) the flag
// runnable is set. Nothing
// else frees or changes such a connection meanwhile: the sweep, an expiry, a
// stop and a newcomer's need for a place pass it by, the end of a loop takes
// both lists back before it ends what is left, and Discard asserts both
// flags clear. So a loop that cannot arm a connection puts it on its
// runnable list, never on the handed list.
// Hand-offs cost no wake-up each way: loop to worker through the queue (a
// worker is woken only when one sleeps; a held request that the end of its
// user's request lets in is taken by that worker, which takes again next);
// worker to loop by arming the connection in the loop's poll set: for
// reading when it is kept alive, for writing when the rest of the reply
// must wait for the peer, for the peer's close after ours. Only a
// connection with bytes of a next request already read (pipelining), or
// one that broke, is handed back through the loop's list with a wake-up;
// the loop then reads that request, which queues behind those already
// waiting.
//
// Time limits: the handshake and the first request head must be done within
// kHandshakeTimeoutMs of the accept; a head (a first one too) within
// kRequestHeadTimeoutMs of its first byte, and it must keep kMinBodyRate
// over each kHeadPaceMs window from that byte (or end within the window),
// else the connection is closed unanswered; a body must keep arriving (no gap over
// kBodyGapTimeoutMs), and so must the peer take the reply; a body must also
// keep kMinBodyRate: each gap window from the head's end on brings that rate
// at least (or the rest of the body); the body of a route that needs no
// session (anyone may send one) must be whole within kOpenBodyTimeoutMs of
// the head's end, and one of a session's route with a length within one gap
// and the time the length takes at kMinBodyRate (waits for room in the body
// budget not counted); an idle connection is closed after
// kIdleConnectionTimeoutMs; a request waits for a worker kQueueWaitMs at
// most (from when its user's cap lets it wait; a held request is untimed).
// A body cut by its time limits is answered 408 and the connection
// closed, except the body of a route without session past its deadline,
// whose connection is closed unanswered. The loops look at the deadlines
// every kSweepMs.
//
// Memory. An idle connection holds its TLS session without record buffers
// and nothing else of size. Request bodies read whole are held in memory
// within a body budget (SetBodyBudget, kDefaultBodyBudget), and the files of
// bodies written to disk within a budget of their own (SetFileBodyBudget,
// kDefaultFileBodyBudget): a connection reserves room before it reads and
// inflates body bytes, and one whose next piece does not fit is left unread
// until room comes free, under its deadlines. The room is shared
// (BodyBudget): small bodies (logins, most note routes) always have a
// reserve; while others wait, one body holds at most a quarter of the rest
// and one user's bodies at most half; a body no other competes with may take
// more, up to the body size limit. A gzip body is inflated as it arrives,
// and the body of a JSON route (kRouteJsonBody) is checked as it arrives
// (nesting within kMaxJsonBodyDepth, JSON form): one that fails is read no
// further and goes to its handler marked (xHttpRequest::GetJsonCheck), which
// answers 400. The body of a route that streams it (kRouteStreamsBody: the
// upload) is not held in memory but written, decoded as it arrives, into a
// new file of the temporary folder (SetTempDir), which its handler takes
// (xHttpRequest::GetBodyFile); one that fails (400 broken framing or gzip,
// 413 too large, 500 the file cannot be written, 408 too slow) is answered
// by the loop, and its file removed. A reply's body is sent from the
// handler's string or from a body source (a file) piece by piece, never
// copied whole.
//
// Connections. The table holds at most SetMaxConnections connections
// (kMaxParkedConnections at most; the host keeps it below its file limit).
// When it is full, a newcomer takes the place of a connection: one of the
// accepting loop already closing on our side first; else the one that
// ConnectionTable chooses over all loops: of the address holding the most
// anonymous connections (no live session named on them), the oldest,
// whatever its state (handshake, partial head or body, idle, reply); one
// that carries a session only when no connection is anonymous. The
// newcomer then goes to the loop that holds that connection, which ends it
// as it admits the newcomer; when a worker holds it by then, the next of
// that loop's connections in line goes instead, or the newcomer comes in
// over the table, kEvictionSlack at most. When every connection that may go
// is on its way out already (a burst of newcomers took their places), the
// accepting loop keeps the newcomer until one has gone and accepts no more
// meanwhile (the rest wait in the listener's backlog). A newcomer is refused
// only when no connection can give up its place.
//
// Stop (any thread) stops accepting, closes connections that are idle or in
// their handshake, lets the requests being read, queued or handled finish
// and answer (at most kStopGraceMs), then ends every connection; Serve
// returns when every thread it started has ended.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "foundation/thread.h"
#include "net/body_budget.h"
#include "net/connection_table.h"
#include "net/fair_queue.h"
#include "net/http_message_reader.h"
#include "net/http_request_reader.h"
#include "net/newcomer.h"
#include "net/reply_writer.h"
#include "net/request_park.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"

class xHttpRequest;
class xHttpResponse;
class EventLoop;
struct PendingRequest;
struct RequestFraming;
struct ServerConnection;

// Protocol version text the banner names.
constexpr char kSyncApiVersion[] = "2";
// Requests handled at once: the workers.
constexpr int kMaxConnectionThreads = 15;
// Time a new connection has for its TLS handshake and its first head.
constexpr int kHandshakeTimeoutMs = 30 * 1000;
// Time a request head has from its first byte: well under the handshake's,
// since a head is small and sent at once.
constexpr int kRequestHeadTimeoutMs = 10 * 1000;
// A head's pace window: each brings kMinBodyRate bytes a second at least,
// or the head's end.
constexpr int kHeadPaceMs = 5 * 1000;
// Longest pause within a body, and in the peer's taking of a reply.
constexpr int kBodyGapTimeoutMs = 30 * 1000;
// Time the body of a route that needs no session has from the head's end.
constexpr int kOpenBodyTimeoutMs = 30 * 1000;
// Bytes a second that every body must keep up, averaged over its gap window.
constexpr int kMinBodyRate = 1024;
// A kept-alive connection idle this long has outlived every session on it.
constexpr int kIdleConnectionTimeoutMs = static_cast<int>(kSessionLifetimeSeconds) * 1000;
// A request waits this long in the queue for a worker at most.
constexpr int kQueueWaitMs = 10 * 1000;
// A parked request waits this long at most for what it waits for: long
// enough for the load of a large document, after which it is answered 503.
constexpr int kParkWaitMs = 60 * 1000;
// Requests of one user (one address for requests without a session)
// waiting for a worker or in work at once: as many as the processors the
// process may run on, 2 at least and this many at most. The user's further
// requests are held in the queue, their connections unread, until one of
// these ends (see the file comment).
constexpr size_t kMaxRequestsPerUser = 4;
// Connections open at once at most (see the file comment).
constexpr size_t kMaxParkedConnections = 4096;
// Places a newcomer may take beyond the table when the connection whose
// place it takes is busy with a worker.
constexpr size_t kEvictionSlack = 16;
// Connections a loop tries at most, when the table is full, before it
// refuses a newcomer: those in line that a worker holds stay.
constexpr size_t kEvictionTries = 16;
// How long Stop lets requests in progress finish.
constexpr int kStopGraceMs = 10 * 1000;
// How often the loops look at deadlines.
constexpr int kSweepMs = 200;
// Bytes of request bodies held in memory at once (see the file comment).
constexpr int64_t kDefaultBodyBudget = int64_t{256} << 20;
// Bytes of the files of request bodies held in the temporary folder at once:
// one user's uploads hold at most half of the budget's shared part (1.75 GiB)
// while others wait for room, one upload a quarter (896 MiB).
constexpr int64_t kDefaultFileBodyBudget = int64_t{4} << 30;
// Deepest nesting of a JSON route's body.
constexpr int kMaxJsonBodyDepth = 64;

// The server's time limits in milliseconds (the constants above); tests
// shorten them.
struct ServerTimeouts {
    int handshake_ms = kHandshakeTimeoutMs;  // handshake and first head
    int idle_ms = kIdleConnectionTimeoutMs;
    int head_ms = kRequestHeadTimeoutMs;
    int head_pace_ms = kHeadPaceMs;
    int body_gap_ms = kBodyGapTimeoutMs;
    int open_body_ms = kOpenBodyTimeoutMs;
    int queue_wait_ms = kQueueWaitMs;
    int park_wait_ms = kParkWaitMs;
    int min_body_rate = kMinBodyRate;  // bytes a second, of bodies and heads
};

// The workers' queue of connections whose request waits for a worker.
using RequestQueue = FairQueue<ServerConnection*>;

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
    // Bytes of request bodies held in memory at once (see the file comment).
    void SetBodyBudget(int64_t bytes) { budget_.SetLimit(bytes); }
    // Bytes of the files of request bodies held in the temporary folder at
    // once (see the file comment).
    void SetFileBodyBudget(int64_t bytes) { file_budget_.SetLimit(bytes); }
    // Connections open at once at most (1 to kMaxParkedConnections; see the
    // file comment).
    void SetMaxConnections(size_t count) {
        max_connections_ = std::clamp<size_t>(count, 1, kMaxParkedConnections);
    }
    // The time limits of connections, requests and the queue. Call before
    // Serve.
    void SetTimeouts(const ServerTimeouts& timeouts) { timeouts_ = timeouts; }
    // Event loops to run (1 to 16); 0, the default, for one per processor.
    // Call before Serve.
    void SetLoopCount(int count) { loop_count_ = count; }
    // The folder for the files of bodies that routes take as files (see the
    // file comment), which the host's route handlers also use. Call before
    // Serve.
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

    // Called after each answered request with the bytes received and sent.
    virtual void OnRequestDone(xHttpRequest& request, size_t bytes);
    // Whether the request's "Auth" header names a session of the table: the
    // check, made from the head, that lets a body be read for a route that
    // needs a session. The handler still checks the session itself.
    virtual bool HasSession(const xHttpRequest& request);

  protected:
    // For tests: runs on each loop once per turn, after it went on with its
    // connections and before it looks at their deadlines.
    virtual void OnLoopTurn(EventLoop&) {}

    UserSessions sessions_;
    xServerUrlDispatcher* dispatcher_;
    xSSLContext context_;
    xSSLSocket listener_;
    std::string temp_dir_;
    std::string bind_address_;
    int port_ = 0;

  private:
    class Worker;
    class LoopThread;
    // What reading on a connection came to.
    enum class ReadResult {
        kWaiting,   // armed (or waiting for budget): the loop is done with it
        kQueued,    // a request went to the workers
        kClosed,    // it was ended
        kYield,     // more to do later: the loop takes others first
        kContinue,  // its phase changed (a refusal to send): go on
    };

    // Serving (ssl_server.cpp).
    // Binds and listens, and makes the loops' poll sets, which watch the
    // listener; false (logged, the listener closed) when that fails.
    bool OpenListener(std::vector<std::unique_ptr<EventLoop>>& loops);
    // The banner lines and the console title.
    void Announce(int port);
    // The workers, and a thread for each loop after the first.
    void StartThreads();

    // The loops (ssl_server.cpp).
    void RunLoop(EventLoop& loop);
    // Accepts what waits and gives each newcomer to its loop.
    void AcceptWaiting(EventLoop& loop);
    // Gives the newcomer to its loop, or keeps it as the loop's unplaced
    // one, or refuses it.
    void Place(EventLoop& loop, Newcomer arrival);
    // Tries the loop's unplaced newcomer again.
    void PlaceWaiting(EventLoop& loop);
    // Counts the newcomer's place and chooses its loop: the one holding the
    // fewest connections, or, with the table full, the one holding the
    // connection whose place it takes (arrival.evict); null when none may
    // go (the count is given back), with wait set when a place is about to
    // come free.
    EventLoop* PlaceNewcomer(EventLoop& loop, Newcomer& arrival, bool& wait);
    // Admits the newcomers other loops gave this one.
    void TakeArrivals(EventLoop& loop);
    void Admit(EventLoop& loop, Newcomer arrival);
    // A newcomer refused or cut by a stop: closed, its count given back.
    void DropArrival(EventLoop& loop, const Newcomer& arrival);
    // Ends loop's connection with serial, whose place a newcomer takes; when
    // a worker or a list holds it, the next of the loop's own in line goes,
    // or the newcomer comes in over the table within kEvictionSlack. False
    // when none of that can be.
    bool MakeRoomFor(EventLoop& loop, uint64_t serial);
    // Ends the first of loop's connections in the table's order that is free
    // to go (kEvictionTries tried at most); false when none is.
    bool EvictOwn(EventLoop& loop);
    // A connection of loop closing on our side that no list holds; null when
    // there is none.
    ServerConnection* FindClosing(EventLoop& loop);
    void Evict(EventLoop& loop, ServerConnection& c);
    // Whether c's loop holds c (free of workers, the queue, the park and
    // its lists), taking it back from the queue when its request is held.
    bool MayEvict(ServerConnection& c);
    // When the queue holds c's request past its user's cap, takes it back:
    // c is its loop's again (with_worker clear). False when c is anywhere
    // else (a worker, waiting for one, the park, a list).
    bool TakeBackHeld(ServerConnection& c);
    // Goes on with a connection its loop holds, as far as it can without
    // waiting.
    void Advance(EventLoop& loop, ServerConnection& c);
    void TakeHandedBack(EventLoop& loop);
    void Arm(ServerConnection& c, bool write);
    // Ends what waited past its deadline, and counts during a stop the
    // connections still at work.
    void Sweep(EventLoop& loop, int64_t now);
    // c's deadline has passed: it ends, or answers 408 for a stalled body.
    void Expire(EventLoop& loop, ServerConnection& c, int64_t now);
    // The same for a body (server_request.cpp): cut by one of its time
    // limits, or, at the end of a gap window that kept the rate, given the
    // next window.
    void ExpireBody(EventLoop& loop, ServerConnection& c, int64_t now);
    void SweepQueue(int64_t now);
    void BeginStopping(EventLoop& loop);
    // The first loop's part of a stop: true once the server may end.
    bool StopDone(int64_t grace_end);
    void EndLoops();
    // Ends a connection its loop holds: logs why, closes it (waiting for the
    // peer's close when there is one to wait for) or frees it.
    void CloseConnection(EventLoop& loop, ServerConnection& c, const char* reason);
    // Logs the end, sends our close and leaves c lingering, or closed when
    // there is no peer's close to wait for. Its holder, loop or worker.
    void StartClose(ServerConnection& c);
    // Frees c, which its loop holds and no list does.
    void Discard(EventLoop& loop, ServerConnection& c);
    void LogConnectionEnd(ServerConnection& c);

    // Requests (server_request.cpp).
    // Handshake, head and body on a loop.
    ReadResult ReadRequest(EventLoop& loop, ServerConnection& c);
    // A step of the TLS handshake; kContinue once it is done.
    ReadResult ContinueHandshake(EventLoop& loop, ServerConnection& c);
    ReadResult ReadHead(EventLoop& loop, ServerConnection& c);
    // The first byte of c's head is here: its time and its first pace
    // window start.
    void StartHeadClock(ServerConnection& c);
    // c's head reached its deadline or the end of a pace window: it ends,
    // or (it kept the pace) the next window starts.
    void ExpireHead(EventLoop& loop, ServerConnection& c, int64_t now);
    // Parses the head that ends at head_end and refuses a framing it cannot
    // read.
    ReadResult StartRequest(EventLoop& loop, ServerConnection& c, int64_t head_end);
    // Finds the route, checks the session from the head and sends the
    // request to a worker, or reads its body first.
    ReadResult RouteRequest(EventLoop& loop, ServerConnection& c, xHttpRequest parsed,
                            const RequestFraming& framing, int64_t head_end, int64_t received);
    ReadResult ReadBody(EventLoop& loop, ServerConnection& c);
    // Decodes the body bytes held in c.input; none when all are taken and
    // the body wants more.
    std::optional<ReadResult> DecodeHeldBody(EventLoop& loop, ServerConnection& c);
    // The deadline of c's body: the next gap, the end of its rate window
    // (unless it waits for room) and its own deadline, whichever is first.
    int64_t BodyDeadline(const PendingRequest& r) const;
    // Whether r's body kept the minimum rate over the window that ends at
    // now; when it did, the next window starts.
    bool KeepsPace(PendingRequest& r, int64_t now) const;
    // Reserves room in its budget (memory, or the temporary folder's for a
    // body written into a file) for decoding slice bytes; false (the
    // connection waits) when there is none now.
    bool ReserveBodyRoom(ServerConnection& c, size_t slice);
    // The body fell below the minimum rate: 408.
    ReadResult CutSlowBody(EventLoop& loop, ServerConnection& c);
    // A body written into a file failed as status tells: the loop answers
    // (413, 400 or 500) and the file goes with the request.
    ReadResult RefuseFileBody(EventLoop& loop, ServerConnection& c, HttpBodyDecoder::Status status);
    // The body ends, whole or not: it goes to its request and the request to
    // the queue.
    ReadResult FinishBody(EventLoop& loop, ServerConnection& c);
    // Reads into c.input what the TLS layer has: > 0 bytes read, 0 nothing
    // now (the caller arms c), -1 the connection ended (the caller ends it
    // through FailedRead, which logs it).
    int ReadInput(ServerConnection& c);
    ReadResult FailedRead(EventLoop& loop, ServerConnection& c);
    // The loop's own answer (431, 413, 411, 400, 501, 408): the connection
    // ends after it.
    ReadResult Refuse(EventLoop& loop, ServerConnection& c, int status);
    // The request is whole: a quick route's or a loop-first route's handler
    // runs here when a slot is free, else the request goes to the workers.
    ReadResult Queue(EventLoop& loop, ServerConnection& c);
    ReadResult QueueForWorker(EventLoop& loop, ServerConnection& c);
    // Puts c, whose request names its user's key, in the workers' queue
    // (first: before the user's newer requests), waiting or held past the
    // user's cap, and wakes a worker if one sleeps; false only when the
    // server stops (c is the caller's still).
    bool PushRequest(ServerConnection& c, bool first = false);
    // After a reply on the loop: the connection waits for its next request,
    // or, when bytes of one are here already, goes behind the others.
    ReadResult GoIdle(EventLoop& loop, ServerConnection& c);
    // Runs the handler of the request and starts its reply (a worker, or a
    // loop for a quick route); a failure outside the handler closes the
    // connection.
    void RunRequest(ServerConnection& c);
    void HandleRequest(ServerConnection& c);
    // Runs the route's handler into response (a 404 when there is none).
    void AnswerRequest(ServerConnection& c, xHttpResponse& response);
    // Sends response as far as the socket takes it; body_left: the request's
    // body was not read whole.
    void StartReply(ServerConnection& c, xHttpResponse& response, bool body_left);
    // Sends on as far as the socket takes the reply now.
    ReplyWriter::Result SendReply(ServerConnection& c);
    // The reply is out, or failed (sent_whole false): the request ends
    // (logged) and the connection goes idle or starts to close.
    void EndRequest(ServerConnection& c, bool sent_whole);

    // The workers (ssl_server.cpp).
    // The cap of one user's requests on this host (see kMaxRequestsPerUser).
    static size_t UserRequestCap();
    void WorkerLoop(Worker& worker);
    // Waits for the next request in turn; false when the workers end.
    bool TakeRequest(RequestQueue::Taken& taken);
    // The one way back to its loop for c, which the queue, a worker or the
    // park holds (see the file comment): armed in the loop's poll set, or
    // handed back through its list. The caller's last touch of c.
    void ReturnToLoop(ServerConnection& c);
    void CutWorkerSockets();

    // Parking (server_park.cpp).
    // A worker lets go of c, whose handler parked: c waits on the list of
    // parked requests, or is queued again at once when granted meanwhile.
    void ParkRequest(ServerConnection& c);
    // c's wait was granted: it goes to the queue again (or, once the server
    // stops, back to its loop to close). Runs under the ticket's lock, while
    // the park holds c.
    void ResumeRequest(ServerConnection& c);
    // The first loop: ends parked requests whose peer is gone or whose wait
    // passed park_wait_ms, and drops the entries of waits that ended.
    void SweepParked(int64_t now);
    // The stop's end: every wait still out is cancelled; the loops close
    // those connections with the rest.
    void CancelParked();

    std::atomic<int64_t> max_body_size_{kDefaultMaxHttpBodySize};
    ServerTimeouts timeouts_;  // set before Serve, read-only while serving
    int loop_count_ = 0;       // likewise
    std::atomic<int> bound_port_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connection_count_{0};
    std::atomic<size_t> max_connections_{kMaxParkedConnections};
    std::atomic<uint64_t> next_serial_{1};
    ConnectionTable table_;
    BodyBudget budget_{kDefaultBodyBudget};
    BodyBudget file_budget_{kDefaultFileBodyBudget};
    // A handler runs only while it holds one of these: the workers, and the
    // loops for quick routes.
    std::counting_semaphore<kMaxConnectionThreads> handler_slots_{kMaxConnectionThreads};

    // Guards serving_, stop_requested_ and the assignments of loops_ (which
    // Stop wakes); Stop waits on served_.
    std::mutex state_mutex_;
    std::condition_variable served_;
    bool serving_ = false;
    bool stop_requested_ = false;

    // Made by Serve before any loop or worker runs; ended after them.
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<LoopThread>> loop_threads_;

    // The requests waiting for a worker or held, per user (its own lock, a
    // leaf: taken under a ticket's lock by a resume, never before another).
    const size_t user_request_cap_ = UserRequestCap();
    RequestQueue queue_{user_request_cap_};

    // A parked request: its ticket (which tells whether it still waits), and
    // its connection and socket, touched only once a cancel through the
    // ticket has given the connection to the canceller.
    struct ParkedRequest {
        std::shared_ptr<ParkTicket> ticket;
        ServerConnection* connection = nullptr;
        SocketHandle handle = kInvalidSocket;
        int64_t since_ms = 0;
    };
    // Guards parked_. Taken before a ticket's lock, never after one.
    std::mutex park_mutex_;
    std::vector<ParkedRequest> parked_;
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
