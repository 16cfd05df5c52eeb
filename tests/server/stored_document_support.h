#pragma once

// Stored documents for the tests of the note-level routes: a small document
// built through the document library and saved in any of the five formats,
// stored in the test's document store under a DOCUMENTS row, then read back
// from its stored file after the routes changed it.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "document/document_walk.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "server/open_documents.h"
#include "server/store_names.h"
#include "tests/document/document_test_support.h"
#include "tests/server/route_test_support.h"

namespace qbtest {

// One format the routes are tried on.
struct StoredFormat {
    const char* extension;
    const char* password;  // "" for the plain formats
};

inline void print_to(const StoredFormat& format, std::ostream* out) {
    *out << format.extension;
}

inline const StoredFormat kStoredFormats[] = {
    {".qbd", ""}, {".qbe", "enc pass"}, {".qbz", ""}, {".qbdb", ""}, {".qbde", "db pass"},
};

// The notes of the fixture document:
//   A "Alpha": text, a picture, tags, a custom property
//     A1 "Alpha one", A2 "Alpha two" (with a title link)
//   B "Beta": text and one attachment
//   C "Clone": a clone of A1
struct FixtureIds {
    std::string a, a1, a2, b, c;
};

inline constexpr int64_t kFixtureTime = 1600000000;
inline const std::string kAttachmentBytes = "attached bytes\n";

inline int add_note(NoteDocument& doc, const std::string& parent, const std::string& title,
                    const std::string& text) {
    const int index = doc.InsertNote(parent, -1);
    NoteNode& note = doc.notes[index];
    note.SetTitle(title.c_str());
    note.SetText(text.c_str(), "", "", true);
    note.date_created = kFixtureTime;
    note.date_modified = kFixtureTime;
    return index;
}

inline FixtureIds build_fixture_document(NoteDocument& doc) {
    doc.title = "Fixture";
    FixtureIds ids;
    const int a = add_note(doc, "", "Alpha", "alpha text");
    ids.a = doc.notes[a].id;
    doc.AddNotePicture(doc.notes[a], 10, "dot.png", doctest::encoded_picture(2, 2, "png"), true);
    doc.notes[a].SetTags("red;blue");
    doc.notes[a].custom_properties = {{"colour", "red"}};
    ids.a1 = doc.notes[add_note(doc, ids.a, "Alpha one", "a1 text")].id;
    const int a2 = add_note(doc, ids.a, "Alpha two", "a2 text");
    ids.a2 = doc.notes[a2].id;
    doc.notes[a2].title_link.url = "https://example.org/a2";
    doc.notes[a2].title_link.text = "Alpha two";
    const int b = add_note(doc, "", "Beta", "beta text");
    ids.b = doc.notes[b].id;
    AttachmentInfo attachment;
    attachment.title = "b.txt";
    attachment.data = kAttachmentBytes;
    attachment.size = static_cast<int>(kAttachmentBytes.size());
    attachment.created = kFixtureTime;
    attachment.code = "code-b";
    doc.notes[b].attachments.push_back(attachment);
    doc.notes[b].has_attachments = true;
    const int c = add_note(doc, "", "Clone", "");
    doc.notes[c].clone_source_id = ids.a1;
    ids.c = doc.notes[c].id;
    doc.CheckClones();
    for (NoteNode& note : doc.notes) {
        if (!note.IsClone()) {
            note.UpdateHashes();
        }
    }
    return ids;
}

inline DocumentWalk walk_all(NoteDocument& doc) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return walk;
}

// Saves |doc| as a file of its own at |path| (the format by the extension);
// |doc| stays without a file.
inline void save_copy(NoteDocument& doc, const std::string& path, const std::string& password) {
    ASSERT_EQ(doc.Save(path, walk_all(doc), false, 0, "", password, 0, 0, true), kSaveOk) << path;
}

// A JSON value of a request body.
struct JsonArg {
    JsonArg(int value) : kind(kInt), number(value) {}
    JsonArg(int64_t value) : kind(kInt), number(value) {}
    JsonArg(const char* value) : kind(kText), text(value) {}
    JsonArg(std::string value) : kind(kText), text(std::move(value)) {}
    enum Kind { kInt, kText } kind;
    int64_t number = 0;
    std::string text;
};

