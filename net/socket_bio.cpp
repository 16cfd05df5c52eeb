#include "net/socket_bio.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

SocketWaitState* bio_state(BIO* bio) {
    return static_cast<SocketWaitState*>(BIO_get_data(bio));
}

SocketHandle bio_handle(BIO* bio) {
    return bio_state(bio)->handle;
}

bool set_receive_timeout(SocketHandle handle, int ms) {
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    return setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Puts the receive time-out the state asks for in force; false when the
// deadline has passed already.
bool apply_wait(SocketWaitState& state) {
    int wanted = state.wait_ms > 0 ? state.wait_ms : 0;
    if (state.deadline_ms > 0) {
        const int64_t left = state.deadline_ms - steady_now_ms();
        if (left <= 0) {
            return false;
        }
        if (wanted == 0 || left < wanted) {
            wanted = static_cast<int>(left);
        }
    }
    if (wanted != state.applied_ms && set_receive_timeout(state.handle, wanted)) {
        state.applied_ms = wanted;
    }
    return true;
}

// Milliseconds a read may still wait under the rule; 0 when the deadline has
// passed, -1 for no bound.
int read_wait_left(const SocketWaitState& state) {
    int wanted = state.wait_ms > 0 ? state.wait_ms : -1;
    if (state.deadline_ms > 0) {
        const int64_t left = state.deadline_ms - steady_now_ms();
        if (left <= 0) {
            return 0;
        }
        if (wanted < 0 || left < wanted) {
            wanted = static_cast<int>(left);
        }
    }
    return wanted;
}

// Waits until handle is readable (or writable) within ms (-1: no bound);
// false when the time ran out.
bool wait_ready(SocketHandle handle, bool write, int ms) {
    pollfd entry{handle, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int rc = poll(&entry, 1, ms);
        if (rc < 0 && errno == EINTR) {
            continue;  // a signal: the wait is cut short, which is allowed
        }
        return rc != 0;  // an error or hang-up shows on the next call
    }
}

bool should_retry(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

// One send, retried when a signal cuts it short: the bytes sent or -1.
ssize_t send_some(SocketHandle handle, const char* data, size_t length) {
    for (;;) {
        const ssize_t n = send(handle, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Takes a write of the TLS layer into the gathered bytes (see socket_bio.h);
// the count taken, or -1 with the retry flag (no room now) or without it
// (the connection failed).
int gather_write(BIO* bio, SocketWaitState& state, const char* data, int length) {
    const size_t size = static_cast<size_t>(length);
    if (pending_gathered_output(state) > 0 &&
        pending_gathered_output(state) + size > kGatherLimit) {
        const int flushed = flush_gathered_output(state);
        if (flushed < 0) {
            return -1;
        }
        if (flushed == 0) {
            // The library hands the same record over again later.
            BIO_set_retry_write(bio);
            errno = EAGAIN;
            return -1;
        }
    }
    if (pending_gathered_output(state) == 0 && size >= kGatherLimit) {
        // A full record goes out at once, uncopied; what the socket does not
        // take now is gathered.
        const ssize_t n = send_some(state.handle, data, size);
        if (n < 0 && !would_block(errno)) {
            return -1;
        }
        const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent < size) {
            state.output.assign(data + sent, size - sent);
            state.output_sent = 0;
        }
        return length;
    }
    // Sent bytes go first, and the string doubles as it grows, but never
    // past the limit: what is gathered holds kGatherLimit at most.
    state.output.erase(0, state.output_sent);
    state.output_sent = 0;
    const size_t needed = state.output.size() + size;
    if (needed > state.output.capacity()) {
        state.output.reserve(std::max(needed, std::min(2 * state.output.capacity(), kGatherLimit)));
    }
    state.output.append(data, size);
    return length;
}

int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketWaitState& state = *bio_state(bio);
    state.send_timed_out = false;
    if (state.gather_writes) {
        return gather_write(bio, state, data, length);
    }
    ssize_t n;
    for (;;) {
        n = send_some(state.handle, data, static_cast<size_t>(length));
        if (n < 0 && would_block(errno) && state.non_blocking && !state.no_wait &&
            wait_ready(state.handle, true, state.send_wait_ms > 0 ? state.send_wait_ms : -1)) {
            continue;
        }
        break;
    }
    if (n < 0 && should_retry(errno)) {
        // A blocking send that returns this ran out of its send time-out.
        state.send_timed_out = would_block(errno);
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketWaitState& state = *bio_state(bio);
    state.timed_out = false;
    if (!state.non_blocking && !apply_wait(state)) {
        state.timed_out = true;
        errno = EAGAIN;
        BIO_set_retry_read(bio);
        return -1;
    }
    ssize_t n;
    for (;;) {
        n = recv(state.handle, data, static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && would_block(errno) && pending_gathered_output(state) > 0) {
            // No data: the connection is about to wait, so what is gathered
            // goes out first (the peer may be waiting for it).
            const int flushed = flush_gathered_output(state);
            if (flushed < 0) {
                return -1;
            }
            if (flushed == 0 && !state.no_wait) {
                // The peer takes nothing within the send wait: the read gives
                // up as one that ran out of time does.
                state.timed_out = true;
                errno = EAGAIN;
                BIO_set_retry_read(bio);
                return -1;
            }
            errno = EAGAIN;
        }
        if (n < 0 && would_block(errno) && state.non_blocking && !state.no_wait) {
            const int left = read_wait_left(state);
            if (left != 0 && wait_ready(state.handle, false, left)) {
                continue;
            }
        }
        break;
    }
    if (n == 0) {
        // Lets the TLS layer tell a closed connection from a failed read.
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else if (n < 0 && should_retry(errno)) {
        state.timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) {
    int length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return bio_write(bio, text, length);
}

long bio_ctrl(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
        case BIO_C_GET_FD:
            if (pointer != nullptr) {
                *static_cast<int*>(pointer) = bio_handle(bio);
            }
            return bio_handle(bio);
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, static_cast<int>(number));
            return 1;
        case BIO_CTRL_FLUSH:
            // Gathered bytes go out when the connection would wait, not
            // when the TLS layer ends a message (see socket_bio.h).
        case BIO_CTRL_DUP:
            return 1;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(pending_gathered_output(*bio_state(bio)));
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bio_destroy(BIO*) {
    return 1;
}  // the handle belongs to the xSocket

BIO_METHOD* socket_bio_method() {
    // Made once, on first use; OpenSSL never frees a method it did not make,
    // so this lives until the process ends.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qb socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

int flush_gathered_output(SocketWaitState& state) {
    state.send_timed_out = false;
    while (pending_gathered_output(state) > 0) {
        const ssize_t n = send_some(state.handle, state.output.data() + state.output_sent,
                                    pending_gathered_output(state));
        if (n > 0) {
            state.output_sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && would_block(errno)) {
            if (state.non_blocking && !state.no_wait &&
                wait_ready(state.handle, true, state.send_wait_ms > 0 ? state.send_wait_ms : -1)) {
                continue;
            }
            state.send_timed_out = true;
            return 0;
        }
        if (n == 0) {
            errno = EIO;  // no progress and no reason: not to be retried
        }
        return -1;
    }
    std::string().swap(state.output);  // an idle connection holds no buffer
    state.output_sent = 0;
    return 1;
}

BIO* new_socket_bio(SocketWaitState* state) {
    BIO_METHOD* method = socket_bio_method();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    return bio;
}
