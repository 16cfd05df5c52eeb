#include "net/socket_bio.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>

namespace {

SocketHandle bio_handle(BIO* bio) {
    return static_cast<SocketHandle>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

bool should_retry(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    ssize_t n = send(bio_handle(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && should_retry(errno)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(bio_handle(bio), data, static_cast<size_t>(length), 0);
    if (n == 0) {
        // Lets the TLS layer tell a closed connection from a failed read.
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else if (n < 0 && should_retry(errno)) {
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
        case BIO_CTRL_DUP:
            return 1;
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

BIO* new_socket_bio(SocketHandle handle) {
    BIO_METHOD* method = socket_bio_method();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    BIO_set_init(bio, 1);
    return bio;
}
