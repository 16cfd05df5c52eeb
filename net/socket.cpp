/*
 * Wraps the platform's IPv4 TCP calls: a socket is created and bound, then either listens and
 * accepts or connects, and bytes move through recv and send. Poll is the shared wait beneath the
 * readiness checks, the timed reads and writes and the end of a timed connect, so they treat
 * signals and deadlines alike. The state between calls is handle_, where kInvalidSocket means that
 * no socket is held. errno is translated to a Windows Sockets code where a caller or a log text
 * wants one. The free functions at the end look up names and addresses and work on bare handles.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/debug_log.h"

namespace {

// First IPv4 address of a dotted text or a name.
bool resolve_ipv4(const char* host, in_addr& out) {
    // AF_INET keeps IPv6 results out, which makes the sockaddr_in cast below valid. SOCK_STREAM
    // keeps the lookup from listing an address once for each socket type. A name, unlike a dotted
    // address, may block here while it is looked up.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    // Copied by value before the list is freed, since ai_addr points into that list.
    out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

std::string dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// One end of |handle|'s connection as |name| (getpeername or getsockname)
// tells it; false unless that works and the end is IPv4.
bool ipv4_name(int (*name)(int, sockaddr*, socklen_t*), SocketHandle handle, sockaddr_in& end) {
    // In and out: the call reads the room available from it and writes back the length of the
    // address.
    socklen_t size = sizeof end;
    return name(handle, reinterpret_cast<sockaddr*>(&end), &size) == 0 && end.sin_family == AF_INET;
}

void set_no_delay(SocketHandle handle) {
    // Replies go out as one write per TLS record; Nagle would hold the
    // second record of a reply back until the peer's delayed ACK.
    int one = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The steady clock does not jump when the system time is set, so a deadline made from it stays
// true.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

xSocket::~xSocket() {
    Close();
}

bool xSocket::Create(const char* address, int port) {
    if (IsValid()) {
        debug_log(2, "Failed to create socket\n");
        return false;
    }
    // The handle stays in a local until bind has succeeded. Each failure below therefore closes it
    // by hand and leaves the object without a socket, ready for another Create.
    SocketHandle handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        debug_log(2, "Failed to create socket\n");
        return false;
    }
    int one = 1;
    setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The mask wraps larger numbers: 65979 is 65536 + 443 and binds port 443.
    local.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && *address != '\0' && !resolve_ipv4(address, local.sin_addr)) {
        ::close(handle);
        return false;
    }
    if (bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        debug_log(2, "error binding socket\n");
        ::close(handle);
        return false;
    }
    handle_ = handle;
    return true;
}

bool xSocket::Listen(int backlog) {
    return IsValid() && listen(handle_, backlog) == 0;
}

SocketHandle xSocket::Accept(int tries) {
    if (!IsValid()) {
        return kInvalidSocket;
    }
    SocketHandle accepted = kInvalidSocket;
    // With no tries given, the wait is left to accept4 itself, so its length depends on the
    // listener's mode and receive time-out; only a signal restarts it.
    if (tries < 1) {
        do {
            accepted = accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
        } while (accepted < 0 && errno == EINTR);
    } else {
        // Non-blocking mode lets accept4 return at once when nobody is waiting. It is a change to
        // the listener itself, undone after the loop, so a listener that was non-blocking before
        // comes out blocking.
        SetBlocking(false);
        for (int i = 0; i < tries; ++i) {
            accepted = accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                break;
            }
            // No connection yet, or a signal, uses up one try; any other error ends the loop
            // early.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;
            }
            // The pause also follows the last failed try, so tries = 3 takes about 300 ms to give
            // up.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        SetBlocking(true);
    }
    if (accepted >= 0) {
        set_no_delay(accepted);
    }
    return accepted < 0 ? kInvalidSocket : accepted;
}

SocketHandle xSocket::AcceptWaiting(std::string& address, int& port, bool& would_block,
                                    bool non_blocking) {
    would_block = false;
    if (!IsValid()) {
        return kInvalidSocket;
    }
    // Stays zeroed unless accept4 fills it in. The caller's address and port are written only
    // after a successful accept.
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    SocketHandle accepted;
    do {
        // SOCK_NONBLOCK sets the mode of the new handle in the same call. On Linux an accepted
        // socket does not inherit the listener's O_NONBLOCK, so it has to be asked for.
        accepted = accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0));
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        // errno is read straight after the failed accept4, before another call can change it. It
        // separates "try again later" from a real failure.
        would_block = errno == EAGAIN || errno == EWOULDBLOCK;
        return kInvalidSocket;
    }
    if (peer.sin_family == AF_INET) {
        address = dotted(peer.sin_addr);
        port = ntohs(peer.sin_port);
    } else {
        address.clear();
        port = -1;
    }
    return accepted;
}

bool xSocket::Connect(const char* host, int port, int seconds) {
    if (!IsValid() || host == nullptr || port < 1) {
        return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    if (!resolve_ipv4(host, remote.sin_addr)) {
        debug_log(2, "gethostbyname error\n");
        return false;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&remote);
    if (seconds <= 0) {
        // Once a signal has interrupted connect, the outcome is learned by waiting for writability
        // and then reading the pending error. Poll alone is not enough, because it also reports 1
        // for a connection that failed.
        if (connect(handle_, address, sizeof remote) != 0) {
            // An interrupted blocking connect goes on in the background.
            if (errno != EINTR || Poll(true, -1) != 1 || GetSocketError() != 0) {
                debug_log(3, "socket connection error\n");
                return false;
            }
        }
        set_no_delay(handle_);
        return true;
    }
    // The time limit works by starting the connect without blocking and then waiting in Poll, as
    // connect takes no limit of its own.
    if (!SetBlocking(false)) {
        return false;
    }
    if (connect(handle_, address, sizeof remote) != 0) {
        // EINPROGRESS is the normal answer here and EINTR leaves the attempt running too. Any
        // other error is final: the handle is kept and made blocking again.
        if (errno != EINPROGRESS && errno != EINTR) {
            SetBlocking(true);
            return false;
        }
        // With seconds = 5 the wait is 5000 ms. On a time-out the attempt would still be running
        // in the system, so the socket is closed rather than handed back half connected.
        if (Poll(true, seconds * 1000) != 1 || GetSocketError() != 0) {
            Close();
            return false;
        }
    }
    SetBlocking(true);
    set_no_delay(handle_);
    return true;
}

void xSocket::Attach(SocketHandle handle) {
    // Attaching the handle already held must not close it, or the object would keep a dead number.
    if (handle_ != handle) {
        Close();
    }
    handle_ = handle;
}

SocketHandle xSocket::Detach() {
    // Clearing the member is what passes ownership on: the destructor then finds nothing to close,
    // and the caller has to close the handle.
    SocketHandle handle = handle_;
    handle_ = kInvalidSocket;
    return handle;
}

void xSocket::Close() {
    if (IsValid()) {
        ::close(handle_);
        // Reset at once, so that a second Close or the destructor does nothing. The system may
        // reuse the number soon, and closing it again would hit an unrelated descriptor.
        handle_ = kInvalidSocket;
    }
}

void xSocket::ShutdownAndClose() {
    if (IsValid()) {
        // shutdown acts on the connection, close only on this handle. Without it, a duplicate held
        // elsewhere would keep the connection open.
        shutdown(handle_, SHUT_RDWR);
        Close();
    }
}

void xSocket::ShutdownSend() {
    if (IsValid()) {
        shutdown(handle_, SHUT_WR);
    }
}

int xSocket::Drain() {
    if (!IsValid()) {
        return 0;
    }
    char buffer[256];
    ssize_t n;
    do {
        // On a blocking socket this waits as long as the peer stays open, unless a receive
        // time-out ends it with -1. A result of 0 is the peer's orderly close, and also what an
        // invalid socket gives.
        n = recv(handle_, buffer, sizeof buffer, 0);
    } while (n > 0 || (n < 0 && errno == EINTR));
    return static_cast<int>(n);
}

int xSocket::Poll(bool for_write, int ms) {
    if (!IsValid()) {
        return -1;
    }
    pollfd entry{};
    entry.fd = handle_;
    entry.events = for_write ? POLLOUT : POLLIN;
    // The deadline is fixed once, so signals cannot stretch the wait: with ms = 500 and a signal
    // after 200 ms, the next poll gets about 300. For a negative ms it is not used.
    const int64_t deadline = ms < 0 ? 0 : now_ms() + ms;
    for (;;) {
        // Clamped at 0 because poll takes a negative value as no limit; a deadline already past
        // thus means one last look without waiting.
        int wait = ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        int rc = poll(&entry, 1, wait);
        if (rc > 0) {
            // As with select: an error or hang-up counts as ready, so the
            // following call reports it.
            return 1;
        }
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool xSocket::WaitReadable(int ms) {
    if (!IsValid()) {
        debug_log(4, "Error waiting for socket readable state, invalid socket\n");
        return false;
    }
    // Poll is silent, so the logging is done here. IsReadable comes through with ms = 0, so a Read
    // with nothing waiting logs a time-out of 0 msec.
    int rc = Poll(false, ms);
    if (rc < 0) {
        debug_log(3, "Error waiting for socket %d readable state (Win: %d)\n", handle_,
                  wsa_code_from_errno(errno));
    } else if (rc == 0) {
        debug_log(4, "Error waiting for socket %d readable state, timeout (waited: %d msec)\n",
                  handle_, ms);
    }
    return rc == 1;
}

bool xSocket::WaitWritable(int ms) {
    return Poll(true, ms) == 1;
}

int xSocket::Read(char* buffer, int length) {
    // The check with no wait keeps recv from blocking on a quiet connection. A hang-up or error
    // counts as readable, so it reaches recv and shows as 0 or -1 there.
    if (!IsReadable()) {
        return -1;
    }
    ssize_t n;
    do {
        // A negative length becomes 0 instead of a huge size_t. With length 0 a result of 0 says
        // nothing about the peer.
        n = recv(handle_, buffer, static_cast<size_t>(length < 0 ? 0 : length), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int xSocket::ReadWithTimeout(char* buffer, int length, int ms) {
    // After the timed wait, Read checks readiness again with no wait and then does a single recv,
    // so fewer than length bytes may come back.
    if (!WaitReadable(ms)) {
        return -1;
    }
    return Read(buffer, length);
}

int xSocket::Write(const char* buffer, int length) {
    // Only the start is checked. On a blocking socket a later send may still wait for room, for as
    // long as the send time-out allows.
    if (!IsWritable()) {
        return -1;
    }
    int sum = 0;
    // send may take just part of the data, so the loop goes on from sum. A full queue on a
    // non-blocking socket, a time-out or a broken connection ends it, and the caller sees a count
    // below length; it must resend from there, not from the start.
    while (sum < length) {
        ssize_t n = send(handle_, buffer + sum, static_cast<size_t>(length - sum), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sum += static_cast<int>(n);
    }
    return sum;
}

int xSocket::WriteWithTimeout(const char* buffer, int length, int ms) {
    if (!WaitWritable(ms)) {
        return -1;
    }
    return Write(buffer, length);
}

bool xSocket::SetBlocking(bool blocking) {
    if (!IsValid()) {
        return false;
    }
    // The flags are read first and only O_NONBLOCK is changed, so other status flags on the handle
    // survive.
    int flags = fcntl(handle_, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(handle_, F_SETFL, flags) == 0;
}

bool xSocket::SetIoTimeout(int ms) {
    if (!IsValid()) {
        return false;
    }
    timeval limit{};
    // A zero timeval means no limit to the system, which is how ms <= 0 lifts a bound set earlier.
    // 2500 ms becomes 2 s and 500000 µs.
    if (ms > 0) {
        limit.tv_sec = ms / 1000;
        limit.tv_usec = (ms % 1000) * 1000;
    }
    return setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool xSocket::SetTimeouts(int receive_ms, int send_ms) {
    if (!IsValid()) {
        return false;
    }
    timeval receive{};
    // Split into seconds and microseconds as in SetIoTimeout; 0 for either direction leaves that
    // direction unbounded.
    receive.tv_sec = receive_ms / 1000;
    receive.tv_usec = (receive_ms % 1000) * 1000;
    timeval send{};
    send.tv_sec = send_ms / 1000;
    send.tv_usec = (send_ms % 1000) * 1000;
    return setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) == 0 &&
           setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) == 0;
}

bool xSocket::SetNoDelay() {
    if (!IsValid()) {
        return false;
    }
    set_no_delay(handle_);
    return true;
}

// Uses TCP_DEFER_ACCEPT, a Linux option that holds a connection back in the kernel, so a client
// that connects and stays silent does not wake the accepting side at once.
bool xSocket::SetDeferAccept(int seconds) {
    return IsValid() &&
           setsockopt(handle_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

int64_t xSocket::ArrivedBytes() const {
    int count = 0;
    // FIONREAD only counts: the bytes stay in the receive queue for the next Read.
    if (!IsValid() || ioctl(handle_, FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

int64_t xSocket::QueuedBytes() const {
    int count = 0;
    if (!IsValid() || ioctl(handle_, SIOCOUTQ, &count) != 0) {
        return -1;
    }
    return count;
}

bool xSocket::DiscardArrived() {
    if (!IsValid()) {
        return true;
    }
    char buffer[4096];
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so even a blocking handle does not wait and its
        // mode stays unchanged.
        ssize_t n = recv(handle_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reached on end of stream (n = 0) or an error. Only "nothing here yet" means that the
        // peer may still send; a reset, like an orderly close, gives true.
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

std::string xSocket::GetPeerAddress() const {
    sockaddr_in peer{};
    // Asked of the system on each call, not stored: once the connection is gone getpeername fails
    // and the result is empty.
    return IsValid() && ipv4_name(getpeername, handle_, peer) ? dotted(peer.sin_addr)
                                                              : std::string();
}

int xSocket::GetPeerPort() const {
    sockaddr_in peer{};
    return IsValid() && ipv4_name(getpeername, handle_, peer) ? ntohs(peer.sin_port) : -1;
}

std::string xSocket::GetLocalAddress() const {
    sockaddr_in local{};
    return IsValid() && ipv4_name(getsockname, handle_, local) ? dotted(local.sin_addr)
                                                               : std::string();
}

int xSocket::GetLocalPort() const {
    sockaddr_in local{};
    return IsValid() && ipv4_name(getsockname, handle_, local) ? ntohs(local.sin_port) : -1;
}

int xSocket::GetSocketError() const {
    // Reading SO_ERROR also clears it, so a second call may return 0 for the same failure. Connect
    // relies on this value to tell a finished connect from a failed one.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return wsa_code_from_errno(errno);
    }
    return error == 0 ? 0 : wsa_code_from_errno(error);
}

std::string xSocket::GetErrorText(int code) {
    return wsa_error_text(code);
}

int wsa_code_from_errno(int error) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return kWsaInterrupted;
        case EACCES:
        case EPERM:
            return kWsaAccessDenied;
        case EFAULT:
            return kWsaBadAddress;
        case EINVAL:
            return kWsaInvalidArgument;
        // EWOULDBLOCK has the same value as EAGAIN on Linux; a case label of its own would not
        // compile.
        case EAGAIN:
            return kWsaWouldBlock;
        case EINPROGRESS:
            return kWsaInProgress;
        case EALREADY:
            return kWsaAlready;
        case EBADF:
        case ENOTSOCK:
            return kWsaNotSocket;
        case EAFNOSUPPORT:
            return kWsaAddressFamily;
        case EADDRINUSE:
            return kWsaAddressInUse;
        case EADDRNOTAVAIL:
            return kWsaAddressNotAvailable;
        case ENETDOWN:
            return kWsaNetworkDown;
        case ENETUNREACH:
            return kWsaNetworkUnreachable;
        case ECONNABORTED:
            return kWsaConnectionAborted;
        case ECONNRESET:
            return kWsaConnectionReset;
        case ENOBUFS:
        case ENOMEM:
            return kWsaNoBufferSpace;
        case EISCONN:
            return kWsaIsConnected;
        case ENOTCONN:
            return kWsaNotConnected;
        case EPIPE:
            return kWsaShutdown;
        case ETIMEDOUT:
            return kWsaTimedOut;
        case ECONNREFUSED:
            return kWsaConnectionRefused;
        case EHOSTUNREACH:
            return kWsaHostUnreachable;
        default:
            // An errno without a counterpart passes through unchanged, so its number is not lost:
            // EMFILE, 24 on Linux, reads "Error #24" in wsa_error_text.
            return error;
    }
}

std::string wsa_error_text(int code) {
    switch (code) {
        case kWsaInterrupted:
            return "The (blocking) call was canceled through WSACancelBlockingCall.";
        case kWsaAccessDenied:
            return "Attempt to connect datagram socket to broadcast address failed.";
        case kWsaBadAddress:
            return "Incorrect address";
        case kWsaInvalidArgument:
            return "The parameter is a listening socket.";
        case kWsaWouldBlock:
            return "Connection cannot be completed immediately.";
        case kWsaInProgress:
            return "A blocking Windows Sockets 1.1 call is in progress, or the service provider "
                   "is still processing a callback function.";
        case kWsaAlready:
            return "A nonblocking connect call is in progress on the specified socket.";
        case kWsaNotSocket:
            return "The descriptor is not a socket.";
        case kWsaAddressFamily:
            return "Addresses in the specified family cannot be used with this socket.";
        case kWsaAddressInUse:
            return "The specified address is already in use.";
        case kWsaAddressNotAvailable:
            return "The specified address is not available from the local machine.";
        case kWsaNetworkDown:
            return "The network subsystem has failed.";
        case kWsaNetworkUnreachable:
            return "The network cannot be reached from this host at this time.";
        case kWsaConnectionReset:
            return "Connection reset by peer.";
        case kWsaNoBufferSpace:
            return "No buffer space is available. The socket cannot be connected.";
        case kWsaIsConnected:
            return "The socket is already connected (connection-oriented sockets only).";
        case kWsaTimedOut:
            return "Attempt to connect timed out without establishing a connection.";
        case kWsaConnectionRefused:
            return "The attempt to connect was forcefully rejected.";
        case kWsaNotInitialised:
            return "A successful WSAStartup must occur before using this function.";
        case kWsaHostNotFound:
            return "Host not found.";
        default:
            // Some codes that wsa_code_from_errno returns have no text above and end here as well:
            // kWsaShutdown gives "Error #10058".
            return "Error #" + std::to_string(code);
    }
}

void get_local_addresses(std::vector<std::string>& addresses, std::string& host_name) {
    // Zero-filled, with the last byte kept from gethostname, so the name is terminated even if it
    // was cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) {
        host_name = name;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            (entry->ifa_flags & IFF_UP) != 0) {
            // Appended to what the caller's vector already holds; nothing is cleared first.
            addresses.push_back(dotted(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr));
        }
    }
    freeifaddrs(list);
}

std::string resolve_host_address(const std::string& name) {
    in_addr address{};
    return resolve_ipv4(name.c_str(), address) ? dotted(address) : std::string();
}

std::string resolve_host_name(const std::string& address) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    // inet_pton accepts dotted text only, so a host name passed by mistake is turned away here
    // without a lookup.
    if (inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1) {
        return std::string();
    }
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the call fail when the address has no name; without it the dotted address
    // itself would come back as if it were one.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&remote), sizeof remote, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0) {
        return std::string();
    }
    return host;
}

bool resolve_sockaddr(const char* host, int port, sockaddr_in& address) {
    // Cleared before the checks, so a failed call leaves no earlier address behind.
    address = sockaddr_in{};
    in_addr resolved{};
    if (host == nullptr || !resolve_ipv4(host, resolved)) {
        return false;
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    address.sin_addr = resolved;
    return true;
}

bool wait_socket_readable(SocketHandle handle, int ms) {
    if (handle < 1) {
        return false;
    }
    // Borrows the caller's handle to reuse Poll and its deadline. Detach must come before the end
    // of the function, or the destructor would close a handle that belongs to the caller.
    xSocket socket;
    socket.Attach(handle);
    bool ready = socket.Poll(false, ms) == 1;
    socket.Detach();
    return ready;
}

void find_closed_peers(const std::vector<SocketHandle>& handles, std::vector<bool>& closed) {
    std::vector<pollfd> fds(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        fds[i].fd = handles[i];
        // POLLRDHUP shows that the peer has ended its sending even while unread data is still
        // queued. Poll reports the other three flags tested below without being asked.
        fds[i].events = POLLRDHUP;
    }
    // Sized before the poll, so the early return still leaves one false entry for each handle.
    closed.assign(handles.size(), false);
    int ready = 0;
    do {
        ready = poll(fds.data(), fds.size(), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        closed[i] = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

SocketHandle duplicate_socket_handle(SocketHandle handle) {
    // The copy refers to the same connection under its own number: it stays usable after the owner
    // closes the original, and it must be closed separately.
    return handle < 0 ? kInvalidSocket : fcntl(handle, F_DUPFD_CLOEXEC, 0);
}

void shutdown_socket_handle(SocketHandle handle) {
    if (handle >= 0) {
        // The handle stays open after this, so its number cannot be reused while its owner may
        // still be using it; closing it is left to the owner.
        shutdown(handle, SHUT_RDWR);
    }
}

void close_socket_handle(SocketHandle handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}
