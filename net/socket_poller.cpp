/*
 * Wraps an epoll set and an eventfd so that an event loop learns by tag which sockets are ready.
 * Open comes first, since the other calls use the two descriptors it makes. A connection goes in
 * through Add with nothing requested, and one of the Arm calls then chooses what it reports next;
 * after each report it has to be armed again. Wait turns epoll's events into tags and keeps the
 * wake-up's own event to itself.
 */
#include "net/socket_poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Events one Wait takes at most; more are reported by the next.
constexpr int kMaxEvents = 64;
// The wake-up handle's tag: no serial reaches it.
constexpr uint64_t kWakeTag = UINT64_MAX;

// EPOLL_CTL_MOD replaces the whole registration, so mask and tag are both passed each time. It
// also re-enables a one-shot entry that has already reported, and fails for a handle not in the
// set.
bool modify(int epoll, SocketHandle handle, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_MOD, handle, &event) == 0;
}

}  // namespace

SocketPoller::~SocketPoller() {
    if (wake_ >= 0) {
        close(wake_);
    }
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

bool SocketPoller::Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        return false;
    }
    epoll_event event{};
    // Neither one-shot nor edge-triggered: the wake-up keeps reporting until Wait reads the
    // counter.
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0;
}

bool SocketPoller::AddShared(SocketHandle handle) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = kListenerTag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &event) == 0;
}

bool SocketPoller::Add(SocketHandle handle, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = tag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &event) == 0;
}

bool SocketPoller::Arm(SocketHandle handle, uint64_t tag, bool write) {
    return modify(epoll_, handle, tag,
                  EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (write ? EPOLLOUT : 0u));
}

bool SocketPoller::ArmWrite(SocketHandle handle, uint64_t tag) {
    // EPOLLHUP and EPOLLERR are reported whatever the mask.
    return modify(epoll_, handle, tag, EPOLLOUT | EPOLLONESHOT);
}

bool SocketPoller::ArmHangUp(SocketHandle handle, uint64_t tag) {
    return modify(epoll_, handle, tag, EPOLLRDHUP | EPOLLONESHOT);
}

bool SocketPoller::ArmReset(SocketHandle handle, uint64_t tag) {
    // EPOLLHUP and EPOLLERR are reported whatever the mask; a half-close
    // alone reports neither.
    return modify(epoll_, handle, tag, EPOLLONESHOT);
}

void SocketPoller::Remove(SocketHandle handle) {
    epoll_event event{};
    epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, &event);
}

bool SocketPoller::Wait(int ms, std::vector<uint64_t>& tags) {
    tags.clear();
    epoll_event ready[kMaxEvents];
    int n = epoll_wait(epoll_, ready, kMaxEvents, ms);
    if (n < 0) {
        // A signal counts as a wait that ended early with no tags, not as a failure.
        return errno == EINTR;
    }
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.u64 == kWakeTag) {
            uint64_t count = 0;
            // Reading resets the counter to 0, so three Wakes before this point give a count of 3
            // and cost one early return.
            ssize_t ignored = read(wake_, &count, sizeof count);
            (void)ignored;
            continue;
        }
        tags.push_back(ready[i].data.u64);
    }
    return true;
}

void SocketPoller::Wake() {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
}
