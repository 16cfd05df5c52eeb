#include "server/run_server.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "document/db/sqlite_heap_bound.h"
#include "document/standard_formats.h"
#include "foundation/circular_buffer.h"
#include "foundation/crash_report.h"
#include "foundation/debug_log.h"
#include "foundation/handoff_jitter.h"
#include "foundation/paths.h"
#include "foundation/timestamp.h"
#include "net/connection_memory.h"
#include "net/http_header.h"
#include "net/rsa_key.h"
#include "net/ssl_socket.h"
#include "net/sync_server.h"
#include "server/admin_password.h"
#include "server/document_sweeper.h"
#include "server/heap_release.h"
#include "server/open_documents.h"
#include "server/route_table.h"
#include "server/server_config.h"
#include "server/server_limits.h"
#include "server/server_state.h"
#include "server/service_notify.h"
#include "server/signal_waiter.h"
#include "server/store_cleanup.h"
#include "server/store_files.h"

namespace {

constexpr int kLogRingBytes = 100000;
constexpr int kMinCertificateKeySize = 512;

// The TLS server, keeping the result of its accept loop, which runs on the
// server object's own thread.
class ServerInstance : public SyncServer {
  public:
    using SyncServer::SyncServer;
    ~ServerInstance() override {
        Stop();
        Wait();
    }

    void Run() override { served_ = Serve(); }
    // True once the accept loop has run (the listener was made).
    bool Served() const { return served_.load(); }

