#pragma once

// SyncServer: the process's one TLS server of the sync service. The host
// enters its routes in the dispatcher it passes, and its handlers reach the
// login session table through this object.

#include "net/ssl_server.h"

class SyncServer : public xSSLServerMthreaded {
  public:
    explicit SyncServer(xServerUrlDispatcher* dispatcher) : xSSLServerMthreaded(dispatcher) {}

    void OnRequestDone(xHttpRequest&, size_t) override {}
};
