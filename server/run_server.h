#pragma once

#include <string>

struct ServerSettings;

// The server's start-up and serving: log ring and crash report, the signal
// thread, TLS and the routes, the certificate (generated on first start when
// none is configured), the database, the document store and the login
// users; then the accept loop until SIGINT or SIGTERM. Returns the process
// exit code: 0 after a requested stop, 1 when a start-up step fails.
int run_server(const ServerSettings& settings);

// Header of the crash and debug logs (lines made with debug_log_format). A
// signal of 0 or less asks for a debug log's header.
std::string make_crash_header(int signal);

// The certificate the server loads: the configured path, else data directory
// + "server.pem", which is generated (a new RSA key of |key_size| bits, at
// least the generator's minimum, and a self-signed certificate, mode 0600)
// when missing. A configured path is only loaded, never generated. False
// after logging when generation fails.
bool prepare_certificate(const ServerSettings& settings, std::string& path);
