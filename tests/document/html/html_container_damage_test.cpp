// Damaged and crafted ".qbz" and ".qbe" files: cut short anywhere, size
// fields that lie, zlib streams that fail or never end, bytes after the
// stream. Each answers its code, and a failed load leaves no notes behind,
// also when it was to add them to a document that holds notes already.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "html_container_test_support.h"

namespace {

const std::string kPassword = "pw";

// A text whose stream spans several of the loaders' 16 KiB read chunks:
// 300 notes with 200 hexadecimal digits each that compress badly.
constexpr int kNotes = 300;

std::string document_text() {
    std::string notes;
    uint32_t seed = 1;
    for (int i = 0; i < kNotes; ++i) {
        std::string digits;
        for (int k = 0; k < 200; ++k) {
            seed = seed * 1103515245u + 12345u;
            digits += "0123456789abcdef"[(seed >> 16) & 15];
        }
        const std::string id = "NOTE" + std::to_string(100000000000000000 + i);
        notes += htmltest::note(id, "Note " + std::to_string(i), digits + " <B>b</B>");
    }
    return htmltest::qbd(notes);
}

enum Kind { kZlib, kEnc };

// The file of `kind` (".qbe" in version 2) around the stream, with `size` in its size field.
std::string make_file(Kind kind, const std::string& stream, uint64_t size) {
    if (kind == kZlib) {
        return container::qbz_file(stream, size);
    }
    return "QUILLBOX" + std::string("enc2") + container::sha1(kPassword) + std::string(8, '\0') +
           container::big_endian64(size) + container::blowfish(kPassword, stream);
}

struct Damage {
    const char* name;
    // Makes the file from a good stream and its good file.
    std::function<std::string(Kind, const std::string& stream, const std::string& good)> make;
    int zlib_result;
    int enc_result;
};

int load_into(NoteDocument& doc, Kind kind, const std::string& path, int insert_index) {
    FormatIO_ZlibHTML zlib;
    FormatIO_EncHTML enc;
    FormatIO_HTMLContainer& format = kind == kZlib ? static_cast<FormatIO_HTMLContainer&>(zlib)
                                                   : static_cast<FormatIO_HTMLContainer&>(enc);
    format.report_progress = false;
    format.SetPassword(kPassword);
    return format.Load(path, &doc, insert_index);
}

}  // namespace

TEST(HtmlContainerDamage, EachDamageAnswersItsCodeAndLeavesNoPartialDocument) {
    qbtest::TempDir dir;
    const std::string text = document_text();
    const std::string stream = container::zlib_compress(dir, text);
    ASSERT_GT(stream.size(), 2u * 16384);
    // A stream flushed but never finished: no end-of-stream marker.
    const std::string unended =
        container::python(dir,
                          "(lambda c: c.compress(src) + c.flush(zlib.Z_SYNC_FLUSH))"
                          "(zlib.compressobj(6))",
                          text);
    std::string broken = stream;
    broken[stream.size() / 2] ^= 0x5a;

    // Header sizes: ".qbz" 29 bytes, ".qbe" version 2 48 bytes.
    auto header_of = [](Kind kind) { return kind == kZlib ? size_t{29} : size_t{48}; };
    const std::vector<Damage> damages = {
        {"cut inside the signature",
         [](Kind, const std::string&, const std::string& good) { return good.substr(0, 5); }, 5, 5},
        {"cut inside the size field",
         [&](Kind k, const std::string&, const std::string& good) {
             return good.substr(0, header_of(k) - 1);
         },
         5, 5},
        {"cut after the header",
         [&](Kind k, const std::string&, const std::string& good) {
             return good.substr(0, header_of(k));
         },
         5, 5},
        {"cut in the middle of the stream",
         [&](Kind k, const std::string&, const std::string& good) {
             return good.substr(0, header_of(k) + (good.size() - header_of(k)) / 2 / 8 * 8);
         },
         5, 5},
        {"cut before the last byte of the stream",
         [&](Kind k, const std::string& s, const std::string&) {
             return make_file(k, s.substr(0, s.size() - 1), s.size());
         },
         5, 5},
        {"size field 0",
         [&](Kind k, const std::string& s, const std::string&) { return make_file(k, s, 0); }, 5,
         5},
        {"size field one short",
         [&](Kind k, const std::string& s, const std::string&) {
             return make_file(k, s, s.size() - 1);
         },
         5, 5},
        {"stream that never ends",
         [&](Kind k, const std::string&, const std::string&) {
             return make_file(k, unended, unended.size());
         },
         5, 5},
        {"stream with a damaged byte",
         [&](Kind k, const std::string&, const std::string&) {
             return make_file(k, broken, broken.size());
         },
         5, 5},
        {"not a stream at all",
         [&](Kind k, const std::string&, const std::string&) {
             return make_file(k, text, text.size());
         },
         5, 5},
        {"size field far beyond the file",
         [&](Kind k, const std::string& s, const std::string&) {
             return make_file(k, s, UINT64_MAX - 3);
         },
         0, 0},
        {"bytes after the stream",
         [&](Kind k, const std::string& s, const std::string&) {
             return make_file(k, s + std::string(5000, '<'), s.size() + 5000);
         },
         0, 0},
    };

    for (Kind kind : {kZlib, kEnc}) {
        const std::string good = make_file(kind, stream, stream.size());
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(kind == kZlib ? "qbz: " : "qbe: ") + damage.name);
            const int expected = kind == kZlib ? damage.zlib_result : damage.enc_result;
            const std::string path = dir.File("damaged");
            qbtest::write_file(path, damage.make(kind, stream, good));

            NoteDocument fresh;
            EXPECT_EQ(load_into(fresh, kind, path, -1), expected);
            EXPECT_EQ(fresh.GetNoteCount(), expected == 0 ? kNotes : 0);

            // Added under a note of a document that has notes.
            NoteDocument merged;
            htmltest::add_note(merged, "KEEP0000000000000000001", "", "kept");
            EXPECT_EQ(load_into(merged, kind, path, 0), expected);
            EXPECT_EQ(merged.GetNoteCount(), expected == 0 ? kNotes + 1 : 1);
            EXPECT_EQ(merged.notes[0].title, "kept");
        }
    }
}
