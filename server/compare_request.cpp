#include "server/compare_request.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>

#include "foundation/handler_turn.h"
#include "net/work_pieces.h"
#include "server/checkpointed_stream.h"
#include "server/document_id.h"
#include "server/route_support.h"

namespace {

// The members the compare reads; kIgnore for every other member and for a
// name given again after its first member.
enum Field : uint8_t {
    kIgnore,
    // The body object.
    kDocId,
    kPassword,
    kDocTitle,
    kNotes,
    kBookmarksHash,
    kCustomPropsHash,
    kPropsModified,
    kReadOnly,
    // A note.
    kNoteId,
    kParentId,
    kCloneOf,
    kPosition,
    kModified,
    kNoteTitle,
    kHash,
    kAttachments,
    // An attachment.
    kAttName,
    kAttHash,
    kAttSize,
    kAttCode,
};

constexpr uint32_t bit(Field field) {
    return uint32_t{1} << field;
}

// What an open array or object is.
enum class Kind : uint8_t {
    kBody,        // the body object
    kNoteList,    // the body's "notes"
    kNote,        // an element of "notes"
    kAttachList,  // a note's "attachments"
    kAttachment,  // an element of "attachments"
    kSkipped,     // anything else, and all inside it
};

struct NamedField {
    std::string_view name;
    Field field;
};

constexpr NamedField kBodyFields[] = {
    {"id", kDocId},
    {"password", kPassword},
    {"title", kDocTitle},
    {"notes", kNotes},
    {"bookmarks_hash", kBookmarksHash},
    {"custom_props_hash", kCustomPropsHash},
    {"props_modified", kPropsModified},
    {"read_only", kReadOnly},
};
constexpr NamedField kNoteFields[] = {
    {"id", kNoteId},         {"pid", kParentId},
    {"cloneof", kCloneOf},   {"pos", kPosition},
    {"modified", kModified}, {"title", kNoteTitle},
    {"hash", kHash},         {"attachments", kAttachments},
};
constexpr NamedField kAttachmentFields[] = {
    {"name", kAttName},
    {"hash", kAttHash},
    {"size", kAttSize},
    {"code", kAttCode},
};

template <size_t N>
Field find_field(const NamedField (&fields)[N], std::string_view name) {
    for (const NamedField& named : fields) {
        if (named.name == name) {
            return named.field;
        }
    }
    return kIgnore;
}

// Members an object must have; present ones were checked as they came.
constexpr uint32_t kBodyRequired = bit(kDocId) | bit(kPassword) | bit(kDocTitle) | bit(kNotes);
constexpr uint32_t kNoteRequired = bit(kNoteId) | bit(kParentId) | bit(kCloneOf);
constexpr uint32_t kAttachmentRequired = bit(kAttName) | bit(kAttHash);

// Members whose value of another type is a defect (the optional document
// values of another type keep their defaults instead).
constexpr uint32_t kTyped = kBodyRequired | kNoteRequired | kAttachmentRequired | bit(kPosition) |
                            bit(kModified) | bit(kNoteTitle) | bit(kHash) | bit(kAttachments) |
                            bit(kAttSize) | bit(kAttCode);

// The value's text when it is a string without NUL bytes.
bool text_value(const rapidjson::Value& value, std::string_view& out) {
    if (!value.IsString()) {
        return false;
    }
    const std::string_view text(value.GetString(), value.GetStringLength());
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return false;
    }
    out = text;
    return true;
}

// The value as a signed 32-bit integer, when it is a JSON integer in range.
bool int32_value(const rapidjson::Value& value, int32_t& out) {
    if (!value.IsInt()) {
        return false;
    }
    out = value.GetInt();
    return true;
}

// The value as an unsigned 32-bit integer, when it is a JSON integer in range.
bool uint32_value(const rapidjson::Value& value, uint32_t& out) {
    if (!value.IsUint()) {
        return false;
    }
    out = value.GetUint();
    return true;
}

// Notes (or steps between them) between two checkpoints of the checks
// after the parse.
constexpr int64_t kNotesPerCheckpoint = 256;

// Index entries or notes freed between two checkpoints (Release).
constexpr int64_t kFreedPerCheckpoint = 8192;

// The zero bytes after the copy of the body: the UTF-8 check takes a lead
// byte's continuation bytes (up to three) before it looks at them.
constexpr size_t kPadding = 4;

}  // namespace

