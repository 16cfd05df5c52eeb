#pragma once

// EventLoop: one of the TLS server's event loops (see ssl_server.h). It owns
// its connections from their admission to their close: their sockets, TLS
// states, reply writers, deadlines and budget reservations are touched by
// its thread only. Other threads reach it through its inbox: the accepting
// loop hands it newcomers, workers and the dispatch post it the outcomes of
// requests (a reply, a refusal, a close), and the first loop tells it to
// drain.
//
// Which thread calls what:
//   - any thread: HandOver, Post, BeginDrain, and the counters (Held,
//     IsRunning, GetState, Busy);
//   - the server's thread before the loop runs: Open, MarkStarted, Abandon;
//   - the loop's own thread: everything else.
//
// A turn: wait for events (none while work is left from the last turn),
// take the inbox, go on with the connections that are ready, accept when
// the listener woke this loop, look at deadlines every kSweepMs. The ready
// connections are served by principal (a logged-in user, else an address),
// a slice of the loop's time each in turn (TurnQueue, by the time each
// took); every step taken for a connection counts in its principal's slice
// (reading, TLS, a handler run on the loop, gzip, writing a reply from
// memory or a file), and a step that reaches the slice's end stops there
// and goes on at the principal's next turn. The classes of work (TurnClass)
// share the loop's time by the same rule: logged-in work three quarters at
// most while anonymous work is ready, and newcomers three quarters of the
// anonymous time while connections refused for want of a session are
// ready; a principal or class that becomes ready goes next, within a slice;
// so a new user's handshake and login wait a few slices at most whatever
// others send. A turn ends after a slice's time, so new events are seen
// that often. A ready connection that waits longer than the queue's wait
// for its turn (a loop far behind) is answered 503 (see Sweep).
//
// States (GetState): starting, until its thread runs; running; stopping,
// from the stop (ServerCore::stopping) on: no newcomers, no new requests,
// those in progress finish; draining once the first loop asks it to (the
// grace is over, or nothing is left at work): the dispatch is closed to it
// and it ends every connection; ended. A loop whose thread cannot start is
// ended at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/newcomer.h"
#include "net/reply_writer.h"
#include "net/server_connection.h"
#include "net/server_core.h"
#include "net/socket_poller.h"
#include "net/turn_queue.h"

class EventLoop {
  public:
    enum class State { kStarting, kRunning, kStopping, kDraining, kEnded };

    EventLoop(int index, ServerCore& core);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    const int index;  // 0: the first loop, which runs on Serve's thread

    // Any thread.
    // A newcomer for this loop; Held counts it from now on.
    void HandOver(Newcomer arrival);
    // The outcome of one of this loop's requests.
    void Post(std::unique_ptr<ServerReply> reply);
    // The first loop, at the end of a stop's grace.
    void BeginDrain();
    // The current or next wait for events returns.
    void Wake();
    // Connections held, and handed over and not yet admitted.
    int Held() const { return held_.load(std::memory_order_relaxed); }
    // Its thread runs and it takes newcomers.
    bool IsRunning() const { return GetState() == State::kRunning; }
    State GetState() const { return state_.load(std::memory_order_acquire); }
    // During a stop: connections still at work (-1 until the loop counted).
    int64_t Busy() const { return busy_.load(std::memory_order_acquire); }

    // The server's thread, before the loop runs.
    // Makes the poll set, which watches the listener; false when that fails.
    bool Open();
    // Its thread started (the first loop's always runs).
    void MarkStarted() { state_.store(State::kRunning, std::memory_order_release); }
    // Its thread could not start: it takes no newcomer and counts as ended.
    void Abandon();

    // The loop's own thread.
    // Runs turns until the loop has ended.
    void Run();
    // The accepting role placed a newcomer on this loop.
    void Admit(Newcomer arrival);
    // Stops or starts watching the listener (a newcomer waits for a place).
    void WatchListener(bool watch);

    // The classes of a loop's ready work (its shares, event_loop.cpp):
    // logged-in users' connections take three quarters of the time at most
    // while anonymous ones are ready; among those, newcomers (handshakes,
    // first requests, logins) three quarters at most while connections
    // whose last request without a session was refused (4xx) are ready.
    enum TurnClass { kRefused = 0, kNewcomers = 1, kLoggedIn = 2 };

  private:
    // What reading on a connection came to.
    enum class ReadResult {
        kWaiting,   // armed (or waiting for budget): the loop is done with it
        kOut,       // the request went to the workers, or ran here
        kClosed,    // it was ended
        kYield,     // more to do later: the loop takes others first
        kContinue,  // its phase changed (a reply to send): go on
    };

    // Puts something in the inbox (put runs under its lock) and wakes the
    // loop unless a wake-up is on its way.
    template <typename Put>
    void Deliver(Put put);

