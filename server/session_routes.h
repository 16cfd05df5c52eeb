#pragma once

#include <string>

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// "/login", "/logout" and "/ping".
//
// The password never travels. The client's password hash is the lower-case
// hexadecimal SHA-256 of the user name, ":" and the password; at login it
// sends "auth", the lower-case hexadecimal SHA-256 of the user name, ":", that
// hash, ":" and a nonce of its choice. A login adds a session whose id
// (64 lower-case hexadecimal characters from 32 random bytes) the reply
// carries in its "Auth" header as "session=" + id.

void handle_login(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_logout(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_ping(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);

// True when |auth| is exactly the login digest of the other three texts
// (compared in constant time once the lengths agree).
bool check_login_digest(const std::string& user, const std::string& nonce, const std::string& auth,
                        const std::string& stored_hash);

// The lower-case hexadecimal SHA-256 of |text|; "" when the digest fails.
std::string sha256_hex(const std::string& text);
