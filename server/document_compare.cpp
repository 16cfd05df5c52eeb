#include "server/document_compare.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cassert>
#include <memory_resource>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "document/document_iterator.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/timestamp.h"
#include "net/work_pieces.h"
#include "server/attachment_lookup.h"
#include "server/compare_request.h"
#include "server/route_support.h"
#include "server/server_storage.h"

namespace {

// A database format's note lacking its HTML hash is fetched with every part
// the hash is computed from (text, pictures with data, links, formatting,
// anchors) and its attachment list; the fetch fills the hash in.
constexpr int kHashFields = kFieldText | kFieldPictures | kFieldLinks | kFieldFormatting |
                            kFieldAttachmentList | kFieldAnchors;

// The parts of a database format's note to fetch before the comparison. The
// load keeps every note's HTML hash and whether it has attachments, so a
// note with its hash needs its attachment list alone, and only when it has
// attachments: the comparison reads nothing else of the contents.
int fields_to_fetch(const NoteNode& note) {
    if (note.html_hash.empty()) {
        return kHashFields;
    }
    return note.has_attachments ? kFieldAttachmentList : 0;
}

// Sets of IDs whose nodes come from the comparison's pool: freed in a few
// large pieces at its end, not one by one (many small frees leave the
// allocator to gather them all up at its next large request, at once).
using IdSet = std::pmr::unordered_set<std::string_view>;

// Notes (or steps between them) a compare takes between two checkpoints:
// each costs a few hash lookups, a fetch of a database's note more.
constexpr int64_t kNotesPerCheckpoint = 64;

// A stored text up to its first NUL, as the replies carry texts.
std::string_view c_text(const std::string& text) {
    return std::string_view(text.c_str());
}

// The bytes a copy of a text of |size| bytes holds beyond its string: short
// texts live in the string itself.
int64_t heap_bytes(size_t size) {
    return size > std::string().capacity() ? static_cast<int64_t>(size) : 0;
}

// What the texts of |op| hold beyond the operation.
int64_t text_bytes(const CompareOperation& op) {
    return heap_bytes(op.id.capacity()) + heap_bytes(op.pid.capacity()) +
           heap_bytes(op.title.capacity());
}

// What a list of |capacity| operations whose texts hold |texts| holds.
int64_t list_bytes(size_t capacity, int64_t texts) {
    return static_cast<int64_t>(capacity * sizeof(CompareOperation)) + texts;
}

// The capacity room_in_pieces gives a full list of |capacity|.
size_t grown_capacity(size_t capacity) {
    return std::max<size_t>(16, 2 * capacity);
}

uint32_t low32(int64_t seconds) {
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds));
}

// Walks up from |parent_id| while an ID is given: true ("skip") when an
// ancestor is in |reported|. |parent_of| gives an ID's parent ID and false
// when no note has the ID, which ends the walk. At most |limit| steps: a
// chain longer than the notes can form is a loop, and ends the walk too.
template <typename ParentOf>
bool ancestor_reported(std::string_view parent_id, const IdSet& reported, int limit,
                       ParentOf parent_of, CheckpointEvery& checkpoints) {
    for (int steps = 0; !parent_id.empty() && steps <= limit; ++steps) {
        checkpoints.Count();
        if (reported.count(parent_id) != 0) {
            return true;
        }
        if (!parent_of(parent_id, parent_id)) {
            return false;
        }
    }
    return false;
}

CompareOperation server_note_op(CompareOp op, const NoteNode& note) {
    CompareOperation out;
    out.op = op;
    out.id = c_text(note.id);
    out.pid = c_text(note.parent_id);
    out.pos = note.position;
    out.local = true;
    out.modified = low32(note.date_modified);
    out.title = c_text(note.title);
    return out;
}

CompareOperation client_note_op(CompareOp op, const ClientNote& note, bool local) {
    CompareOperation out;
    out.op = op;
    out.id = note.id;
    out.pid = note.parent_id;
    out.pos = note.position;
    out.local = local;
    out.modified = note.modified;
    out.title = note.title;
    return out;
}

// Ops 3, 4, 5 and 8: the client's note wins only when it changed later.
CompareOperation note_op(CompareOp op, const NoteNode& server, const ClientNote& client) {
    return static_cast<int64_t>(client.modified) > server.date_modified
               ? client_note_op(op, client, false)
               : server_note_op(op, server);
}

