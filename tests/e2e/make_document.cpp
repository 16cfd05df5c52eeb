// Writes a note document for the end-to-end tests and the benchmarks,
// through the document library, in the format of the path's extension.
//
//   qb_make_document PATH NOTES [PASSWORD]
//
// The first ten notes are top-level; note i after them goes under note
// (i - 10) / 10, so the tree is wide and a few levels deep. Each note has a
// title "Note <i>", some text and its hashes; note 1 has an attachment.
//
//   qb_make_document --bomb PATH TEXT_BYTES [PASSWORD]
//
// Writes a ".qbz" or ".qbe" (version 3) file of one note whose text is
// TEXT_BYTES letters: a file far smaller than what it inflates to. The body
// is streamed through the library's zlib and cipher stages and the header
// is laid out here, so the document is never held in memory.
//
//   qb_make_document --runs PATH TEXT_BYTES [PASSWORD]
//
// The same, of one note whose text is TEXT_BYTES of short formatted runs,
// "<B>a</B>b" again and again, a letter now and then another (each run makes
// two formatting tags around a letter): a document that takes some 25 times
// its text once loaded, and whose ".qbz" inflates about 45-fold. Also as a
// ".qbd", the text itself.
//
//   qb_make_document --anchors PATH ANCHORS [NOTES]
//
// Writes a document of NOTES notes (1 by default), each with the text "x"
// and ANCHORS empty anchors after it, named "a0", "a1", ...: a small file
// whose notes are costly to hold and to write.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "document/document_walk.h"
#include "document/io/io_layer_enc.h"
#include "document/io/io_layer_file64.h"
#include "document/io/io_layer_zlib.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "foundation/sha1.h"

namespace {

void put_big_endian(uint64_t value, unsigned char out[8]) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

bool has_extension(const std::string& path, const char* extension) {
    const size_t length = std::strlen(extension);
    return path.size() > length && path.compare(path.size() - length, length, extension) == 0;
}

// The bomb's HTML: a document of one note whose text is |block| repeated,
// |text_bytes| of it rounded down to whole pieces of |piece_bytes| (the
// block holds whole pieces).
void write_bomb_body(IOProcess& chain, int64_t text_bytes, const std::string& block,
                     int64_t piece_bytes) {
    chain.WriteString(
        "<!DOCTYPE Quillbox-File>\n<HTML>\n<HEAD>\n"
        "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n</HEAD>\n<BODY>\n"
        "<!--property:UID=bombbombbombbombbombbo-->\n<DL>\n"
        "<DT><A name=\"bombnotebombnotebombno\"></A>Bomb</DT>\n<DD>\n");
    for (int64_t left = text_bytes - text_bytes % piece_bytes; left > 0;) {
        const int length = static_cast<int>(std::min<int64_t>(left, block.size()));
        chain.Write(block.data(), length);
        left -= length;
    }
    chain.WriteString("\n</DD>\n</DL>\n</BODY>\n</HTML>\n");
}

// A block of "<B>a</B>b" runs, one letter in 32 another one drawn from a
// fixed sequence: it compresses some 45 to 1, within the inflation bound
// of a stored ".qbz".
std::string runs_block() {
    constexpr int kRuns = 116508;  // 9 bytes each: about 1 MiB
    std::string block;
    block.reserve(kRuns * 9);
    uint32_t seed = 12345;
    auto letter = [&seed](char usual) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t draw = seed >> 16;
        return draw % 32 == 0 ? static_cast<char>('a' + (draw / 32) % 26) : usual;
    };
    for (int i = 0; i < kRuns; ++i) {
        block += "<B>";
        block += letter('a');
        block += "</B>";
        block += letter('b');
    }
    return block;
}

int write_plain_bomb(const std::string& path, int64_t text_bytes, const std::string& block,
                     int64_t piece_bytes) {
    IOProcess chain(IOProcess::kModeWrite);
    File64& file = chain.Push(std::make_unique<IOLayerFile64>())->GetFile();
    if (!file.Open(path, kFileWrite | kFileCreate)) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    write_bomb_body(chain, text_bytes, block, piece_bytes);
    chain.Finalize();
    if (chain.HasFailed()) {
        std::fprintf(stderr, "writing %s failed\n", path.c_str());
        return 1;
    }
    return 0;
}

