// The TLS server with one trivial route, for tls_server_bench.sh.
//
//   tls_bench_server --make-cert <path>    writes a certificate file
//   tls_bench_server <port> <cert path>    serves GET /bench until SIGINT or
//                                          SIGTERM

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/debug_log.h"
#include "net/http_header.h"
#include "net/http_message.h"
#include "net/rsa_key.h"
#include "net/sync_server.h"

namespace {

void bench(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.header.AddContentType("text/plain");
    reply.SetBody("Hello, world!");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--make-cert") == 0) {
        RsaKey key;
        return key.GenerateCertificateFile(argv[2], nullptr, 2048) ? 0 : 1;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <certificate> | --make-cert <path>\n", argv[0]);
        return 2;
    }
    // Signals are taken by a waiting thread, not a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // QB_BENCH_LOG=<level> shows the server's log on the console.
    if (const char* level = std::getenv("QB_BENCH_LOG")) {
        debug_log_add_target(kLogTargetConsole, std::atoi(level));
    }
    xSSLSocket::InitLibrary();
    xHttpHeader::InitStatusTexts();
    xServerUrlDispatcher dispatcher;
    dispatcher.AddRoute(bench, "/bench", kHttpGet);
    SyncServer server(&dispatcher);
    if (!server.InitContext(argv[2], "")) {
        std::fprintf(stderr, "cannot load %s\n", argv[2]);
        return 1;
    }
    server.SetAddress("127.0.0.1", std::atoi(argv[1]));
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.Stop();
    });
    bool ok = server.Serve();
    if (!ok) {
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    return ok ? 0 : 1;
}