CompareOperation attachment_op(CompareOp op, std::string_view note_id, std::string_view code,
                               int pos, bool local, uint32_t modified, std::string_view note_title,
                               std::string_view attachment_title) {
    CompareOperation out;
    out.op = op;
    out.id = note_id;
    out.pid = code;
    out.pos = pos;
    out.local = local;
    out.modified = modified;
    // "note title (attachment title)"
    constexpr std::string_view kOpen = " (";
    constexpr std::string_view kClose = ")";
    out.title.reserve(note_title.size() + kOpen.size() + attachment_title.size() + kClose.size());
    out.title.append(note_title).append(kOpen).append(attachment_title).append(kClose);
    return out;
}

class Comparison {
  public:
    Comparison(NoteDocument& doc, int64_t doc_id, const ClientDescription& client,
               ServerStorage& storage, std::vector<CompareOperation>& ops,
               const OperationsRoom& room)
        : doc_(doc),
          doc_id_(doc_id),
          client_(client),
          storage_(storage),
          ops_(ops),
          room_(room),
          texts_(operations_bytes(ops) - list_bytes(ops.capacity(), 0)) {}

    // False when room for the operations was refused: they stop there.
    bool Run() {
        debug_log(5, "Document contains %d notes!\n", doc_.GetNoteCount());
        CompareDocumentValues();
        ServerPass();
        const std::vector<ClientNote>& notes = client_.notes();
        for (size_t i = 0; i < notes.size() && !refused_; ++i) {
            checkpoints_.Count();
            const ClientNote& note = notes[i];
            assert(i < server_index_.size());
            const int index = server_index_[i];
            if (index < 0) {
                ClientNoteMissing(note);
            } else {
                CompareNote(note, index);
            }
        }
        return !refused_;
    }

  private:
    // Ops 9 to 12. The server wins only when its property time is later;
    // equal times give the client's state.
    void CompareDocumentValues() {
        const int64_t server_time = doc_.prop_modified;
        const int64_t client_time = client_.props_modified();
        const bool local = server_time > client_time;
        const uint32_t modified = low32(local ? server_time : client_time);
        const unsigned server_time32 = low32(server_time);
        const unsigned client_time32 = low32(client_time);

        const std::string_view server_title = c_text(doc_.title);
        if (server_title != client_.title()) {
            const std::string title = local ? std::string(server_title) : std::string();
            debug_log(5,
                      "Document title changed: S[%s](modified: %u), C[%s](modified: %u), "
                      "local=%d, title=%s\n",
                      std::string(server_title).c_str(), server_time32,
                      std::string(client_.title()).c_str(), client_time32, local ? 1 : 0,
                      title.c_str());
            EmitDocumentOp(kOpDocTitle, local, modified, title);
        }
        if (doc_.read_only != client_.read_only()) {
            debug_log(5,
                      "Document read only flag changed: S(ro: %u)(modified: %u), C(ro: "
                      "%u)(modified: %u), local=%d\n",
                      doc_.read_only ? 1u : 0u, server_time32, client_.read_only() ? 1u : 0u,
                      client_time32, local ? 1 : 0);
            EmitDocumentOp(kOpDocReadOnly, local, modified, "");
        }
        if (doc_.CalcBookmarksHash() != client_.bookmarks_hash()) {
            debug_log(5, "Document bookmarks changed: S(modified: %u), C(modified: %u), local=%d\n",
                      server_time32, client_time32, local ? 1 : 0);
            EmitDocumentOp(kOpDocBookmarks, local, modified, "");
        }
        if (doc_.CalcCustomPropsHash() != client_.custom_props_hash()) {
            debug_log(5,
                      "Document custom properties changed: S(modified: %u), C(modified: %u), "
                      "local=%d\n",
                      server_time32, client_time32, local ? 1 : 0);
            EmitDocumentOp(kOpDocCustomProps, local, modified, "");
        }
    }

    void EmitDocumentOp(CompareOp op, bool local, uint32_t modified, const std::string& title) {
        CompareOperation out;
        out.op = op;
        out.pos = -1;
        out.local = local;
        out.modified = modified;
        out.title = title;
        Emit(std::move(out));
    }

