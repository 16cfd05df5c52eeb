#include "server/server_limits.h"

#include <algorithm>

#include "document/db/sqlite_heap_bound.h"
#include "net/ssl_server.h"
#include "server/file_limit.h"
#include "server/server_config.h"

namespace {

// Uploads wait for room in the temporary folder past this many of the
// largest.
constexpr int64_t kFileBudgetBodies = 4;

}  // namespace

MachineResources read_machine_resources() {
    MachineResources machine;
    machine.file_limit = raise_file_limit();
    machine.physical_bytes = physical_memory_bytes();
    return machine;
}

ServerLimits derive_server_limits(const ServerSettings& settings, const MachineResources& machine) {
    const int64_t body = std::clamp<int64_t>(settings.max_request_bytes, 1, kMaxRequestBytesLimit);
    ServerLimits limits;
    limits.max_body_bytes = body;
    limits.file_body_budget = std::max(kDefaultFileBodyBudget, kFileBudgetBodies * body);
    // Files in reserve for connections and the server's own database: the
    // cap on open documents follows the file limit.
    limits.max_open_documents = open_document_cap(machine.file_limit);
    limits.max_connections = connection_cap(machine.file_limit, kMaxParkedConnections);
    limits.max_open_document_bytes = settings.max_open_document_bytes > 0
                                         ? settings.max_open_document_bytes
                                         : default_open_document_bytes(machine.physical_bytes);

    // No stored document inflates past what a request could carry, no SQLite
    // value of one is longer, and a change writes at most a request's body.
    DocumentLoadLimits& documents = limits.documents;
    documents.max_inflate_ratio =
        std::clamp<int64_t>(settings.max_inflate_ratio, 1, kMaxInflateRatioLimit);
    documents.max_inflated_bytes = body;
    documents.max_sql_value_bytes = DocumentLoadLimits::SqlValueBytesFor(body);
    documents.write_allowance = body;

    // SQLite as a whole: a backstop to the per-connection limits.
    limits.sqlite_heap_bytes =
        sqlite_heap_bound_for(machine.physical_bytes, documents.max_sql_value_bytes);
    return limits;
}
