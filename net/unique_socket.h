#pragma once

// UniqueSocket: the one owner of a socket handle that is not (yet) inside
// an xSocket, such as a connection accepted and on its way to its loop. It
// closes the handle when it is destroyed or reset; it can be moved, never
// copied, so no two objects can close one handle.

#include <utility>

#include "net/socket.h"

class UniqueSocket {
  public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle handle) : handle_(handle) {}
    ~UniqueSocket() { Reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : handle_(other.Release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = other.Release();
        }
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    SocketHandle Get() const { return handle_; }
    bool IsValid() const { return handle_ != kInvalidSocket; }
    // Gives the handle up unclosed: the caller owns it now.
    SocketHandle Release() { return std::exchange(handle_, kInvalidSocket); }
    // Closes the handle, if any.
    void Reset() {
        if (handle_ != kInvalidSocket) {
            close_socket_handle(std::exchange(handle_, kInvalidSocket));
        }
    }

  private:
    SocketHandle handle_ = kInvalidSocket;
};