    // Pairs the client's notes with the server's by ID, then reports the
    // server's notes that the client lacks, in depth-first order, so that a
    // missing subtree is reported by its topmost note. When every server
    // note is paired (each ID then names one note), the walk would report
    // nothing and is left out.
    void ServerPass() {
        const std::vector<ClientNote>& notes = client_.notes();
        const int count = doc_.GetNoteCount();
        server_index_.resize(notes.size());
        std::vector<uint8_t> matched(static_cast<size_t>(count), 0);
        int matched_count = 0;
        for (size_t i = 0; i < notes.size(); ++i) {
            checkpoints_.Count();
            const int index = doc_.GetIdxFromID(notes[i].id);
            server_index_[i] = index;
            if (index >= 0 && matched[index] == 0) {
                matched[index] = 1;
                ++matched_count;
            }
        }
        if (matched_count == count) {
            return;
        }
        DocumentIterator iterator(doc_);
        auto parent_of = [this](std::string_view id, std::string_view& parent) {
            const int index = doc_.GetIdxFromID(id);
            if (index < 0) {
                return false;
            }
            parent = doc_.notes[index].parent_id;
            return true;
        };
        for (int rank = 0; rank < count && !refused_; ++rank) {
            checkpoints_.Count();
            const int index = iterator.GetIdxFromRecursiveIdx(rank);
            if (index < 0) {
                break;
            }
            const NoteNode& note = doc_.notes[index];
            // A document holding an ID twice pairs the client's note with
            // the one met last.
            const int client_index = client_.Find(note.id);
            if (client_index >= 0) {
                server_index_[static_cast<size_t>(client_index)] = index;
                continue;
            }
            const bool skip = ancestor_reported(note.parent_id, missing_on_client_, count,
                                                parent_of, checkpoints_);
            missing_on_client_.insert(note.id);
            if (skip) {
                debug_log(5,
                          "Skip reporting client doc note [%s] as missing, because it will be "
                          "added through its ancestor\n",
                          note.id.c_str());
                continue;
            }
            Emit(server_note_op(kOpNoteMissing, note));
            debug_log(5, "Client doc is missing note [%s](idx:%d, rec: %d): (%s)\n",
                      note.id.c_str(), index, rank, note.title.c_str());
        }
    }

    // A client note the server does not hold: deleted there (op 2) or to be
    // sent (op 1), each subtree by its topmost note.
    void ClientNoteMissing(const ClientNote& note) {
        const bool deleted = NoteDeletedOnServer(note);
        IdSet& reported = deleted ? deleted_on_server_ : missing_on_server_;
        auto parent_of = [this](std::string_view id, std::string_view& parent) {
            const int index = client_.Find(id);
            if (index < 0) {
                return false;
            }
            parent = client_.notes()[index].parent_id;
            return true;
        };
        const bool skip =
            ancestor_reported(note.parent_id, reported, static_cast<int>(client_.notes().size()),
                              parent_of, checkpoints_);
        reported.insert(note.id);
        const std::string id(note.id);
        if (deleted) {
            if (skip) {
                debug_log(5,
                          "Skip reporting server note [%s] as deleted, because it will be deleted "
                          "through its ancestor\n",
                          id.c_str());
            } else {
                Emit(client_note_op(kOpNoteDeleted, note, true));
            }
            return;
        }
        if (skip) {
            debug_log(5,
                      "Skip reporting server note [%s] as missing, because it will be added "
                      "through its ancestor\n",
                      id.c_str());
            return;
        }
        Emit(client_note_op(kOpNoteMissing, note, false));
        debug_log(5, "Server doc is missing note [%s]: (%s)\n", id.c_str(),
                  std::string(note.title).c_str());
    }

    // In the document's set of deleted IDs, or logged as deleted after the
    // client note's last change.
    bool NoteDeletedOnServer(const ClientNote& note) {
        const std::string id(note.id);
        if (doc_.deleted_note_ids.count(id) != 0) {
            return true;
        }
        int date = 0;
        return storage_.GetNoteDeleteDate(doc_id_, id, date) &&
               static_cast<uint32_t>(date) > note.modified;
    }

    bool AttachmentDeletedOnServer(const std::string& note_id, std::string_view code, int position,
                                   std::string_view hash) {
        if (!code.empty() && doc_.deleted_attachment_ids.count(std::string(code)) != 0) {
            return true;
        }
        int date = 0;
        return storage_.GetAttachmentDeleteDate(doc_id_, note_id, position, std::string(hash),
                                                date);
    }

