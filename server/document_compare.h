#pragma once

// The comparison behind "/document/compare": the stored document against the
// client's description of its copy, giving the operations that bring the two
// together. It works on the open document, the description and the deletion
// log of the server database; it knows nothing of HTTP.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ClientDescription;
class NoteDocument;
class ReplyText;
class ServerStorage;

// Operation codes, as the reply's "op" carries them.
enum CompareOp : int {
    kOpNoteMissing = 1,        // a note exists on one side only
    kOpNoteDeleted = 2,        // a client note was deleted on the server
    kOpNoteContents = 3,       // the HTML hashes differ
    kOpNoteMoved = 4,          // other parent, or other position and other time
    kOpNoteTitle = 5,          // the titles differ
    kOpAttachmentMissing = 6,  // an attachment exists on one side only
    kOpAttachmentDeleted = 7,  // a client attachment was deleted on the server
    kOpNoteProperties = 8,     // equal hashes, other modification times
    kOpDocTitle = 9,           // the document titles differ
    kOpDocCustomProps = 10,    // the custom property hashes differ
    kOpDocBookmarks = 11,      // the bookmark hashes differ
    kOpDocReadOnly = 12,       // the read-only flags differ
};

// One difference. "local" true: the server's state wins and the client is to
// take it over; false: the client's state wins and it is to send it.
struct CompareOperation {
    CompareOp op = kOpNoteMissing;
    std::string id;   // note ID; "" for document-level operations
    std::string pid;  // parent ID, or the attachment code for ops 6 and 7
    int32_t pos = -1;
    bool local = false;
    uint32_t modified = 0;  // seconds since 1970, low 32 bits
    std::string title;

    bool operator==(const CompareOperation& other) const = default;
};

// Appends to |ops|, in the order of emission, the differences between |doc|
// (the stored document with database id |doc_id|) and |client|:
//  1. the document-level values (ops 9, 12, 11, 10, in that order);
//  2. the server's notes in depth-first order that the client lacks (op 1),
//     a missing subtree by its topmost note alone;
//  3. the client's notes in their order: missing on the server (op 1) or
//     deleted there (op 2), again by the topmost note of a subtree; or else
//     contents or properties (3 or 8), place (4), title (5) and attachments
//     by code (6, 7).
// Deletions are looked up in the document's sets of deleted note IDs and
// attachment codes and in |storage|'s OPERATIONS rows; a failed lookup counts
// as none. An empty attachment code never matches, in either list nor in
// the deleted set.
//
// Changes nothing but the contents a database format fetches for the
// comparison, which it releases again (except for the start note). Every
// walk up a parent chain is bounded by the note count, so a stored document
// whose parents form a loop does not hold it. The caller holds the
// document's lock (a lease on the open document); |storage| takes its own.
//
// Before |ops| holds more than it did (operations_bytes), |room| is asked
// for the bytes it is to hold in all. Refused, the comparison stops there:
// false, and |ops| holds what was found until then. Without |room|, true.
using OperationsRoom = std::function<bool(int64_t bytes)>;
bool compare_documents(NoteDocument& doc, int64_t doc_id, const ClientDescription& client,
                       ServerStorage& storage, std::vector<CompareOperation>& ops,
                       const OperationsRoom& room = nullptr);

// What the operations the description alone can give are likely to hold,
// known before the document is locked: one per client note and per client
// attachment, with the texts each copies from the description, and the
// document-level ones. The server's notes the client lacks (and the
// server's own texts) are not in it: they grow the list beyond.
struct OperationsGuess {
    size_t count = 0;   // operations
    int64_t bytes = 0;  // operations_bytes of a list of count of them
};
OperationsGuess guess_operations(const ClientDescription& client);

// {"operations":[...]}: the operations as compact JSON, members in the order
// op, id, pid, pos, local, modified, title, written into |out|. Texts end at
// their first NUL. Room for about the whole text is reserved first (a text
// with many escapes grows beyond). Stops early when |out| is refused room.
void operations_to_json(const std::vector<CompareOperation>& ops, ReplyText& out);

// The bytes |ops| hold in memory.
int64_t operations_bytes(const std::vector<CompareOperation>& ops);
