#pragma once

// The limits the server derives from its settings and the machine, made in
// one place at start-up and handed to what each bounds: the connection
// layer, the open-document table (which hands the document part to every
// load) and SQLite's allocator. Nothing else reads the
// settings for a bound.

#include <cstdint>

#include "document/load_limits.h"

struct ServerSettings;

// What the limits follow of the machine.
struct MachineResources {
    // The soft limit on open files once raised (raise_file_limit); -1 when
    // unknown.
    int64_t file_limit = -1;
    // Physical memory in bytes; -1 when unknown.
    int64_t physical_bytes = -1;
};

struct ServerLimits {
    // Largest request body of a route that needs a session: MaxRequestBytes.
    int64_t max_body_bytes = 0;
    // Bytes of uploads' body files held in the temporary folder at once.
    int64_t file_body_budget = 0;
    // Connections open at once.
    int64_t max_connections = 0;
    // Documents open at once, and the estimated memory they and the loads in
    // progress hold together.
    int max_open_documents = 0;
    int64_t max_open_document_bytes = 0;
    // What every document load and change is held to.
    DocumentLoadLimits documents;
    // The most SQLite may hold as a whole.
    int64_t sqlite_heap_bytes = 0;
};

// Raises the file limit and reads the machine's memory.
MachineResources read_machine_resources();

// The limits for |settings| on |machine|. Settings outside the range
// validate_settings accepts are first brought into it (a MaxOpenDocumentBytes
// of 0 or below stands for the default), so the result is sound for any
// input.
ServerLimits derive_server_limits(const ServerSettings& settings, const MachineResources& machine);