    void CompareNote(const ClientNote& client, int index) {
        // A clone's contents are its source's; a database format loads them
        // for this comparison and lets them go again afterwards.
        int resolved_index = -1;
        NoteNode* resolved = doc_.ResolveClone(index, &resolved_index);
        FormatIO_DynamicBase* dynamic = doc_.GetDynamicFormat();
        const int fetched = dynamic != nullptr ? fields_to_fetch(*resolved) : 0;
        if (fetched != 0) {
            dynamic->FetchNodeInfo(*resolved, fetched);
        }
        const NoteNode& server = doc_.notes[index];
        const int64_t client_time = client.modified;
        const bool times_differ = client_time != server.date_modified;

        if (c_text(server.html_hash) != client.hash) {
            debug_log(
                5, "Note contents differ: S(modified: %u, hash: %s), C(modified: %u, hash: %s)\n",
                low32(server.date_modified), server.html_hash.c_str(), client.modified,
                std::string(client.hash).c_str());
            Emit(note_op(kOpNoteContents, server, client));
        } else if (times_differ) {
            debug_log(5, "Note props differ: S(modified: %u), C(modified: %u)\n",
                      low32(server.date_modified), client.modified);
            Emit(note_op(kOpNoteProperties, server, client));
        }

        if (c_text(server.parent_id) != client.parent_id ||
            (server.position != client.position && times_differ)) {
            if (debug_log_level_enabled(5)) {
                debug_log(
                    5, "Note [%s] moved (srv modified: %s, cli modified: %s)\n",
                    std::string(client.title).c_str(),
                    Timestamp(static_cast<time_t>(server.date_modified), false).ToText().c_str(),
                    Timestamp(static_cast<time_t>(client_time), false).ToText().c_str());
            }
            Emit(note_op(kOpNoteMoved, server, client));
        }

        if (c_text(server.title) != client.title) {
            Emit(note_op(kOpNoteTitle, server, client));
        }

        CompareAttachments(server, client);

        if (fetched != 0 && resolved_index != doc_.last_note_index) {
            // The attachments stay in the database: the flag keeps telling
            // that they exist, as it does after the load.
            const bool has_attachments = resolved->has_attachments;
            resolved->ClearContents(true);
            resolved->has_attachments = has_attachments;
        }
    }

    void CompareAttachments(const NoteNode& server, const ClientNote& client) {
        if (server.attachments.empty() && client.attachments.empty()) {
            return;
        }
        const std::string note_id(client.id);
        for (size_t j = 0; j < server.attachments.size() && !refused_; ++j) {
            const AttachmentInfo& att = server.attachments[j];
            if (find_attachment_by_code(client.attachments, att.code) >= 0 ||
                AttachmentDeletedOnServer(note_id, att.code, static_cast<int>(j), att.hash)) {
                continue;
            }
            debug_log(5, "Attachment '%s' (note:'%s')[%s] should be inserted on client\n",
                      att.code.c_str(), note_id.c_str(), att.title.c_str());
            Emit(attachment_op(kOpAttachmentMissing, client.id, c_text(att.code),
                               static_cast<int>(j), true, low32(server.date_modified), client.title,
                               c_text(att.title)));
        }
        for (size_t k = 0; k < client.attachments.size() && !refused_; ++k) {
            const ClientAttachment& att = client.attachments[k];
            if (find_attachment_by_code(server.attachments, att.code) >= 0) {
                continue;
            }
            const bool deleted =
                AttachmentDeletedOnServer(note_id, att.code, static_cast<int>(k), att.hash);
            debug_log(5, "Attachment '%s' (note:'%s')[%s] should be %s\n",
                      std::string(att.code).c_str(), note_id.c_str(), std::string(att.name).c_str(),
                      deleted ? "deleted on client" : "inserted on server");
            Emit(attachment_op(deleted ? kOpAttachmentDeleted : kOpAttachmentMissing, client.id,
                               att.code, static_cast<int>(k), deleted, client.modified,
                               client.title, att.name));
        }
    }

    // ops_.push_back in room asked for first, growing in pieces: a compare
    // may find an operation for each of many notes. Refused, nothing more
    // is added.
    void Emit(CompareOperation op) {
        if (refused_) {
            return;
        }
        const bool full = ops_.size() == ops_.capacity();
        const size_t capacity = full ? grown_capacity(ops_.capacity()) : ops_.capacity();
        const int64_t texts = texts_ + text_bytes(op);
        if (room_ != nullptr && !room_(list_bytes(capacity, texts))) {
            refused_ = true;
            return;
        }
        texts_ = texts;
        room_in_pieces(ops_);
        assert(ops_.capacity() == capacity);  // the room asked for is what it holds
        ops_.push_back(std::move(op));
    }

