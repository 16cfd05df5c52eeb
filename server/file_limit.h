#pragma once

// The process's limit on open files and the cap on open documents the server
// derives from it; the machine's memory and the default bound on the memory
// of open documents.

#include <cstdint>

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit.
// Returns the soft limit in force afterwards; -1 when it cannot be read.
int64_t raise_file_limit();

// The cap on open documents under a soft file limit of |file_limit| (-1:
// unknown, giving kDefaultMaxOpenDocuments). Half of the limit, and at least
// kFileReserve, stays for everything else: the connections (connection_cap)
// with the uploads and downloads in progress, and kFileReserve for the
// listening socket and the server's loops, the server database with its
// journal, logs, and documents in use beyond the cap; an open document takes
// at most kFilesPerDocument. At least 1, at most kMaxOpenDocuments.
int open_document_cap(int64_t file_limit);

// The cap on connections under a soft file limit of |file_limit| (-1:
// unknown, giving |most|): what the open documents (open_document_cap) and
// kFileReserve leave, kFilesPerConnection each. At least 1, at most |most|.
int64_t connection_cap(int64_t file_limit, int64_t most);

constexpr int64_t kFileReserve = 64;
constexpr int kFilesPerDocument = 2;  // a database file and its journal
// A connection's socket, and the file its request reads or writes (an
// upload's body, a download's stored file).
constexpr int kFilesPerConnection = 2;
constexpr int kMaxOpenDocuments = 1024;

// The estimated memory open documents may hold together when [Service]
// MaxOpenDocumentBytes is not set: a quarter of the machine's
// |physical_bytes|, or kUnknownMemoryDocumentBytes when that is unknown (0
// or below).
int64_t default_open_document_bytes(int64_t physical_bytes);

constexpr int64_t kUnknownMemoryDocumentBytes = int64_t{1} << 30;
