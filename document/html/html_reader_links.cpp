// The HTML reader's A and IMG tags: note IDs, the note's own link, links and
// anchors in the text, attachments as base64 data links, and pictures as
// base64 data URIs (the note's icon in the title part, a picture in the
// text otherwise).

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "document/document_memory.h"
#include "document/heap_bytes.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "document/pix_memory_manager.h"
#include "foundation/base64.h"
#include "foundation/debug_log.h"
#include "foundation/paths.h"
#include "foundation/string_utf8.h"
#include "foundation/text_helpers.h"

namespace {

// The A attribute text that marks an anchor, the start of a data link's
// bytes, and the scheme that relative links get.
constexpr std::string_view kAnchorName = "name=\"";
constexpr std::string_view kBase64Marker = "base64,";
constexpr std::string_view kFileScheme = "file://";

using heap_bytes::of;

// A node of one of the document's maps keyed by a text, beside what its
// key and value hold.
constexpr int64_t kMapEntryBytes = heap_bytes::block(
    heap_bytes::kTreeNodeLinks + sizeof(std::pair<const std::string, std::string>));

bool starts_with_nocase(const std::string& text, const char* prefix) {
    return StringUtf8(text).StartsWith(prefix, false);
}

// base64 text -> bytes; CR, LF and '=' are passed over.
std::string decode_base64(const char* text, size_t length) {
    if (length == 0) {
        return std::string();
    }
    const int n = length > INT32_MAX - 1 ? INT32_MAX - 1 : static_cast<int>(length);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    const int written = CBase64().Decode(text, n, out.data());
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

// Splits a link's "#" target note ID off `href`. The URL part before the
// "#" keeps the split only when it is empty or names a document file
// ("file://" or "lua://" and the document's path); any other URL keeps its
// fragment and gets no target note.
void split_note_target(std::string& href, std::string& target_id) {
    const size_t hash = href.find('#');
    if (hash == std::string::npos) {
        return;
    }
    target_id = href.substr(hash + 1);
    std::string url = href.substr(0, hash);
    if (!url.empty()) {
        bool keep = false;
        for (const char* prefix : {"file://", "lua://"}) {
            if (starts_with_nocase(url, prefix)) {
                const std::string rest = url.substr(std::strlen(prefix));
                keep = rest.empty() || is_document_file(rest.c_str());
                break;
            }
        }
        if (!keep) {
            target_id.clear();
            url = href;
        }
    }
    href = url;
}

}  // namespace

void FormatIO_HTML::ClearOpenLink() {
    href_.clear();
    link_text_.clear();
    attachment_title_.clear();
    attachment_hash_.clear();
    attachment_code_.clear();
    link_start_ = -1;
    in_link_ = false;
}

void FormatIO_HTML::TakeNoteID(const std::string& id) {
    NoteDocument& doc = *document;
    const int holder = doc.GetIdxFromID(id);
    if (holder < 0) {
        if (note_pending_) {
            InsertPendingNote(id);
        } else {
            doc.UpdateNodeID(current_note_, id);
        }
        return;
    }
    const NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    duplicate_ids_[id] = note->id;
    CountDocumentItem(kMapEntryBytes + of(id) + of(note->id));
    debug_log(3, "Two notes with same ID (%s): [%s][%s]. New one changed to: (%s).\n", id.c_str(),
              doc.notes[holder].title.c_str(), note->title.c_str(), note->id.c_str());
}

void FormatIO_HTML::OnLinkBegin(const std::string& attributes) {
    // A pending note is not made here: its anchor may give its ID.
    if (!note_pending_ && !CurrentNote()) {
        return;
    }
    ClearOpenLink();
    if (read_target_ != kReadNoteTitle) {
        read_target_ = kReadNoteText;
        if (ParseLinkTag(attributes, false)) {
            in_link_ = true;
        } else {
            href_.clear();
        }
        return;
    }
    std::string name;
    if (GetAttribute(attributes, "name", name)) {
        if (!name.empty()) {
            TakeNoteID(name);
        }
    } else {
        GetAttribute(attributes, "title", attachment_title_);
    }
    ParseLinkTag(attributes, true);
    GetAttribute(attributes, "hash", attachment_hash_);
    GetAttribute(attributes, "code", attachment_code_);
}

bool FormatIO_HTML::ParseLinkTag(const std::string& attributes, bool title) {
    std::string href;
    if (GetAttribute(attributes, "href", href) || GetAttribute(attributes, "HREF", href)) {
        if (!href.empty() && (href.back() == '"' || href.back() == '\'')) {
            href.pop_back();
        }
        constexpr const char* kOpenWindow = "javascript:open_window('";
        const size_t js = href.find(kOpenWindow);
        if (js != std::string::npos) {
            href = href.substr(js + std::strlen(kOpenWindow));
            if (href.size() > 1) {
                href.resize(href.size() - 2);
            }
        }
        UnescapeUri(href);
        if (!href.empty() && href.find(':') == std::string::npos && href.front() != '#') {
            if (is_absolute_path(href)) {
                href = "file://" + href;
            } else {
                std::string local = get_dir_part(path_.c_str()) + href;
                replace_char(local, '\\', '/');
                // A folder on this system begins with '/', which is the
                // third slash of the URL itself.
                href = (local.empty() || local.front() != '/' ? "file:///" : "file://") + local;
            }
        }
        href_ = std::move(href);
        link_start_ = title ? 0 : CurrentPosition();
        return true;
    }
    if (title) {
        return false;
    }
    href_ = attributes;
    if (href_.find("name=\"") != std::string::npos) {
        in_link_ = true;
        link_start_ = CurrentPosition();
        return true;
    }
    return false;
}

void FormatIO_HTML::OnLinkEnd() {
    NoteNode* note = CurrentNote();
    NoteDocument& doc = *document;
    std::string target_id;
    bool attachment = false;
    size_t attachment_at = 0;  // where the attachment's base64 data begins in href_
    if (!href_.empty()) {
        const size_t name_at = href_.find(kAnchorName);
        if (name_at != std::string::npos) {
            if (!link_text_.empty() || read_target_ == kReadNoteTitle) {
                return;  // the open link stays until the next A start tag
            }
            const size_t begin = name_at + kAnchorName.size();
            const size_t end = href_.find('"', begin);
            // Taken as written: the writer writes anchor names unescaped.
            const std::string name =
                href_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            if (!name.empty() &&
                MayAddItem(static_cast<size_t>(note->rich_text.anchors.GetCount()),
                           note->rich_text.anchors.GetCapacity(), sizeof(AnchorInfo))) {
                AnchorInfo anchor;
                anchor.name = name;
                anchor.offset = link_start_;
                note->rich_text.anchors.Add(anchor, 0);
                CountNoteItem(of(name));
                // A name met again in the document takes no new entry.
                const auto [at, added] = doc.anchors.insert_or_assign(name, note->id);
                CountDocumentItem(added ? kMapEntryBytes + of(at->first) + of(at->second) : 0);
            }
            ClearOpenLink();
            return;
        }
        split_note_target(href_, target_id);
        // A data link is an attachment, also one of zero bytes.
        if (href_.starts_with("data:")) {
            const size_t data = href_.find(kBase64Marker);
            if (data != std::string::npos) {
                attachment_at = data + kBase64Marker.size();
                attachment = true;
            }
        }
    }
    // The bytes a large attachment decodes to are counted before they are.
    if (attachment && href_.size() - attachment_at >= kLargeEvent &&
        !MayGrow(heap_bytes::block(static_cast<int64_t>(href_.size() - attachment_at)))) {
        ClearOpenLink();
        return;
    }
    if (attachment && !MayAddItem(note->attachments.size(), note->attachments.capacity(),
                                  sizeof(AttachmentInfo))) {
        ClearOpenLink();
        return;
    }
    if (attachment) {
        AttachmentInfo info;
        info.title = attachment_title_;
        info.data = decode_base64(href_.data() + attachment_at, href_.size() - attachment_at);
        info.created = 0;
        info.size = static_cast<int>(info.data.size());
        info.hash = attachment_hash_;
        info.code = attachment_code_;
        CountNoteItem(attachment_heap_bytes(info));
        note->attachments.push_back(std::move(info));
        note->has_attachments = true;
    } else if (!href_.empty() || !target_id.empty()) {
        if (starts_with_nocase(href_, "file://http://") ||
            starts_with_nocase(href_, "file://ftp://")) {
            href_.erase(0, kFileScheme.size());
        }
        LinkInfo link;
        link.text = link_text_;
        link.url = href_;
        link.note_id = target_id;
        link.offset = link_start_;
        link.UpdateLength(true);
        if (read_target_ == kReadNoteTitle) {
            note->title_link = link;
        } else if (MayAddItem(static_cast<size_t>(note->rich_text.links.GetCount()),
                              note->rich_text.links.GetCapacity(), sizeof(LinkInfo))) {
            note->rich_text.links.Add(link, 0);
            CountNoteItem(link_heap_bytes(link));
        }
    }
    ClearOpenLink();
}

void FormatIO_HTML::ParseImgTag(const std::string& attributes) {
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    std::string title;
    GetAttribute(attributes, "title", title);
    const std::string& text = attributes;
    bool png = true;
    size_t at = text.find("src=\"data:image/png;base64,");
    if (at == std::string::npos) {
        png = false;
        at = text.find("src=\"data:image/jpeg;base64,");
        if (at == std::string::npos) {
            return;
        }
    }
    const size_t begin = text.find(',', at) + 1;
    size_t end = text.find('"', begin);
    if (end == std::string::npos) {
        end = text.size();
    }
    const std::string bytes = decode_base64(text.data() + begin, end - begin);
    NoteDocument& doc = *document;
    if (read_target_ != kReadNoteTitle) {
        const PicList& pictures = note->rich_text.pictures;
        if (!MayAddItem(static_cast<size_t>(pictures.GetCount()), pictures.GetCapacity(),
                        sizeof(PixInfo))) {
            return;
        }
        if (doc.AddNotePicture(*note, note->rich_text.GetLength(), title, bytes, png)) {
            ++pictures_in_note_;
            CountNoteItem(picture_heap_bytes(
                note->rich_text.pictures[note->rich_text.pictures.GetCount() - 1]));
        }
        return;
    }
    // The icon is decoded once to prove it is a picture (PNG or JPEG only);
    // the document keeps its encoded bytes and decodes it again when shown,
    // so a read holds at most one decoded picture at a time.
    // Its pixels are held for a moment: a bounded read counts them first.
    GdkPixbuf* pixbuf = PixInfo::LoadFromBuffer(
        bytes.data(), bytes.size(), -1, -1,
        [this](int64_t pixel_bytes) { return MayGrow(heap_bytes::block(pixel_bytes)); });
    if (!pixbuf) {
        debug_log(2, "Failed to decode the image data (len=%d, title='%s'), document offset: %d!\n",
                  static_cast<int>(end - begin), title.c_str(), static_cast<int>(GetOffset()));
        return;
    }
    g_object_unref(pixbuf);
    PixInfo icon;
    icon.bytes = bytes;
    icon.offset = doc.next_icon_offset;
    icon.title = title;
    icon.png = png;
    CountDocumentItem(picture_heap_bytes(icon) + kMapEntryBytes + of(note->id));
    doc.icon_pictures.Push(icon);
    doc.note_icons[note->id] = icon.offset;
    ++doc.next_icon_offset;
    note->icon_type = kIconDocumentPicture;
    char number[16];
    std::snprintf(number, sizeof number, "%d", icon.offset);
    note->icon_info = number;
}
