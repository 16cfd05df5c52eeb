/*
 * Sends state texts to the socket named in the environment, one datagram each. The name is looked
 * up again on every call and each send opens and closes its own socket, so nothing is kept between
 * calls. A missing or unusable name makes the calls return false.
 */
#include "server/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

const char* notify_socket_name() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@') || name[1] == '\0') {
        return nullptr;
    }
    return name;
}

}  // namespace

bool started_by_service_manager() {
    return notify_socket_name() != nullptr;
}

bool service_notify(const char* state) {
    const char* name = notify_socket_name();
    if (!name || !state) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(name);
    // Equality is refused too, which leaves room for the NUL that ends a path.
    if (length >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, name, length);
    if (addr.sun_path[0] == '@') {
        addr.sun_path[0] = '\0';  // abstract socket: no terminating NUL counts
    }
    // "/run/n" counts 6 characters plus its NUL, 7 in all, while "@ab" counts exactly 3: a further
    // byte would become part of the abstract name.
    socklen_t addr_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    size_t state_length = std::strlen(state);
    ssize_t sent = ::sendto(fd, state, state_length, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&addr), addr_length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state_length);
}

bool service_notify_ready() {
    return service_notify("READY=1");
}

bool service_notify_stopping() {
    return service_notify("STOPPING=1");
}
