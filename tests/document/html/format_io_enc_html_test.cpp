// The encrypted HTML format (".qbe"): round trips of every note field in
// each version, the header offsets of all three versions against files built
// by hand, the written header and body taken apart independently, passwords
// and the salt.

#include "document/html/format_io_enc_html.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "html_container_test_support.h"
#include "html_round_trip_support.h"

namespace {

// The two bytes beyond ASCII make sure that the password is hashed and used as a key byte for
// byte. The space after the second escape also ends it, since a hex digit there would be read as
// part of it.
const std::string kPassword = "s3cret \xC3\xA4 pass";
const std::string kHtml =
    htmltest::qbd(htmltest::note("NOTE00000000000000000A", "First", "one <B>bold</B> text") +
                  htmltest::note("NOTE00000000000000000B", "Second", "two"));

// Pass `format` to ask the reader for its version, reserved field or kept file after the load.
// Without it a local object is used and destroyed on return.
int load(NoteDocument& doc, const std::string& path, const std::string& password,
         FormatIO_EncHTML* format = nullptr) {
    FormatIO_EncHTML own;
    FormatIO_EncHTML& f = format ? *format : own;
    f.report_progress = false;
    f.SetPassword(password);
    return f.Load(path, &doc, -1);
}

int save(NoteDocument& doc, const std::string& path, const std::string& password, int version) {
    FormatIO_EncHTML format;
    format.report_progress = false;
    format.SetPassword(password);
    format.SetContainerVersion(version);
    return format.Save(path, htmltest::walk_all(doc));
}

}  // namespace

TEST(EncHtml, EveryNoteFieldReadsBackInEachVersion) {
    qbtest::TempDir dir;
    NoteDocument original;
    roundtrip::build(original);
    for (int version : {3, 2, 1}) {
        SCOPED_TRACE(version);
        const std::string path = dir.File("doc" + std::to_string(version) + ".qbe");
        ASSERT_EQ(save(original, path, kPassword, version), 0);
        NoteDocument copy;
        // The reader is told the password but not the version, so the version it reports below
        // must come from the file.
        FormatIO_EncHTML reader;
        ASSERT_EQ(load(copy, path, kPassword, &reader), 0);
        EXPECT_EQ(reader.GetContainerVersion(), version);
        roundtrip::expect_same_document(original, copy);
    }
}

// The written file taken apart by the layout: offsets, the password check by
// OpenSSL's SHA-1, the body deciphered block by block and inflated by Python.
TEST(EncHtml, WrittenHeaderAndBodyFollowTheLayoutOfEachVersion) {
    qbtest::TempDir dir;
    NoteDocument doc;
    roundtrip::build(doc);
    const std::string text = htmltest::write(doc, htmltest::walk_all(doc));
    struct Expect {
        int version;
        std::string tag;
        size_t check, reserved, size, body;
    };
    // The offsets are sums of the fields before them. Version 3: 8 bytes signature, 4 tag and 4
    // salt put the check at 16, then 20 bytes of SHA-1 lead to 36, 8 reserved bytes to 44 and 8
    // size bytes to 52. Version 2 has no salt, so everything sits 4 bytes earlier. Version 1 has
    // neither tag nor size field, and its size entry of 0 is not used.
    const Expect cases[] = {
        {3, "enc3", 16, 36, 44, 52},
        {2, "enc2", 12, 32, 40, 48},
        {1, "", 8, 28, 0, 36},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.version);
        const std::string path = dir.File("doc.qbe");
        ASSERT_EQ(save(doc, path, kPassword, e.version), 0);
        const std::string file = qbtest::read_file(path);
        ASSERT_GT(file.size(), e.body);
        EXPECT_EQ(file.substr(0, 8), "QUILLBOX");
        EXPECT_EQ(file.substr(8, e.tag.size()), e.tag);
        const std::string salt = e.version == 3 ? file.substr(12, 4) : "";
        // The salt is appended to the password before hashing, so the order of the two matters.
        EXPECT_EQ(file.substr(e.check, 20), container::sha1(kPassword + salt));
        EXPECT_EQ(file.substr(e.reserved, 8), std::string(8, '\0'));
        const std::string body = file.substr(e.body);
        EXPECT_EQ(body.size() % 8, 0u);
        const std::string plain = container::blowfish(kPassword, body, false);
        if (e.version == 1) {
            // Version 1 enciphers the text itself, without compression, and stores no length. What
            // follows the text can only be the zeros that fill the last 8-byte block: 13 bytes of
            // text would decipher to 16, with three zeros at the end.
            ASSERT_GE(plain.size(), text.size());
            EXPECT_EQ(plain.substr(0, text.size()), text);
            EXPECT_EQ(plain.substr(text.size()), std::string(plain.size() - text.size(), '\0'));
            EXPECT_LT(plain.size() - text.size(), 8u);
            continue;
        }
        // The size field holds the length of the stream before it was filled up to whole blocks. A
        // stream of 13 bytes gives a body of 16, and both checks hold: 13 <= 16 and 13 + 8 > 16.
        const uint64_t size = container::read_big_endian64(file, e.size);
        ASSERT_LE(size, body.size());
        EXPECT_GT(size + 8, body.size()) << "only the last block is filled up";
        // The filling is cut off first, so Python gets exactly the stream.
        EXPECT_EQ(container::zlib_inflate(dir, plain.substr(0, size)), text);
    }
}