  private:
    std::atomic<bool> served_{false};
};

void install_log_ring() {
    DebugLogLock lock;  // other threads may log already (a service run)
    if (debug_log_buffer == nullptr) {
        debug_log_set_buffer(std::make_unique<CircularBuffer>(kLogRingBytes));
    }
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Waits until the listener is bound or the accept loop has ended; true when
// it listens.
bool wait_until_listening(ServerInstance& server) {
    while (server.GetBoundPort() == 0) {
        if (server.IsStopped()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// SIGINT and SIGTERM stop |server| (SIGTERM tells the service manager
// first). False after logging when the thread cannot start.
bool start_signal_thread(SignalWaiter& signals, ServerInstance& server) {
    const bool started = signals.Start([&server](int signal) {
        if (signal == SIGTERM) {
            service_notify_stopping();
        }
        debug_log(4, "> %s received, stopping the server\n",
                  signal == SIGTERM ? "SIGTERM" : "SIGINT");
        server.Stop();
    });
    if (!started) {
        debug_log(2, "Failed to start the signal thread!\n");
    }
    return started;
}

// The data directory, the certificate and the TLS context, then the address
// and the body limits. False after logging when a step fails.
bool set_up_tls(const ServerSettings& settings, const ServerLimits& limits,
                ServerInstance& server) {
    // The data directory holds keys and password hashes: owner only, and
    // there before anything is written into it.
    if (!make_data_dir()) {
        debug_log(2, "Failed to create the data directory %s\n", get_data_dir());
        return false;
    }
    std::string certificate;
    if (!prepare_certificate(settings, certificate)) {
        return false;
    }
    if (!server.InitContext(certificate.c_str(), settings.certificate_password.c_str(),
                            tls_version_from_text(settings.min_tls_version))) {
        std::string reason = ssl_last_error_text();
        debug_log(2, "Error loading certificate from: %s!\nError:%s\n", certificate.c_str(),
                  reason.c_str());
        return false;
    }
    server.SetAddress("", settings.port);
    server.SetMaxBodySize(limits.max_body_bytes);
    server.SetFileBodyBudget(limits.file_body_budget);
    return true;
}

// The server database, the admin password, the document store and its
// clean-up, the login users, the session table and the document formats,
// all before the first connection. False after logging when a step fails.
bool set_up_shared_state(const ServerSettings& settings, ServerInstance& server) {
    ServerState& state = server_state();
    // No connection runs yet; the lock is taken as every writer of
    // login_users takes it.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.storage.Open(get_database_path(), get_sync_dir())) {
        debug_log(2, "Error loading storage (%s)!\n", get_database_path().c_str());
        return false;
    }
    if (!prepare_admin_password(state.storage, settings.default_admin_hash,
                                settings.reset_admin_password, get_data_dir())) {
        return false;
    }
    const std::string temp_dir = get_sync_dir() + "/temp";
    if (!make_dirs(get_sync_dir(), kPrivateFolderMode) ||
        !make_dirs(temp_dir, kPrivateFolderMode)) {
        debug_log(2, "Failed to create the document store %s\n", temp_dir.c_str());
        return false;
    }
    state.temp_dir = temp_dir;
    server.SetTempDir(temp_dir);
    clean_document_store(state.storage, temp_dir);
    if (!state.storage.ListUsers(state.login_users)) {
        debug_log(2, "Error loading storage (%s)!\n", get_database_path().c_str());
        return false;
    }
    state.sessions = &server.GetSessions();
    register_document_formats();
    // gdk-pixbuf builds its list of picture formats at its first use, under
    // a lock of its own: here, before connection threads save pictures.
    g_slist_free(gdk_pixbuf_get_formats());
    return true;
}

// What a stored document may make of itself while it loads, and how many
// documents stay open at once.
void set_open_document_limits(const ServerLimits& limits, const MachineResources& machine) {
    open_documents().SetLoadLimits(limits.documents);
    open_documents().SetLimits(limits.max_open_documents, kIdleCloseMs);
    debug_log(4, "> Open documents: at most %d (file limit %lld)\n", limits.max_open_documents,
              static_cast<long long>(machine.file_limit));
    // What a closed document freed goes back to the system, so that the
    // process holds about what its open documents take.
    open_documents().SetCloseHook(release_free_heap);
    open_documents().SetMemoryLimit(limits.max_open_document_bytes);
    debug_log(4, "> Open documents: at most %lld MiB of memory\n",
              static_cast<long long>(limits.max_open_document_bytes >> 20));
}

// Connections take no descriptor the open documents and the server's own
// files need: the table stays below the file limit, as raised.
void set_connection_limit(const ServerLimits& limits, const MachineResources& machine,
                          ServerInstance& server) {
    server.SetMaxConnections(static_cast<size_t>(limits.max_connections));
    debug_log(4, "> Connections: at most %lld (file limit %lld), holding %lld MiB at most\n",
              static_cast<long long>(limits.max_connections),
              static_cast<long long>(machine.file_limit),
              static_cast<long long>((limits.max_connections * kConnectionBytes) >> 20));
}

}  // namespace

std::string make_crash_header(int signal) {
    return make_program_crash_header("QbSyncServer", kServerVersion, __DATE__ " " __TIME__, signal);
}

bool prepare_certificate(const ServerSettings& settings, std::string& path) {
    path = settings.certificate_path;
    if (!path.empty()) {
        return true;  // configured: only loaded
    }
    path = std::string(get_data_dir()) + "server.pem";
    if (file_exists(path)) {
        return true;
    }
    debug_log(4, "> No certificate found at: %s!\n", path.c_str());
    // The generator never makes keys below its minimum; the log tells the
    // size the key really gets.
    int key_size = std::max(settings.certificate_key_size, kMinCertificateKeySize);
    key_size = std::max(key_size, kMinRsaKeyBits);
    debug_log(4, "> Generating new certificate(%d-bit RSA key) ...\n", key_size);
    RsaKey key;
    if (!make_data_dir() || !key.GenerateCertificateFile(
                                path.c_str(), settings.certificate_password.c_str(), key_size)) {
        debug_log(2, "Failed generating certificate: %s\n", path.c_str());
        return false;
    }
    return true;
}

// Set before SQLite's first use (the database of the shared state).
static void set_up_sqlite_memory(const ServerLimits& limits) {
    // SQLite counts its memory under one process-wide mutex, taken on every
    // allocation: with open documents' connections working on many threads
    // at once, that mutex is where they all meet. Nothing reads the counts.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // SQLite's memory as a whole stays under a bound (a backstop to the
    // per-connection limits of the documents), counted without that mutex.
    if (install_sqlite_heap_bound(limits.sqlite_heap_bytes)) {
        debug_log(4, "> SQLite memory: at most %lld MiB\n",
                  static_cast<long long>(limits.sqlite_heap_bytes >> 20));
    } else {
        debug_log(2, "Failed to bound SQLite's memory: SQLite is running already\n");
    }
}

int run_server(const ServerSettings& settings) {
    std::string error;
    if (!validate_settings(settings, error)) {
        debug_log(2, "%s\n", error.c_str());
        return 1;
    }
    install_log_ring();
    install_crash_handler("quillboxpro_crash_", get_data_dir(), make_crash_header, nullptr);
    ignore_sigpipe();
    ignore_file_size_signal();

    xServerUrlDispatcher dispatcher;
    ServerInstance server(&dispatcher);
    // Declared after the server: destroyed (joined) before it.
    SignalWaiter signals;
    if (!start_signal_thread(signals, server)) {
        return 1;
    }

    xSSLSocket::InitLibrary();
    xHttpHeader::InitStatusTexts();
    register_routes(dispatcher);

    // The file limit raised as far as allowed, before anything is opened.
    const MachineResources machine = read_machine_resources();
    const ServerLimits limits = derive_server_limits(settings, machine);
    if (!set_up_tls(settings, limits, server)) {
        return 1;
    }

    set_up_sqlite_memory(limits);

    if (!set_up_shared_state(settings, server)) {
        return 1;
    }
    set_open_document_limits(limits, machine);
    set_connection_limit(limits, machine, server);
    DocumentSweeper sweeper(open_documents(), kIdleSweepMs);
    if (!sweeper.Start()) {
        debug_log(2, "Failed to start the document sweeper thread!\n");
        return 1;
    }

    if (!server.Start()) {
        debug_log(2, "Failed to start the server thread!\n");
        return 1;
    }
    if (wait_until_listening(server)) {
        service_notify_ready();
    }
    // The server thread ends only after every connection thread has ended,
    // so nothing uses the shared state past this point.
    server.Wait();
    QB_HANDOFF("stop: server ended");
    sweeper.Stop();
    QB_HANDOFF("stop: sweeper ended");
    // Nothing unsaved is in them: every change was saved when it was made.
    close_all_documents();
    return server.Served() ? 0 : 1;
}
