#pragma once

#include <atomic>
#include <functional>
#include <thread>

// Takes SIGINT and SIGTERM off the process and hands them to a thread of its
// own, so that the work a signal asks for (stopping the server) runs as
// ordinary code, never inside a signal handler.
//
// Start blocks the signals in the calling thread; every thread created after
// that inherits the mask, so the signals stay pending until the waiting
// thread takes them. Start must therefore run before the process creates any
// other thread. The signals stay blocked after Stop: the process is ending.
class SignalWaiter {
  public:
    using Handler = std::function<void(int signal)>;

    SignalWaiter() = default;
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // Starts the waiting thread, which calls |on_signal| with each SIGINT or
    // SIGTERM, one after the other. False when the thread cannot be started
    // (the signals are then unblocked again).
    bool Start(Handler on_signal);
    // Ends the waiting thread once a handler call in progress has returned.
    void Stop();

  private:
    void Wait();

    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};
