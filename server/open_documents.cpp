#include "server/open_documents.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "document/document_memory.h"
#include "document/document_walk.h"
#include "document/load_budget.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/handler_turn.h"
#include "foundation/sha256.h"
#include "foundation/thread.h"
#include "net/http_message.h"
#include "server/document_formats.h"
#include "server/download_cache.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

// The server is the only user of its stored files: a file that something
// else holds must fail to load rather than open read-only, where a database
// format would refuse every write of the routes.
constexpr bool kSharedAccess = false;

// Equal texts, in time that depends on neither text's contents or length:
// both are reduced to their SHA-256 digests, which are compared whole.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char da[kSha256DigestSize];
    unsigned char db[kSha256DigestSize];
    Sha256Context sha;
    sha.Update(a.data(), a.size());
    if (!sha.Final(da)) {
        return false;
    }
    sha.Update(b.data(), b.size());
    if (!sha.Final(db)) {
        return false;
    }
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// The stored file's path of document |id|; "" when the row is missing, has
// no file yet or names none of the store's form. ServerStorage locks itself.
std::string stored_document_path(int32_t id) {
    ServerStorage& storage = server_state().storage;
    std::string file;
    if (!storage.GetDocumentFile(id, file) || file.empty()) {
        return "";
    }
    return storage.StoredFilePath(file);
}

// Every note is reached once from the top level through the child slots:
// no parent loop, no missing parent, no ID twice, no gap among siblings.
// The loaders repair what they can; a tree that is still not whole would
// keep notes out of every walk, and a save of the HTML family would drop
// them from the file.
bool is_whole_tree(const NoteDocument& doc) {
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    return static_cast<int>(order.size()) == doc.GetNoteCount();
}

// What an open document holds beside what document_heap_bytes counts: the
// document object, its format object with the reader's buffers.
constexpr int64_t kDocumentOverheadBytes = 64 * 1024;
// The free blocks among a document's own, which the allocator cannot give
// back while it is open: an eighth of its heap more.
constexpr int64_t kFragmentationShare = 8;

// The reader's budget: what it counts, with the estimate's share for the
// free blocks among them, reserved from the table's bound for the load of
// the lease's document. The share is taken of the reader's count as a
// whole, as the estimate takes it of the heap, so what the budget holds for
// a count is what the estimate of a document of that count would be.
class LeaseLoadBudget final : public LoadBudget {
  public:
    explicit LeaseLoadBudget(DocumentLease& lease) : lease_(lease) {}

    bool Grow(int64_t bytes) override { return Take(bytes, false); }
    bool TryGrow(int64_t bytes) override { return Take(bytes, true); }
    void Release(int64_t bytes) override {
        counted_ -= std::min(bytes, counted_);
        const int64_t held = Share(counted_);
        lease_.ShrinkLoad(reserved_ - held);
        reserved_ = held;
    }
    bool StopWanted() const override {
        // A reader's checkpoint is between pieces of its work: a worker's
        // long load takes its turns with the other handlers there.
        handler_checkpoint();
        return lease_.LoadGivesWay();
    }
    // The load was refused room or asked to give way (until the lease
    // closes the slot).
    bool Stopped() const { return refused_ || lease_.LoadGivesWay(); }

  private:
    static int64_t Share(int64_t bytes) { return bytes + bytes / kFragmentationShare; }

    bool Take(int64_t bytes, bool now_only) {
        const int64_t wanted = Share(counted_ + bytes);
        const bool granted =
            now_only ? lease_.TryGrowLoad(wanted - reserved_) : lease_.GrowLoad(wanted - reserved_);
        if (granted) {
            counted_ += bytes;
            reserved_ = wanted;
        } else if (!now_only) {
            refused_ = true;
        }
        return granted;
    }

    DocumentLease& lease_;
    int64_t counted_ = 0;   // what the reader was granted
    int64_t reserved_ = 0;  // that with its share, reserved from the table
    bool refused_ = false;
};

// Logs and answers a document that cannot be opened now for want of memory
// or descriptors: the client may try again later.
void answer_unavailable(xHttpResponse& response, int32_t id, const char* why) {
    debug_log(2, "Document DbID=%d cannot be opened now: %s\n", id, why);
    response.header.SetStatusCode(kStatusUnavailable);
}

// Answers a load of document |id| from |path| that failed with |result|
// (out_of_budget: its budget stopped it).
void answer_failed_load(int result, bool out_of_budget, int32_t id, const std::string& path,
                        xHttpResponse& response) {
    if (result == kLoadNoResources && out_of_budget) {
        answer_unavailable(response, id, "its load reached the memory open documents may have");
    } else if (result == kLoadNoResources) {
        debug_log(2, "Error loading document: %s (error: %d '%s')!\n", path.c_str(), result,
                  load_error_text(result));
        answer_unavailable(response, id, "out of file handles or memory");
    } else if (result == kLoadBadPassword) {
        debug_log(2, "Invalid document password\n");
        response.header.SetStatusCode(kStatusForbidden);
    } else {
        debug_log(2, "Error loading document: %s (error: %d '%s')!\n", path.c_str(), result,
                  load_error_text(result));
        response.header.SetStatusCode(kStatusNotFound);
    }
}

}  // namespace

