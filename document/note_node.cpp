/*
 * Copies, empties and tests notes, and turns a string into its hexadecimal SHA-1. Copying is
 * layered: assignment takes the identity and calls CopyData, which takes dates, title and display
 * state and calls CopyContent for the rest, so a caller picks the layer by how much of the target
 * must survive. The members are listed by hand: a field added to the class is missing from copies
 * until one of these layers assigns it.
 */
#include "document/note_node.h"

#include <algorithm>

#include "foundation/handler_turn.h"
#include "foundation/sha1.h"
#include "foundation/sha256.h"

void calc_sha1_hex(const std::string& input, std::string& output) {
    // In parts of some hundred microseconds, a handler's checkpoint after
    // each: a note's text may be a hundred megabytes.
    constexpr size_t kPart = 256 * 1024;
    Sha1Context sha;
    // 600 KiB goes in as 256, 256 and 88 KiB. Empty input skips the loop and still yields the 40
    // characters of a digest over no bytes.
    for (size_t at = 0; at < input.size(); at += kPart) {
        sha.Update(input.data() + at, std::min(kPart, input.size() - at));
        handler_checkpoint();
    }
    sha.Final();
    unsigned char digest[kSha1DigestSize];
    sha.GetHash(digest);
    // The input is fully read by now, so both parameters may name the same string.
    output.clear();
    output.reserve(2 * kSha1DigestSize);
    for (unsigned char byte : digest) {
        output += hex_digit(byte >> 4);
        output += hex_digit(byte & 0x0F);
    }
}

NoteNode::NoteNode(const NoteNode& other) : NoteNode() {
    *this = other;
}

NoteNode& NoteNode::operator=(const NoteNode& other) {
    if (this == &other) {
        return *this;
    }
    id = other.id;
    parent_id = other.parent_id;
    position = other.position;
    CopyData(other);
    return *this;
}

void NoteNode::CopyData(const NoteNode& other) {
    date_created = other.date_created;
    date_modified = other.date_modified;
    if (this != &other) {
        title = other.title;
    }
    view_a_ = other.view_a_;
    view_b_ = other.view_b_;
    view_c_ = other.view_c_;
    expanded = other.expanded;
    marked = other.marked;
    CopyContent(other);
}

void NoteNode::CopyContent(const NoteNode& other) {
    if (this == &other) {
        return;
    }
    icon_type = other.icon_type;
    icon_info = other.icon_info;
    rich_text.CopyInParts(other.rich_text);
    text_hash = other.text_hash;
    html_hash = other.html_hash;
    tags = other.tags;
    view_a_ = other.view_a_;
    view_b_ = other.view_b_;
    view_c_ = other.view_c_;
    finished = other.finished;
    title_link = other.title_link;
    attachments = other.attachments;
    has_attachments = other.has_attachments;
    read_only = other.read_only;
    is_template = other.is_template;
    task = other.task;
    custom_properties = other.custom_properties;
    syntax_highlight = other.syntax_highlight;
    clone_source_id = other.clone_source_id;
    clone_ids = other.clone_ids;
    use_custom_text_color = other.use_custom_text_color;
    use_custom_bkg_color = other.use_custom_bkg_color;
    use_custom_font = other.use_custom_font;
    use_custom_note_bkg_color = other.use_custom_note_bkg_color;
    custom_text_color = other.custom_text_color;
    custom_bkg_color = other.custom_bkg_color;
    custom_note_bkg_color = other.custom_note_bkg_color;
    custom_font = other.custom_font;
}

// The hashes stay although their text goes; UpdateHashes on the emptied note would replace them
// with those of an empty text.
void NoteNode::ClearContents(bool keep_view_values) {
    rich_text.Clear();
    if (!keep_view_values) {
        view_a_ = view_b_ = view_c_ = 0;
    }
    title_link.Clear();
    attachments.clear();
    has_attachments = false;
}

bool NoteNode::IsEmpty(bool ignore_task) const {
    // The flag is tested beside the list because it can be set while the attachments are not
    // loaded. Title and tags do not count as content.
    return rich_text.IsTextEmpty() && !has_attachments && attachments.empty() &&
           custom_properties.empty() && (ignore_task || !task.enabled);
}
