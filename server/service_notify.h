#pragma once

// Readiness and stop notices to the service manager (systemd's notify
// protocol): one datagram with the state text to the AF_UNIX socket named by
// the environment variable NOTIFY_SOCKET (a path, or "@" and an abstract
// name). Without the variable there is no service manager to tell and the
// calls do nothing.

// True when NOTIFY_SOCKET names a socket, i.e. a service manager started the
// process and waits for its notices.
bool started_by_service_manager();

// Sends |state| ("READY=1", "STOPPING=1", ...). True when it was sent; false
// without a service manager or when the send fails.
bool service_notify(const char* state);

// The server listens and serves.
bool service_notify_ready();
// The server begins to stop (on SIGTERM).
bool service_notify_stopping();