int64_t estimate_document_memory(const NoteDocument& doc) {
    // A database format's connection: the cache, schema and statements it
    // holds now, whatever the file asked for.
    const int64_t heap = document_heap_bytes(doc);
    return kDocumentOverheadBytes + heap + heap / kFragmentationShare +
           database_connection_memory(doc);
}

const char* load_error_text(int code) {
    switch (code) {
        case -1:
            return "Load operation is not supported for this format!";
        case kLoadOk:
            return "OK!";
        case kLoadAborted:
            return "Loading aborted by user!";
        case kLoadNotFound:
            return "File not found!";
        case kLoadBadPassword:
            return "Invalid document password!";
        case kLoadNoFormat:
            return "Unsupported document format!";
        case kLoadNotDocument:
            return "Error when parsing document (bad formatting)!";
        case kLoadUnreadable:
            return "Inadequate file permissions!";
        case kLoadLocked:
            return "Can not load the file (locked by another process)!";
        case kLoadFailed:
            return "Failed to load the file!";
        case kLoadNoResources:
            return "Not enough file handles or memory to load the file!";
        default:
            return "Unknown error!";
    }
}

OpenDocumentTable& open_documents() {
    static OpenDocumentTable* table = new OpenDocumentTable;  // lives until the process ends
    return *table;
}

NoteDocument* open_document_by_id(DocumentLease& lease, const std::string& password,
                                  std::string& path, xHttpResponse& response) {
    const int32_t id = lease.id();
    if (NoteDocument* open = lease.doc()) {
        path = open->path;
        if (!same_secret(open->password, password)) {
            debug_log(2, "Invalid document password\n");
            response.header.SetStatusCode(kStatusForbidden);
            return nullptr;
        }
        debug_log(5, "Document DbID=%d was already loaded\n", id);
        return open;
    }

    path = stored_document_path(id);
    if (path.empty()) {
        debug_log(2, "Document file not found!\n");
        response.header.SetStatusCode(kStatusServerError);
        return nullptr;
    }
    // The document and format objects; what the notes take, and a database
    // format's connection, the reader reserves as it makes them.
    if (!lease.TakeSlot(kDocumentOverheadBytes)) {
        answer_unavailable(response, id, "open documents hold the memory they may have");
        return nullptr;
    }
    // A loaded document may change its stored file in place: the copies
    // downloads share of it are of an older version from now on.
    download_cache().Forget(id);
    LeaseLoadBudget budget(lease);
    auto doc = std::make_unique<NoteDocument>();
    doc->load_limits = open_documents().GetLoadLimits();
    doc->load_budget = &budget;
    int result = doc->Load(path, password, 0, kSharedAccess, false, -1);
    doc->load_budget = nullptr;
    const bool out_of_budget = budget.Stopped();
    if (result == kLoadOk && !is_whole_tree(*doc)) {
        debug_log(2, "Document tree of %s is damaged (parent loop, lost parent or ID twice)\n",
                  path.c_str());
        result = kLoadNotDocument;
    }
    if (result == kLoadOk) {
        debug_log(5, "Document loaded in thread %d!\n",
                  static_cast<int>(Thread::CurrentThreadId()));
        const int64_t bytes = estimate_document_memory(*doc);
        const int64_t reserved = lease.LoadPeak();
        lease.Install(std::move(doc));
        if (!lease.Measure(bytes)) {
            lease.Close();
            answer_unavailable(response, id, "larger than the memory open documents may have");
            return nullptr;
        }
        debug_log(4, "Document DbID=%d loaded: %lld bytes reserved at most, %lld measured\n", id,
                  static_cast<long long>(reserved), static_cast<long long>(bytes));
        return lease.doc();
    }
    // Nothing that failed stays open: the next request loads afresh. What
    // the load made goes before its reservation does.
    doc.reset();
    lease.Close();
    answer_failed_load(result, out_of_budget, id, path, response);
    return nullptr;
}

bool save_document(DocumentLease& lease, const std::string& path, const std::string& password) {
    NoteDocument& doc = *lease.doc();
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    const int result = doc.Save(path, walk, true, 0, "", password, 0, doc.clone_mode, true);
    if (result == kSaveOk) {
        // What the change added counts from now on; a document past the
        // bound stays open under its request, and idle ones make room.
        if (!lease.Measure(estimate_document_memory(doc))) {
            debug_log(3, "Open documents hold more memory than they may have (DbID=%d)\n",
                      lease.id());
        }
        return true;
    }
    debug_log(2, "failed saving document changes\n");
    // Memory now holds what the file does not: drop it, so that no later
    // request saves a change that was answered with an error.
    lease.Close();
    return false;
}

void close_all_documents() {
    open_documents().CloseAll();
}
