#pragma once

// The TLS transport over a socket handle: an OpenSSL BIO like the library's
// own socket BIO, except that it sends with MSG_NOSIGNAL, so a peer that has
// gone away yields EPIPE instead of SIGPIPE. The BIO does not own the handle.

#include <openssl/bio.h>

#include "net/socket.h"

// A new BIO reading and writing handle; null when OpenSSL cannot make one.
BIO* new_socket_bio(SocketHandle handle);