    NoteDocument& doc_;
    const int64_t doc_id_;
    const ClientDescription& client_;
    ServerStorage& storage_;
    std::vector<CompareOperation>& ops_;
    const OperationsRoom& room_;
    // What the texts of ops_ hold beyond the operations (operations_bytes).
    int64_t texts_;
    bool refused_ = false;  // room_ refused: ops_ grows no more
    // Notes already reported, so that their descendants are not: server notes
    // missing on the client (views of the document's IDs), client notes
    // missing on the server and client notes deleted there (views of the
    // request's IDs).
    std::pmr::monotonic_buffer_resource id_pool_;
    IdSet missing_on_client_{&id_pool_};
    // For each client note, the index of the server note with its ID; -1
    // when the server has none.
    std::vector<int> server_index_;
    IdSet missing_on_server_{&id_pool_};
    IdSet deleted_on_server_{&id_pool_};
    // Every note compared and every step up a note's ancestors counts: a
    // checkpoint every so many (the document's lease is held, no lock).
    CheckpointEvery checkpoints_{kNotesPerCheckpoint};
};

}  // namespace

bool compare_documents(NoteDocument& doc, int64_t doc_id, const ClientDescription& client,
                       ServerStorage& storage, std::vector<CompareOperation>& ops,
                       const OperationsRoom& room) {
    return Comparison(doc, doc_id, client, storage, ops, room).Run();
}

OperationsGuess guess_operations(const ClientDescription& client) {
    // Ops 9 to 12; the title's carries a title about the client's in size.
    constexpr size_t kDocumentOps = 4;
    // Far beyond any budget, and far from overflowing: each text of the
    // description is less than its body, and the body is bounded.
    constexpr int64_t kMostBytes = INT64_MAX / 4;
    OperationsGuess guess;
    guess.count = kDocumentOps;
    int64_t texts = heap_bytes(client.title().size());
    CheckpointEvery checkpoints(kNotesPerCheckpoint);
    for (const ClientNote& note : client.notes()) {
        checkpoints.Count();
        ++guess.count;
        texts += heap_bytes(note.id.size()) + heap_bytes(note.parent_id.size()) +
                 heap_bytes(note.title.size());
        for (const ClientAttachment& att : note.attachments) {
            // Its title is "note title (attachment title)".
            ++guess.count;
            texts += heap_bytes(note.id.size()) + heap_bytes(att.code.size()) +
                     heap_bytes(note.title.size() + att.name.size() + 3);
            texts = std::min(texts, kMostBytes);
        }
    }
    guess.bytes = std::min(list_bytes(guess.count, texts), kMostBytes);
    return guess;
}

void operations_to_json(const std::vector<CompareOperation>& ops, ReplyText& out) {
    // {"op":12,"id":"","pid":"","pos":-1,"local":false,"modified":4294967295,"title":""},
    constexpr size_t kOpFrameBytes = 84;
    constexpr size_t kFrameBytes = 17;  // {"operations":[]}
    size_t guess = kFrameBytes;
    CheckpointEvery checkpoints(kMovedPerCheckpoint);
    for (const CompareOperation& op : ops) {
        guess += kOpFrameBytes + op.id.size() + op.pid.size() + op.title.size();
        checkpoints.Count();
    }
    out.Reserve(guess);
    ReplyJsonWriter writer(out);
    auto text = [&writer](const char* key, const std::string& value) {
        write_json_member(writer, key, value);
    };
    writer.StartObject();
    writer.Key("operations");
    writer.StartArray();
    for (const CompareOperation& op : ops) {
        if (out.Refused()) {
            break;
        }
        writer.StartObject();
        writer.Key("op");
        writer.Int(op.op);
        text("id", op.id);
        text("pid", op.pid);
        writer.Key("pos");
        writer.Int(op.pos);
        writer.Key("local");
        writer.Bool(op.local);
        writer.Key("modified");
        writer.Uint(op.modified);
        text("title", op.title);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

int64_t operations_bytes(const std::vector<CompareOperation>& ops) {
    int64_t texts = 0;
    CheckpointEvery checkpoints(kMovedPerCheckpoint);
    for (const CompareOperation& op : ops) {
        texts += text_bytes(op);
        checkpoints.Count();
    }
    return list_bytes(ops.capacity(), texts);
}