// A document of one note whose text is |block| repeated (write_bomb_body).
int write_bomb(const std::string& path, int64_t text_bytes, const std::string& password,
               const std::string& block, int64_t piece_bytes) {
    const bool encrypted = has_extension(path, ".qbe");
    if (encrypted && password.empty()) {
        std::fprintf(stderr, "a .qbe needs a password\n");
        return 2;
    }
    if (has_extension(path, ".qbd")) {
        return write_plain_bomb(path, text_bytes, block, piece_bytes);
    }
    IOProcess chain(IOProcess::kModeWrite);
    IOLayerZlib* zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
    if (encrypted) {
        chain.Push(std::make_unique<IOLayerEnc>())->SetPassword(password);
    }
    File64& file = chain.Push(std::make_unique<IOLayerFile64>())->GetFile();
    if (!file.Open(path, kFileWrite | kFileCreate)) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    // "QUILLBOX", the tag, (salt and password check), 8 reserved bytes and
    // the stream's size, filled in at the end.
    std::string header = "QUILLBOX";
    int64_t size_offset = 0;
    if (encrypted) {
        const unsigned char salt[4] = {1, 2, 3, 4};
        Sha1Context sha;
        sha.Update(password.data(), password.size());
        sha.Update(salt, sizeof salt);
        sha.Final();
        unsigned char check[20];
        sha.GetHash(check);
        header += "enc3";
        header.append(reinterpret_cast<const char*>(salt), sizeof salt);
        header.append(reinterpret_cast<const char*>(check), sizeof check);
        header.append(8, '\0');
        size_offset = static_cast<int64_t>(header.size());
    } else {
        header += "zlib1";
        header.append(8, '\0');
        size_offset = static_cast<int64_t>(header.size());
    }
    header.append(8, '\0');
    if (file.Write(header.data(), static_cast<int>(header.size())) !=
        static_cast<int>(header.size())) {
        return 1;
    }

    write_bomb_body(chain, text_bytes, block, piece_bytes);
    chain.Finalize();
    unsigned char size[8];
    put_big_endian(static_cast<uint64_t>(zlib->GetTotalOut()), size);
    if (chain.HasFailed() || file.Seek(size_offset) != size_offset || file.Write(size, 8) != 8) {
        std::fprintf(stderr, "writing %s failed\n", path.c_str());
        return 1;
    }
    return 0;
}

int save_document(NoteDocument& doc, const std::string& path, const std::string& password) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    const int result = doc.Save(path, walk, false, 0, "", password, 0, 0, true);
    if (result != kSaveOk) {
        std::fprintf(stderr, "saving %s failed: %d\n", path.c_str(), result);
        return 1;
    }
    return 0;
}

int write_anchors(const std::string& path, int anchors, int count) {
    NoteDocument doc;
    doc.title = "Anchors";
    doc.SetBatchMode(true);
    for (int i = 0; i < count; ++i) {
        NoteNode& note = doc.notes[doc.InsertNote("", -1, true, false)];
        note.SetTitle(("Anchors " + std::to_string(i)).c_str());
        note.SetText("x", "", "", false);
        for (int k = 0; k < anchors; ++k) {
            note.rich_text.anchors.Push(AnchorInfo{"a" + std::to_string(k), 1});
        }
        note.UpdateHashes();
    }
    doc.SetBatchMode(false);
    return save_document(doc, path, "");
}

int write_document(const std::string& path, int count, const std::string& password) {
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
    return save_document(doc, path, password);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--bomb") == 0) {
        return write_bomb(argv[2], std::atoll(argv[3]), argc > 4 ? argv[4] : "",
                          std::string(1 << 20, 'a'), 1);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--runs") == 0) {
        return write_bomb(argv[2], std::atoll(argv[3]), argc > 4 ? argv[4] : "", runs_block(), 9);
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s PATH NOTES [PASSWORD]\n       %s --bomb PATH BYTES [PASSWORD]\n"
                     "       %s --runs PATH BYTES [PASSWORD]\n"
                     "       %s --anchors PATH ANCHORS [NOTES]\n",
                     argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    register_document_formats();
    if (argc >= 4 && std::strcmp(argv[1], "--anchors") == 0) {
        return write_anchors(argv[2], std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 1);
    }
    return write_document(argv[1], std::atoi(argv[2]), argc > 3 ? argv[3] : "");
}