inline std::string json_body(std::initializer_list<std::pair<const char*, JsonArg>> members) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, value] : members) {
        writer.Key(key);
        if (value.kind == JsonArg::kInt) {
            writer.Int64(value.number);
        } else {
            writer.String(value.text.data(), static_cast<rapidjson::SizeType>(value.text.size()));
        }
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Route tests on stored documents: the formats registered as the server
// registers them, an admin session, and the open documents closed after
// every test.
class StoredDocumentTest : public RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        register_document_formats();
        session_ = Session(1, "admin");
    }
    void TearDown() override {
        close_all_documents();
        RouteTest::TearDown();
    }

    // Adds a DOCUMENTS row named "doc" + |extension| and stores |bytes| as its
    // file, as an upload does. Returns the id.
    int32_t StoreBytes(const std::string& extension, const std::string& bytes) {
        DocumentInfo info;
        info.name = "doc" + extension;
        info.uid = "uid";
        info.title = "stored";
        const int64_t id = server_state().storage.AddDocument(info);
        EXPECT_GT(id, 0);
        const std::string temp = make_temp_file_path(Temp());
        write_file(temp, bytes);
        EXPECT_TRUE(server_state().storage.SetDocumentFile(id, temp));
        return static_cast<int32_t>(id);
    }

    // Saves |doc| in the format of |extension| and stores it.
    int32_t Store(NoteDocument& doc, const std::string& extension, const std::string& password) {
        const std::string source = dir_.File("source" + std::to_string(++stored_) + extension);
        save_copy(doc, source, password);
        return StoreBytes(extension, read_file(source));
    }

    // The fixture document stored in |format|.
    int32_t StoreFixture(const StoredFormat& format, FixtureIds& ids) {
        NoteDocument doc;
        ids = build_fixture_document(doc);
        return Store(doc, format.extension, format.password);
    }

    std::string StoredPath(int32_t id) {
        std::string file;
        EXPECT_TRUE(server_state().storage.GetDocumentFile(id, file));
        return server_state().storage.StoredFilePath(file);
    }

    // Closes the open copies and loads the stored file of |id| into |doc|,
    // every note with all its parts.
    void Reopen(int32_t id, const std::string& password, NoteDocument& doc) {
        close_all_documents();
        ASSERT_EQ(doc.Load(StoredPath(id), password, 0, true, false, -1), kLoadOk);
        doc.LoadAllNodes();
    }

    // Runs a note-level route with the admin session.
    int Post(RequestHandler handler, const std::string& body, xHttpResponse* reply = nullptr) {
        return Call(handler, "/document/route", body, session_, reply);
    }

    std::string session_;
    int stored_ = 0;
};

// The tree of |doc| is sound: IDs unique, every parent present, every note
// reached from the top level, the children of each parent at 0, 1, 2, ...
inline void expect_sound_tree(const rapidjson::Value& notes) {
    ASSERT_TRUE(notes.IsArray());
    std::map<std::string, std::string> parent_of;
    std::map<std::string, std::vector<int>> positions;
    for (const auto& note : notes.GetArray()) {
        const std::string id = note["id"].GetString();
        EXPECT_TRUE(parent_of.emplace(id, note["pid"].GetString()).second) << "ID twice: " << id;
        positions[note["pid"].GetString()].push_back(note["pos"].GetInt());
    }
    for (const auto& [id, parent] : parent_of) {
        std::string at = id;
        size_t steps = 0;
        while (!at.empty() && steps <= parent_of.size()) {
            auto it = parent_of.find(at);
            ASSERT_NE(it, parent_of.end()) << "unknown parent " << at;
            at = it->second;
            ++steps;
        }
        EXPECT_TRUE(at.empty()) << "parent loop through " << id;
    }
    for (auto& [parent, list] : positions) {
        std::sort(list.begin(), list.end());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i], static_cast<int>(i)) << "children of '" << parent << "'";
        }
    }
}

}  // namespace qbtest
