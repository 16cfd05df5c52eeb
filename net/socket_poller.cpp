#include "net/socket_poller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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
    event.data.fd = wake_;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0;
}

bool SocketPoller::Watch(SocketHandle handle) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = handle;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &event) == 0;
}

void SocketPoller::Forget(SocketHandle handle) {
    epoll_event event{};
    epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, &event);
}

bool SocketPoller::Wait(int ms, std::vector<SocketHandle>& ready) {
    ready.clear();
    epoll_event events[64];
    int n = epoll_wait(epoll_, events, 64, ms);
    if (n < 0) {
        return errno == EINTR;
    }
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_) {
            uint64_t count = 0;
            ssize_t ignored = read(wake_, &count, sizeof count);
            (void)ignored;
            continue;
        }
        ready.push_back(events[i].data.fd);
    }
    return true;
}

void SocketPoller::Wake() {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
}
