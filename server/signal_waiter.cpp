/*
 * Collects termination signals on one thread with sigwait and passes them to the handler. Start
 * stores the handler and clears the flag before the thread exists; Stop sets the flag, wakes the
 * thread and joins it. The handler itself must not call Stop, since the thread would then join
 * itself.
 */
#include "server/signal_waiter.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "foundation/handoff_jitter.h"

namespace {

// Wakes the waiting thread for Stop. It is in the waited set too, so one sent
// from outside is taken and ignored rather than ending the process.
constexpr int kWakeSignal = SIGUSR1;

sigset_t waited_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeSignal);
    return set;
}

}  // namespace

SignalWaiter::~SignalWaiter() {
    Stop();
}

bool SignalWaiter::Start(Handler on_signal) {
    if (thread_.joinable()) {
        return false;
    }
    handler_ = std::move(on_signal);
    stopping_ = false;
    sigset_t set = waited_signals();
    sigset_t old_set;
    // Blocked before the thread is made, so that it inherits the mask sigwait relies on.
    if (pthread_sigmask(SIG_BLOCK, &set, &old_set) != 0) {
        return false;
    }
    try {
        thread_ = std::thread(&SignalWaiter::Wait, this);
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        return false;
    }
    return true;
}

void SignalWaiter::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    // Set before the wake signal: a thread woken earlier could still read false, wait again and
    // leave join hanging.
    stopping_ = true;
    QB_HANDOFF("signal waiter stop");
    pthread_kill(thread_.native_handle(), kWakeSignal);
    thread_.join();
}

void SignalWaiter::Wait() {
    const sigset_t set = waited_signals();
    while (!stopping_) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0 || stopping_) {
            continue;
        }
        if ((signal == SIGINT || signal == SIGTERM) && handler_) {
            QB_HANDOFF("signal taken");
            handler_(signal);
        }
    }
}