// The SAX handler of Read: builds the description as the parser reports the
// body and stops the parse (false) at the first defect. Scalars reach it as
// rapidjson values, so that the type tests (IsInt, IsUint, ...) are the
// same as on a parsed tree; strings are views into the body parsed in place.
class DescriptionReader {
  public:
    explicit DescriptionReader(ClientDescription& out) : out_(out) {}

    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }

    bool Null() { return Scalar(rapidjson::Value()); }
    bool Bool(bool b) { return Scalar(rapidjson::Value(b)); }
    bool Int(int i) { return Scalar(rapidjson::Value(i)); }
    bool Uint(unsigned u) { return Scalar(rapidjson::Value(u)); }
    bool Int64(int64_t i) { return Scalar(rapidjson::Value(i)); }
    bool Uint64(uint64_t u) { return Scalar(rapidjson::Value(u)); }
    bool Double(double d) { return Scalar(rapidjson::Value(d)); }
    // Not reported without kParseNumbersAsStringsFlag.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(rapidjson::Value()); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return Scalar(rapidjson::Value(text, length));
    }

    bool Key(const char* text, rapidjson::SizeType length, bool) {
        Frame& frame = frames_[depth_ - 1];
        const std::string_view name(text, length);
        Field field = kIgnore;
        switch (frame.kind) {
            case Kind::kBody:
                field = find_field(kBodyFields, name);
                break;
            case Kind::kNote:
                field = find_field(kNoteFields, name);
                break;
            case Kind::kAttachment:
                field = find_field(kAttachmentFields, name);
                break;
            default:
                break;
        }
        if (field != kIgnore && (frame.seen & bit(field)) != 0) {
            field = kIgnore;  // the first member of a name counts
        }
        frame.seen |= bit(field);
        pending_ = field;
        return true;
    }

    bool StartObject() {
        if (!Enter()) {
            return false;
        }
        if (depth_ == 0) {
            return Push(Kind::kBody);
        }
        switch (frames_[depth_ - 1].kind) {
            case Kind::kSkipped:
                return Push(Kind::kSkipped);
            case Kind::kNoteList:
                room_in_pieces(out_.notes_);
                out_.notes_.emplace_back();
                return Push(Kind::kNote);
            case Kind::kAttachList:
                room_in_pieces(out_.notes_.back().attachments);
                out_.notes_.back().attachments.emplace_back();
                return Push(Kind::kAttachment);
            default:
                return MemberContainer(false);
        }
    }

    bool EndObject(rapidjson::SizeType) {
        const Frame& frame = frames_[--depth_];
        switch (frame.kind) {
            case Kind::kBody:
                return (frame.seen & kBodyRequired) == kBodyRequired ||
                       Fail("\"id\", \"password\", \"title\" or \"notes\" missing");
            case Kind::kNote:
                return (frame.seen & kNoteRequired) == kNoteRequired ||
                       NoteFail("\"id\", \"pid\" or \"cloneof\" missing");
            case Kind::kAttachment:
                return (frame.seen & kAttachmentRequired) == kAttachmentRequired ||
                       AttachmentFail("\"name\" or \"hash\" missing");
            default:
                return true;
        }
    }

    bool StartArray() {
        if (!Enter()) {
            return false;
        }
        if (depth_ == 0) {
            return Fail("the body is not an object");
        }
        switch (frames_[depth_ - 1].kind) {
            case Kind::kSkipped:
                return Push(Kind::kSkipped);
            case Kind::kNoteList:
                return ElementFail();
            case Kind::kAttachList:
                return ElementFail();
            default:
                return MemberContainer(true);
        }
    }

    bool EndArray(rapidjson::SizeType) {
        --depth_;
        return true;
    }

  private:
    struct Frame {
        Kind kind = Kind::kSkipped;
        uint32_t seen = 0;  // bits of the fields met in this object
    };

    // One more level; refuses the level past kMaxJsonDepth before the parser
    // goes into it, so neither the parser nor this reader grows with it.
    bool Enter() {
        if (depth_ >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    bool Push(Kind kind) {
        frames_[depth_++] = Frame{kind, 0};
        return true;
    }

    // An array or object as the value of a member of the current object.
    bool MemberContainer(bool array) {
        const Field field = pending_;
        pending_ = kIgnore;
        if (array && field == kNotes) {
            return Push(Kind::kNoteList);
        }
        if (array && field == kAttachments) {
            return Push(Kind::kAttachList);
        }
        if ((kTyped & bit(field)) != 0) {
            return Mistyped(field);
        }
        return Push(Kind::kSkipped);
    }

    bool Scalar(const rapidjson::Value& value) {
        if (depth_ == 0) {
            return Fail("the body is not an object");
        }
        switch (frames_[depth_ - 1].kind) {
            case Kind::kSkipped:
                return true;
            case Kind::kNoteList:
            case Kind::kAttachList:
                return ElementFail();
            default:
                break;
        }
        const Field field = pending_;
        pending_ = kIgnore;
        return Assign(field, value) || Mistyped(field);
    }

    // Stores the member's value; false when it is of the wrong type.
    bool Assign(Field field, const rapidjson::Value& value) {
        switch (field) {
            case kIgnore:
                return true;
            case kDocId:
                if (!is_document_id_value(value)) {
                    return false;
                }
                out_.document_id_ = value.GetInt();
                return true;
            case kPassword: {
                std::string_view text;
                if (!text_value(value, text)) {
                    return false;
                }
                out_.password_.assign(text);
                return true;
            }
            case kDocTitle:
                return text_value(value, out_.title_);
            case kNotes:
                return false;
            case kBookmarksHash:
                out_.bookmarks_hash_ = value.IsUint64() ? value.GetUint64() : 0;
                return true;
            case kCustomPropsHash:
                out_.custom_props_hash_ = value.IsUint64() ? value.GetUint64() : 0;
                return true;
            case kPropsModified:
                out_.props_modified_ = value.IsUint() ? value.GetUint() : 0;
                return true;
            case kReadOnly:
                out_.read_only_ = value.IsBool() && value.GetBool();
                return true;
            case kNoteId:
                return text_value(value, Note().id) && !Note().id.empty();
            case kParentId:
                return text_value(value, Note().parent_id);
            case kCloneOf:
                return text_value(value, Note().clone_of);
            case kPosition:
                return int32_value(value, Note().position);
            case kModified:
                return uint32_value(value, Note().modified);
            case kNoteTitle:
                return text_value(value, Note().title);
            case kHash:
                return text_value(value, Note().hash);
            case kAttachments:
                return false;
            case kAttName:
                return text_value(value, Attachment().name);
            case kAttHash:
                return text_value(value, Attachment().hash);
            case kAttSize:
                return int32_value(value, Attachment().size);
            case kAttCode:
                return text_value(value, Attachment().code);
        }
        return false;
    }

    ClientNote& Note() { return out_.notes_.back(); }
    ClientAttachment& Attachment() { return out_.notes_.back().attachments.back(); }

    bool Mistyped(Field field) {
        switch (field) {
            case kDocId:
            case kPassword:
            case kDocTitle:
                return Fail("\"id\", \"password\" or \"title\" mistyped");
            case kNotes:
                return Fail("\"notes\" is not an array");
            case kNoteId:
            case kParentId:
            case kCloneOf:
                return NoteFail("\"id\", \"pid\" or \"cloneof\" mistyped or \"id\" empty");
            case kAttachments:
                return NoteFail("\"attachments\" is not an array");
            case kAttName:
            case kAttHash:
            case kAttSize:
            case kAttCode:
                return AttachmentFail("a member mistyped");
            default:
                return NoteFail("\"pos\", \"modified\", \"title\" or \"hash\" mistyped");
        }
    }

    // An element of "notes" or "attachments" that is no object.
    bool ElementFail() {
        if (frames_[depth_ - 1].kind == Kind::kNoteList) {
            return Fail("note " + std::to_string(out_.notes_.size()) + ": not an object");
        }
        return Fail("note " + std::to_string(out_.notes_.size() - 1) + ": attachment " +
                    std::to_string(Note().attachments.size()) + ": not an object");
    }

    bool NoteFail(const std::string& problem) {
        return Fail("note " + std::to_string(out_.notes_.size() - 1) + ": " + problem);
    }

    bool AttachmentFail(const std::string& problem) {
        return NoteFail("attachment " + std::to_string(Note().attachments.size() - 1) + ": " +
                        problem);
    }

    bool Fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    ClientDescription& out_;
    Frame frames_[kMaxJsonDepth];
    int depth_ = 0;
    Field pending_ = kIgnore;  // the member whose value comes next
    bool too_deep_ = false;
    std::string error_;
};

void ClientDescription::Release() {
    // The index and the notes point into the text: they go first, the
    // notes a share of them at a time.
    ClearIndex();
    handler_checkpoint();
    while (!notes_.empty()) {
        const size_t keep =
            notes_.size() -
            std::min<size_t>(notes_.size(), static_cast<size_t>(kFreedPerCheckpoint));
        notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(keep), notes_.end());
        handler_checkpoint();
    }
    // The buffers themselves: many MiB each for many notes.
    release_pages(notes_.data(), notes_.capacity() * sizeof(ClientNote));
    std::vector<ClientNote>().swap(notes_);
    handler_checkpoint();
    release_pages(text_.get(), text_bytes_);
    Clear();
}

