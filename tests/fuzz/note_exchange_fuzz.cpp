// Fuzz target of the note routes' HTML exchange. The first byte steers, the
// rest is a client's HTML: read as one note it replaces a stored note's text
// (as "/document/note/write" does) and must export again; read as a branch it
// is merged into the document (as "/document/branch/create" does) under a
// parent the first byte picks, one of the branch's own notes included, which
// must be refused. Afterwards every note of the document is in its tree and
// every branch exports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "server/note_html.h"
#include "server/note_routes.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_whole(const NoteDocument& doc) {
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    check(static_cast<int>(order.size()) == doc.GetNoteCount());
    for (int i = 0; i < doc.GetNoteCount(); ++i) {
        check(doc.GetIdxFromID(doc.notes[i].id) == i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool kQuiet = (debug_log_remove_all_targets(), true);
    (void)kQuiet;
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    NoteDocument doc;
    const int a = doc.InsertNote("", -1);
    const std::string a_id = doc.notes[a].id;
    const std::string a1_id = doc.notes[doc.InsertNote(a_id, -1)].id;
    doc.InsertNote("", -1);
    KeepClonesScope keep_clones(doc);

    NoteNode parsed;
    if (import_note_html(parsed, text, (control & 1) != 0)) {
        NoteNode& note = doc.notes[a];
        note.rich_text = parsed.rich_text;
        note.date_modified = parsed.date_modified;
        note.html_hash = parsed.html_hash;
        note.text_hash = parsed.text_hash;
        std::string out;
        check(export_note_html(doc, a, false, true, out));
        NoteNode back;
        check(import_note_html(back, out, false));
        check(back.id == note.id);
    }

    NoteDocument branch;
    if (import_html_into_document(branch, text, false)) {
        const int pick = (control >> 1) & 3;
        const bool own_note = pick == 3 && !branch.IsEmpty();
        const std::string parent = pick == 1   ? a_id
                                   : pick == 2 ? a1_id
                                   : own_note  ? branch.notes[0].id
                                               : std::string();
        const int position = static_cast<int8_t>(control) >> 3;
        const bool merged = merge_client_branch(doc, branch, parent, position);
        if (own_note) {
            check(!merged);
        }
    }
    check_whole(doc);
    for (int i = 0; i < doc.GetNoteCount(); ++i) {
        std::string out;
        check(export_branch_html(doc, i, out));
    }
    return 0;
}