// Files of every version built by hand: the reader finds each field at its
// offset, and a wrong password answers 3 before any note is read.
TEST(EncHtml, ReadsHandBuiltFilesOfAllVersionsAndRefusesAWrongPassword) {
    qbtest::TempDir dir;
    const std::string stream = container::zlib_compress(dir, kHtml);
    for (int version : {3, 2, 1}) {
        SCOPED_TRACE(version);
        const std::string path = dir.File("hand.qbe");
        // The helper takes both text and stream because version 1 carries the text and the later
        // versions the stream.
        qbtest::write_file(path, container::qbe_file(version, kPassword, kHtml, stream));

        NoteDocument doc;
        FormatIO_EncHTML format;
        ASSERT_EQ(load(doc, path, kPassword, &format), 0);
        EXPECT_EQ(format.GetContainerVersion(), version);
        ASSERT_EQ(doc.GetNoteCount(), 2);
        EXPECT_EQ(doc.notes[0].id, "NOTE00000000000000000A");
        EXPECT_EQ(doc.notes[0].rich_text.GetText(), "one bold text");
        EXPECT_EQ(doc.notes[1].title, "Second");
        const FormatIO_HTMLContainer::ReservedField& reserved = format.GetReservedField();
        EXPECT_EQ(std::string(reserved.begin(), reserved.end()), "RESERVED");

        // One wrong password is a prefix of the right one and the other extends it, so a
        // comparison that stopped early would show up here.
        for (const std::string& wrong : {std::string("s3cret"), kPassword + "x"}) {
            NoteDocument refused;
            FormatIO_EncHTML other;
            EXPECT_EQ(load(refused, path, wrong, &other), 3) << wrong;
            EXPECT_EQ(refused.GetNoteCount(), 0);
            EXPECT_EQ(other.GetKeptFile(), nullptr);
        }
    }
    // The salt takes part in the check of version 3 only.
    std::string file = container::qbe_file(3, kPassword, kHtml, stream);
    // Byte 12 is the first byte of the salt. Flipping one bit leaves the stored hash and the body
    // as they were, but the right password now hashes to something else and is refused.
    file[12] ^= 1;
    qbtest::write_file(dir.File("salted.qbe"), file);
    NoteDocument doc;
    EXPECT_EQ(load(doc, dir.File("salted.qbe"), kPassword), 3);
}