void ClientDescription::ClearIndex() {
    // An empty map again, holding nothing of the pool, before the pool goes.
    index_ = std::pmr::unordered_map<std::string_view, int>(&index_pool_);
    index_pool_.release();
}

void ClientDescription::Clear() {
    text_.reset();
    text_bytes_ = 0;
    document_id_ = 0;
    password_.clear();
    title_ = {};
    bookmarks_hash_ = 0;
    custom_props_hash_ = 0;
    props_modified_ = 0;
    read_only_ = false;
    notes_.clear();
    ClearIndex();
    parse_result_.Clear();
}

ReadResult ClientDescription::Read(const std::string& text, std::string& error) {
    Clear();
    // The text ends at its first NUL byte, as a C string does; the copy is
    // parsed in place, and its texts stay as the description's views.
    const size_t length = c_length_in_pieces(text);
    text_ = std::make_unique_for_overwrite<char[]>(length + kPadding);
    text_bytes_ = length + kPadding;
    copy_in_pieces(text_.get(), text.data(), length);
    std::memset(text_.get() + length, 0, kPadding);

    DescriptionReader handler(*this);
    rapidjson::Reader reader;
    rapidjson::InsituStringStream insitu(text_.get());
    CheckpointedStream<rapidjson::InsituStringStream> stream(insitu);
    // Recursive descent is safe: the handler refuses every level past
    // kMaxJsonDepth before the parser enters it.
    parse_result_ =
        reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag>(stream,
                                                                                          handler);
    ReadResult result = ReadResult::kOk;
    if (handler.too_deep()) {
        result = ReadResult::kTooDeep;
        error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } else if (!handler.error().empty()) {
        result = ReadResult::kRefused;
        error = handler.error();
    } else if (parse_result_.IsError()) {
        result = ReadResult::kNotJson;
        error = "not JSON: error " + std::to_string(parse_result_.Code()) + " at offset " +
                std::to_string(parse_result_.Offset());
    } else if (!IndexNotes(error) || !ParentsEnd(error)) {
        result = ReadResult::kRefused;
    }
    if (result != ReadResult::kOk) {
        const rapidjson::ParseResult kept = parse_result_;
        Clear();
        parse_result_ = kept;
    }
    return result;
}

