// Writes a note document for the end-to-end tests and the benchmarks,
// through the document library, in the format of the path's extension.
//
//   qb_make_document PATH NOTES [PASSWORD]
//
// The first ten notes are top-level; note i after them goes under note
// (i - 10) / 10, so the tree is wide and a few levels deep. Each note has a
// title "Note <i>", some text and its hashes; note 1 has an attachment.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "document/document_walk.h"
#include "document/note_document.h"
#include "server/document_formats.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH NOTES [PASSWORD]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string password = argc > 3 ? argv[3] : "";
    register_document_formats();

    NoteDocument doc;
    doc.title = "Generated";
    doc.ReserveNodes(count);
    doc.SetBatchMode(true);
    for (int i = 0; i < count; ++i) {
        const std::string parent = i < 10 ? std::string() : doc.notes[(i - 10) / 10].id;
        const int index = doc.InsertNote(parent, -1, true, false);
        NoteNode& note = doc.notes[index];
        note.SetTitle(("Note " + std::to_string(i)).c_str());
        std::string text = "Text of note " + std::to_string(i) + ".";
        for (int k = 0; k < 8; ++k) {
            text += " Some words that fill a line of the note.";
        }
        note.SetText(text.c_str(), "", "", false);
        note.date_created = note.date_modified = 1600000000 + i;
        if (i == 1) {
            AttachmentInfo attachment;
            attachment.title = "file.txt";
            attachment.data = "attachment of note 1\n";
            attachment.size = static_cast<int>(attachment.data.size());
            attachment.code = "attachment-code-1";
            note.attachments.push_back(attachment);
            note.has_attachments = true;
        }
        note.UpdateHashes();
    }
    doc.SetBatchMode(false);

    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    const int result = doc.Save(path, walk, false, 0, "", password, 0, 0, true);
    if (result != kSaveOk) {
        std::fprintf(stderr, "saving %s failed: %d\n", path.c_str(), result);
        return 1;
    }
    return 0;
}
