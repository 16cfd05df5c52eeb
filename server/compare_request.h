#pragma once

// The client's description of its copy of a document, as "/document/compare"
// receives it: the document-level values and one entry per note with its
// attachments, in the shape of the "/document/tree" reply.
//
// Read takes the request body as text and reads it in one pass: the JSON
// syntax, its UTF-8, its nesting and every member the compare uses are
// checked while the description is built, without a JSON tree. The texts are
// views into the description's own copy of the body, so they live as long
// as the description. A description that Read accepted is a forest (every
// note ID once, no parent chain that returns to a note), so walks up its
// parents always end.

#include <rapidjson/error/error.h>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ClientAttachment {
    std::string_view name;
    std::string_view hash;
    std::string_view code;  // "" when absent
    int32_t size = 0;
};

struct ClientNote {
    std::string_view id;
    std::string_view parent_id;  // "" for a top-level note
    std::string_view clone_of;   // kept; no decision depends on it
    std::string_view title;      // "" when absent
    std::string_view hash;       // the HTML hash; "" when absent
    int32_t position = 0;
    uint32_t modified = 0;  // seconds since 1970
    std::vector<ClientAttachment> attachments;
};

// Why Read refused a body; each is answered 400.
enum class ReadResult {
    kOk,
    kTooDeep,  // arrays and objects nested deeper than kMaxJsonDepth
    kNotJson,  // not one JSON document of valid UTF-8
    kRefused,  // JSON, but a member the compare uses is missing or mistyped
};

class ClientDescription {
  public:
    ClientDescription() = default;
    // The texts point into the copy of the body this object owns.
    ClientDescription(const ClientDescription&) = delete;
    ClientDescription& operator=(const ClientDescription&) = delete;

    // Reads |text| up to its first NUL byte as one JSON document, as the
    // routes parse their bodies: valid UTF-8, no array or object deeper than
    // kMaxJsonDepth (refused as soon as one opens), nothing after the value.
    // Of the body object, the compare uses: required "id" (signed 32-bit
    // integer), "password" and "title" (strings), "notes" (array); optional,
    // their default when absent or of another type: "bookmarks_hash" and
    // "custom_props_hash" (unsigned 64-bit, 0), "props_modified" (unsigned
    // 32-bit, 0), "read_only" (boolean, false). Other members are ignored;
    // where a name is given twice, its first member counts.
    //
    // Every element of "notes" must be an object with "id" (not empty),
    // "pid" and "cloneof" as strings; "pos" (signed 32-bit integer),
    // "modified" (unsigned 32-bit integer), "title" and "hash" (strings) and
    // "attachments" (array) may be absent but not of another type. Every
    // attachment must be an object with "name" and "hash" as strings;
    // "size" (signed 32-bit integer) and "code" (string) may be absent.
    // No text may hold a NUL byte. The note IDs must differ from each other
    // and no note may be its own ancestor through the parent IDs.
    //
    // Anything else than kOk leaves the description empty and the first
    // defect in |error|.
    ReadResult Read(const std::string& text, std::string& error);

    // The parser's outcome of the last Read (its code and offset for the log
    // when Read gave kNotJson).
    const rapidjson::ParseResult& parse_result() const { return parse_result_; }

    // The index in notes() of the note with this ID; -1 when none.
    int Find(std::string_view id) const;

    int32_t document_id() const { return document_id_; }
    const std::string& password() const { return password_; }
    std::string_view title() const { return title_; }
    uint64_t bookmarks_hash() const { return bookmarks_hash_; }
    uint64_t custom_props_hash() const { return custom_props_hash_; }
    uint32_t props_modified() const { return props_modified_; }
    bool read_only() const { return read_only_; }
    const std::vector<ClientNote>& notes() const { return notes_; }

    // Frees what was read, in pieces with a checkpoint between them
    // (handler_turn.h): a description of many notes takes milliseconds to
    // free at once. Empty afterwards.
    void Release();

  private:
    friend class DescriptionReader;

    void Clear();
    void ClearIndex();
    // False when a note ID is given twice; fills index_.
    bool IndexNotes(std::string& error);
    // False when some note's parent chain returns to a note of the chain.
    bool ParentsEnd(std::string& error) const;

    // The body, parsed in place: the texts below point into it.
    std::unique_ptr<char[]> text_;
    size_t text_bytes_ = 0;
    int32_t document_id_ = 0;
    std::string password_;
    std::string_view title_;
    uint64_t bookmarks_hash_ = 0;
    uint64_t custom_props_hash_ = 0;
    uint32_t props_modified_ = 0;
    bool read_only_ = false;
    std::vector<ClientNote> notes_;
    // The index's nodes come from a pool of their own, freed in a few large
    // pieces: many nodes freed one by one leave the allocator to gather them
    // all up at its next large request, at once.
    std::pmr::monotonic_buffer_resource index_pool_;
    // Note ID -> index in notes_.
    std::pmr::unordered_map<std::string_view, int> index_{&index_pool_};
    rapidjson::ParseResult parse_result_;
};