bool ClientDescription::IndexNotes(std::string& error) {
    index_.reserve(notes_.size());
    CheckpointEvery checkpoints(kNotesPerCheckpoint);
    for (size_t i = 0; i < notes_.size(); ++i) {
        checkpoints.Count();
        if (!index_.emplace(notes_[i].id, static_cast<int>(i)).second) {
            error = "note " + std::to_string(i) + ": its ID is given twice";
            return false;
        }
    }
    return true;
}

bool ClientDescription::ParentsEnd(std::string& error) const {
    // Each note is walked up once: a chain stops at a note already known to
    // end (state 2), at a parent ID no note carries, or at the top; meeting
    // a note of the chain being walked (state 1) is a loop.
    std::vector<uint8_t> state(notes_.size(), 0);
    std::vector<int> chain;
    CheckpointEvery checkpoints(kNotesPerCheckpoint);
    for (size_t start = 0; start < notes_.size(); ++start) {
        checkpoints.Count();
        chain.clear();
        int current = static_cast<int>(start);
        while (current >= 0 && state[current] == 0) {
            checkpoints.Count();
            state[current] = 1;
            chain.push_back(current);
            current = Find(notes_[current].parent_id);
        }
        if (current >= 0 && state[current] == 1) {
            error = "note " + std::to_string(current) + ": its parent IDs lead back to itself";
            return false;
        }
        for (int walked : chain) {
            state[walked] = 2;
        }
    }
    return true;
}

int ClientDescription::Find(std::string_view id) const {
    if (id.empty()) {
        return -1;
    }
    auto it = index_.find(id);
    return it == index_.end() ? -1 : it->second;
}