TEST(EncHtml, ThePasswordIsNeededBeforeAnyFileIsTouched) {
    qbtest::TempDir dir;
    NoteDocument doc;
    htmltest::add_note(doc, "NOTE00000000000000000A", "", "Only");
    EXPECT_EQ(save(doc, dir.File("doc.qbe"), "", 3), 7);
    EXPECT_FALSE(File64::Exists(dir.File("doc.qbe")));
    NoteDocument empty;
    EXPECT_EQ(load(empty, dir.File("missing.qbe"), ""), 3) << "before the file is looked for";
    // With kPassword the load gets as far as looking for the file and answers 2 instead of 3,
    // which shows the order of the two checks.
    EXPECT_EQ(load(empty, dir.File("missing.qbe"), kPassword), 2);
}

// Every save draws a new salt from OpenSSL; the C library's generator is
// neither reseeded nor drawn from.
TEST(EncHtml, EachSaveHasItsOwnSaltAndLeavesTheCGeneratorAlone) {
    qbtest::TempDir dir;
    NoteDocument doc;
    htmltest::add_note(doc, "NOTE00000000000000000A", "", "Only");
    std::srand(4242);
    // The first number after this seed is noted and the generator is then seeded again. If a save
    // drew a number or reseeded, the next call to rand would not return the noted one.
    const int expected = std::rand();
    std::srand(4242);
    ASSERT_EQ(save(doc, dir.File("a.qbe"), kPassword, 3), 0);
    ASSERT_EQ(save(doc, dir.File("b.qbe"), kPassword, 3), 0);
    EXPECT_EQ(std::rand(), expected);

    const std::string a = qbtest::read_file(dir.File("a.qbe"));
    const std::string b = qbtest::read_file(dir.File("b.qbe"));
    EXPECT_NE(a.substr(12, 4), b.substr(12, 4));
    // The password is the same in both files, so the check values differ only through the salt.
    EXPECT_NE(a.substr(16, 20), b.substr(16, 20));
    NoteDocument copy;
    // Reading back works because the reader takes the salt from the file's header.
    EXPECT_EQ(load(copy, dir.File("b.qbe"), kPassword), 0);
    EXPECT_EQ(copy.GetNoteCount(), 1);
}

TEST(EncHtml, ConvertToPlainWritesTheHtmlText) {
    qbtest::TempDir dir;
    const std::string stream = container::zlib_compress(dir, kHtml);
    const std::string out = dir.File("plain.qbd");
    for (int version : {3, 2, 1}) {
        SCOPED_TRACE(version);
        const std::string path = dir.File("hand.qbe");
        qbtest::write_file(path, container::qbe_file(version, kPassword, kHtml, stream));
        FormatIO_EncHTML format;
        // The conversion gets the password as an argument; SetPassword is not called on this
        // object.
        ASSERT_TRUE(format.ConvertToPlain(path, out, kPassword));
        std::string plain = qbtest::read_file(out);
        // Without a stored length the converter cannot tell filling from text, so up to 7 zeros
        // stay in the output. They are measured and then removed here to allow one comparison for
        // all versions.
        if (version == 1) {
            // The last cipher block comes out whole.
            EXPECT_EQ(plain.find_last_not_of('\0') + 1, kHtml.size());
            plain.resize(kHtml.size());
        }
        EXPECT_EQ(plain, kHtml);
        EXPECT_FALSE(format.ConvertToPlain(path, dir.File("none.qbd"), ""));
        EXPECT_FALSE(File64::Exists(dir.File("none.qbd")));
    }
    // A wrong password deciphers to no zlib stream: nothing is written.
    qbtest::write_file(dir.File("hand.qbe"), container::qbe_file(3, kPassword, kHtml, stream));
    FormatIO_EncHTML format;
    EXPECT_FALSE(format.ConvertToPlain(dir.File("hand.qbe"), dir.File("wrong.qbd"), "wrong"));
    EXPECT_FALSE(File64::Exists(dir.File("wrong.qbd")));
}
