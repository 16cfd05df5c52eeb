#include "net/socket_poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Events one Wait takes at most; more are reported by the next.
constexpr int kMaxEvents = 64;

uint32_t connection_events(bool write) {
    return EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (write ? EPOLLOUT : 0u);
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
    event.events = EPOLLIN;
    event.data.ptr = this;  // the wake-up handle's tag
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0;
}

bool SocketPoller::AddShared(SocketHandle handle, void* tag) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = tag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &event) == 0;
}

bool SocketPoller::Add(SocketHandle handle, void* tag) {
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.ptr = tag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &event) == 0;
}

bool SocketPoller::Arm(SocketHandle handle, void* tag, bool write) {
    epoll_event event{};
    event.events = connection_events(write);
    event.data.ptr = tag;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, handle, &event) == 0;
}

void SocketPoller::Remove(SocketHandle handle) {
    epoll_event event{};
    epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, &event);
}

bool SocketPoller::Wait(int ms, std::vector<void*>& tags) {
    tags.clear();
    epoll_event ready[kMaxEvents];
    int n = epoll_wait(epoll_, ready, kMaxEvents, ms);
    if (n < 0) {
        return errno == EINTR;
    }
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.ptr == this) {
            uint64_t count = 0;
            ssize_t ignored = read(wake_, &count, sizeof count);
            (void)ignored;
            continue;
        }
        tags.push_back(ready[i].data.ptr);
    }
    return true;
}

void SocketPoller::Wake() {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
}