    // The turn (event_loop.cpp).
    void Turn(std::vector<uint64_t>& events, int64_t& next_sweep);
    void TakeInbox();
    // Goes on with the connections ready this turn, logged-in first.
    void GoOn();
    void Schedule(ServerConnection& c);
    // The slice in progress has ended: a step stops and goes on later.
    bool SliceOver() const { return std::chrono::steady_clock::now() >= slice_end_; }
    // Makes a newcomer one of the loop's connections (its place's former
    // holder ended first).
    void Settle(Newcomer arrival);
    ServerConnection* Find(uint64_t serial);
    // Goes on with a connection as far as it can without waiting.
    void Advance(ServerConnection& c);
    void Arm(ServerConnection& c, bool write);
    // Watches only for a reset or an error (the connection is not read
    // meanwhile, and a peer that half-closed still gets its reply); false
    // when the handle is no longer watched.
    bool WatchReset(ServerConnection& c);
    // Watches only for the peer closing its side, a reset or an error;
    // false when the handle is no longer watched.
    bool WatchHangUp(ServerConnection& c);
    // The connection was reset while its request was out.
    void WasReset(ServerConnection& c);
    // The peer closed its side, or reset, while its body waited for room:
    // it left unless the rest of the body has arrived.
    void HungUpWaiting(ServerConnection& c);
    // When the connection's current phase has waited for the peer long
    // enough (see ServerConnection); INT64_MAX while its request is out.
    int64_t Deadline(const ServerConnection& c) const;
    void Sweep(int64_t now);
    // A body's or a reply's pace follows the squeeze on the room it holds.
    void RefreshSqueeze(ServerConnection& c, int64_t now);
    void Expire(ServerConnection& c, int64_t now);
    // When a ready connection has waited too long for its turn: a request
    // the queue's wait after it became ready, a handshake at its own
    // deadline.
    int64_t TurnDeadline(const ServerConnection& c) const;
    // Past its turn's deadline: a request is answered 503, a handshake
    // closed as a late one.
    void ExpireTurn(ServerConnection& c, int64_t now);
    // c gives up its place for newcomer.
    void Evict(ServerConnection& c, const Newcomer& newcomer);
    void Receive(std::unique_ptr<ServerReply> reply);
    // The stop (event_loop.cpp).
    void BeginStop();
    void Drain();
    void CloseAll();
    // Ends a connection: logs why, closes it (waiting for the peer's close
    // when there is one to wait for) or frees it.
    void CloseConnection(ServerConnection& c, const char* reason);
    void StartClose(ServerConnection& c);
    // Cancels c's request, if it is out: its holder drops it (the queue and
    // the park at once).
    RequestDispatch::Found CancelOut(ServerConnection& c);
    void Discard(ServerConnection& c);
    void LogConnectionEnd(ServerConnection& c);

    // Reading (loop_reading.cpp).
    ReadResult ReadRequest(ServerConnection& c);
    ReadResult ContinueHandshake(ServerConnection& c);
    ReadResult ReadHead(ServerConnection& c);
    void StartHeadClock(ServerConnection& c);
    void ExpireHead(ServerConnection& c, int64_t now);
    ReadResult StartRequest(ServerConnection& c, int64_t head_end);
    ReadResult RouteRequest(ServerConnection& c, xHttpRequest parsed, const RequestFraming& framing,
                            int64_t head_end, int64_t received);
    // The body of the request routed is read from here.
    ReadResult StartBody(ServerConnection& c, bool json);
    // The request value of a routed head, its room keyed to its principal.
    RequestPtr MakeRequest(const ServerConnection& c, xHttpRequest parsed, RequestHandler handler,
                           int flags, std::string key);
    // The user whose live session the head names; -1 none.
    int64_t SessionUser(const xHttpRequest& parsed);
    ReadResult ReadBody(ServerConnection& c);
    std::optional<ReadResult> DecodeHeldBody(ServerConnection& c, size_t& decoded);
    // A feed of the body ended with status (but for more to come).
    ReadResult EndOfFeed(ServerConnection& c, HttpBodyDecoder::Status status);
    int64_t BodyDeadline(const IncomingRequest& r) const;
    // Bytes a second the body must keep up over each pace window.
    int64_t RequiredRate(const IncomingRequest& r) const;
    bool KeepsPace(IncomingRequest& r, int64_t now) const;

    // A body's room (loop_body_room.cpp).
    // Its pace follows the squeeze on its room (body_budget.h).
    void RefreshSqueeze(IncomingRequest& r, int64_t now);
    // Room for bytes more of a plain body before they are fed: false while
    // it waits for it, holding what it has.
    bool RoomFor(ServerConnection& c, size_t bytes);
    // room holds total bytes in budget, or waits in line for them.
    bool HoldRoom(ServerConnection& c, BodyReservation& room, BodyBudget& budget, int64_t total);
    // The body waited for room and got it: its time starts anew.
    void RoomGranted(ServerConnection& c);
    // The body goes on waiting for room unread, or gives way (503).
    ReadResult WaitForRoom(ServerConnection& c);
    // A body read whole waits for memory for itself and its route's work on
    // it (in a scratch file, holding its room on disk only), then goes to
    // its handler.
    ReadResult AdmitWholeBody(ServerConnection& c);
    // What a body of body_bytes and its route's work on it hold in memory
    // (json_checker.h), and whether that could ever have its room.
    static int64_t BodyWork(const IncomingRequest& r, int64_t body_bytes);
    bool WorkCouldFit(const IncomingRequest& r, int64_t body_bytes) const;
    // 413 for a body whose work could never fit, naming the limit.
    ReadResult RefuseTooLarge(ServerConnection& c, int64_t work);
    // Where decoded body bytes go: the route's file, the buffer in memory,
    // or a scratch file beyond it; false when they cannot be kept (the
    // file failed, or no_room: the temporary folder's room could not grow).
    bool KeepBodyBytes(IncomingRequest& r, const char* data, size_t size);
    bool StoreBodyBytes(IncomingRequest& r, const char* data, size_t size);
    // Make or write the body's scratch file, or write its route's file:
    // false with disk_error set when that fails.
    bool OpenSpill(IncomingRequest& r);
    bool WriteSpill(IncomingRequest& r, const char* data, size_t size);
    bool WriteFile(IncomingRequest& r, const char* data, size_t size);
    // The body holds room for total bytes in the temporary folder, at once
    // or not at all (no_room set).
    bool DiskRoomFor(IncomingRequest& r, int64_t total);
    void StartBodyClock(IncomingRequest& r, int64_t now) const;
    ReadResult CutSlowBody(ServerConnection& c);
    // The body's file could not be made or written (errno error): 503 when
    // the disk is full, else 500.
    ReadResult RefuseDiskFault(ServerConnection& c, int error);
    ReadResult FinishBody(ServerConnection& c);
    void ExpireBody(ServerConnection& c, int64_t now);
    int ReadInput(ServerConnection& c);
    ReadResult FailedRead(ServerConnection& c);

    // Requests and replies (loop_replies.cpp).
    // The loop's own answer (431, 413, 411, 400, 501, 408, 503), with text
    // as a plain body if given: the connection ends after it.
    ReadResult Refuse(ServerConnection& c, int status, std::string text = std::string());
    // The request is whole: a quick or loop-first route runs here, in its
    // principal's slice, else the request goes to the workers.
    ReadResult Dispatch(ServerConnection& c);
    // Runs |r| here (its route may run on a loop): answered, parked, or
    // passed on to the workers.
    ReadResult RunHere(ServerConnection& c, RequestPtr r);
    ReadResult SendOut(ServerConnection& c, RequestPtr r);
    // The request is held elsewhere from now on: the connection keeps its
    // number and token, and watches for a reset only.
    void MarkOut(ServerConnection& c, const ServerRequest& r);
    // Sends on (phase kSending).
    void Send(ServerConnection& c);
    // Bytes of the reply the peer has taken.
    int64_t ReplyTaken(ServerConnection& c) const;
    void ExpireReply(ServerConnection& c, int64_t now);
    // Starts sending an answer made here or posted by a worker.
    void StartReply(ServerConnection& c, ServerReply& reply);
    // The reply is out, or failed: the request ends (logged) and the
    // connection goes idle or starts to close.
    void EndRequest(ServerConnection& c, bool sent_whole);
    // After a reply: the connection waits for its next request, or, when
    // bytes of one are here already, goes behind the others.
    ReadResult GoIdle(ServerConnection& c);

    ServerCore& core_;
    SocketPoller poller_;

    // Guards the inbox.
    std::mutex inbox_mutex_;
    std::vector<Newcomer> arrivals_;
    std::vector<std::unique_ptr<ServerReply>> replies_;
    bool woken_ = false;  // a wake-up is on its way for what the inbox holds

    std::atomic<int> held_{0};
    std::atomic<State> state_{State::kStarting};  // set by the loop's thread but for
                                                  // MarkStarted and Abandon
    std::atomic<bool> drain_asked_{false};        // by the first loop
    std::atomic<int64_t> busy_{-1};

    // The loop's thread only.
    std::list<std::unique_ptr<ServerConnection>> connections_;
    std::unordered_map<uint64_t, ServerConnection*> by_serial_;
    // Connections to go on with without an event (each has scheduled set),
    // by principal, in the classes of TurnClass, taking turns by the time
    // each took.
    TurnQueue<uint64_t> ready_;
    // The end of the slice in progress: steps stop there (a past time
    // outside a slice: one step, then they go on at their next turn).
    std::chrono::steady_clock::time_point slice_end_{};
    // When the current turn's events came: a connection's wait for its
    // turn counts from the turn that scheduled it.
    int64_t turn_ms_ = 0;
    bool listener_ready_ = false;
    bool watching_listener_ = false;
};
