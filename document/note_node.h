#pragma once

// One note of a document: identity and tree place, title, rich text,
// attachments, icon, dates, flags, appearance, custom properties, tags, task,
// clone links and the two content hashes.
//
// The document keeps its notes as a flat vector; the tree is each note's
// parent ID and position among its siblings. Invariant after AutoFix: picture
// offsets are strictly increasing and inside the rich text, and every begin
// tag has its matching end.

#include "document/note_color.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "document/attachment_info.h"
#include "document/link_info.h"
#include "document/note_format_hooks.h"
#include "document/rich_text.h"
#include "document/task.h"

// Receives each picture that a text edit is about to remove.
class PictureObserver {
  public:
    virtual ~PictureObserver() = default;
    virtual void OnPictureRemoved(const PixInfo& picture) = 0;
};

// Icon types of a note.
enum NoteIconType : int {
    kIconDocumentPicture = -3,  // a picture stored in the document; icon_info its offset
    kIconNone = -2,
    kIconFile = -1,  // icon_info is the icon file's path
    // 0 and above: a built-in icon (StockIcons); icon_info is its name
};

// The SHA-1 digest of all bytes of `input` as 40 lower-case hexadecimal
// characters.
void calc_sha1_hex(const std::string& input, std::string& output);

class NoteNode {
  public:
    std::string id;                        // 22 characters
    std::string parent_id;                 // empty for a top-level note
    int position = -1;                     // among the siblings; -1 while not placed
    std::string clone_source_id;           // empty unless the note is a clone
    std::map<std::string, int> clone_ids;  // clones of this note: ID -> count
    LinkInfo title_link;                   // the link of the title (offset -1)
    std::vector<AttachmentInfo> attachments;
    bool has_attachments = false;  // also while the attachments are not loaded
    int icon_type = kIconNone;
    std::string icon_info;
    int64_t date_created = 0;   // seconds since 1970
    int64_t date_modified = 0;  // seconds since 1970
    uint8_t finished = 0;       // 0: not finished
    bool expanded = false;
    bool marked = false;
    bool read_only = false;
    bool is_template = false;
    RichText rich_text;
    std::string text_hash;  // SHA-1 of the text
    std::string html_hash;  // SHA-1 of the HTML rendering; the text hash for plain text
    Task task;
    std::vector<std::pair<std::string, std::string>> custom_properties;  // in order
    bool use_custom_text_color = false;
    bool use_custom_bkg_color = false;
    bool use_custom_font = false;
    bool use_custom_note_bkg_color = false;
    NoteColor custom_text_color = {0, 0, 0, 0};
    NoteColor custom_bkg_color = {0, 0, 0, 0};
    std::string custom_font;
    NoteColor custom_note_bkg_color = {0, 0, 0, 0};
    std::string title;
    std::string tags;  // tag names joined by ";"
    std::string syntax_highlight;

    NoteNode() = default;
    NoteNode(const NoteNode& other);
    NoteNode(NoteNode&&) noexcept = default;
    NoteNode& operator=(NoteNode&&) noexcept = default;
    // Identity (ID, parent ID, position), then CopyData.
    NoteNode& operator=(const NoteNode& other);
    virtual ~NoteNode() = default;

    // Everything but the identity: dates, title, view values, expanded and
    // marked, then CopyContent.
    void CopyData(const NoteNode& other);
    // Content and appearance, but neither identity, dates, title, expanded
    // nor marked.
    void CopyContent(const NoteNode& other);
    // Drops the loaded parts (rich text, title link, attachments) of a note
    // that a database format loads on demand; the view values too unless
    // keep_view_values.
    void ClearContents(bool keep_view_values);

    bool IsClone() const { return !clone_source_id.empty(); }
    // No text, no pictures, no attachments (loaded or not), no custom
    // properties and, unless ignore_task, no enabled task.
    bool IsEmpty(bool ignore_task) const;
    bool HasAttachments() const { return has_attachments; }
    void SetTitle(const char* text) { title = text ? text : ""; }
    void SetTags(const char* text) { tags = text ? text : ""; }
    void SetSyntaxHighlight(const char* text) { syntax_highlight = text ? text : ""; }

    // Three values a host may keep with a note; no format stores them.
    int GetViewValueA() const { return view_a_; }
    int GetViewValueB() const { return view_b_; }
    int GetViewValueC() const { return view_c_; }
    void SetViewValueA(int value) { view_a_ = value; }
    void SetViewValueB(int value) { view_b_ = value; }
    void SetViewValueC(int value) { view_c_ = value; }
    void ClearViewValuesAB() { view_a_ = view_b_ = 0; }

    // --- Hashes -------------------------------------------------------------

    // Replaces the text alone. A hash given non-empty is taken as it is; a
    // missing one is computed when compute_missing is set, else left. (An
    // HTML hash that cannot be computed is left empty: note_hashes.h.)
    void SetText(const char* text, const char* text_hash_in, const char* html_hash_in,
                 bool compute_missing);
    // Recomputes both hashes from the content: the text hash from the text,
    // the HTML hash from ToHtml(true), or the text hash for plain text.
    void UpdateHashes();
    // The note's content rendered alone by the HTML writer (single-note
    // output; with `fragment` without the document head and closing lines),
    // through the renderer the HTML format installs (note_hashes.h). Its
    // SHA-1 is the note's HTML hash. Empty when it cannot be rendered.
    std::string ToHtml(bool fragment) const;

    // --- Repair and text edits ---------------------------------------------
    // `format` is the document's format object or null; a dynamic one is told
    // of every picture that leaves the note.

    // Removes line-spacing tags of value 100, begin tags without a matching
    // end, and pictures outside the content or not after the picture before
    // them (logged at level 3).
    void AutoFix(NoteFormatHooks* format);
    // Deletes [start, start + count) (count <= 0: to the end) with what lies
    // in it, then updates the hashes.
    void DeleteText(int start, int count, NoteFormatHooks* format, PictureObserver* observer);
    // The host removed text: links, anchors and pictures follow a deletion of
    // `count` positions, the formatting one of `formatting_count`. The text
    // itself is not changed, nor are the hashes.
    void OnTextDeleted(int start, int formatting_count, int count, NoteFormatHooks* format,
                       PictureObserver* observer);
    // `count` positions were inserted at `pos`; with insert_text the text is
    // put into the note's text as well. Links, pictures, formatting and
    // anchors follow (formatting_flag keeps list and line ends in place).
    void OnTextInserted(int pos, int count, const char* text, bool formatting_flag,
                        bool insert_text);
    // [start, end) was replaced by `text`: links, pictures and formatting
    // follow; pictures in [start, end] are removed.
    void OnTextReplaced(int start, int end, const char* text, NoteFormatHooks* format);

  private:
    // Removes picture `index`, telling the observer and the format; tags
    // after it move back by one. `dropped` pictures before it already left in
    // the same edit.
    void DropPicture(int index, int dropped, NoteFormatHooks* format, PictureObserver* observer);

    int view_a_ = 0;
    int view_b_ = 0;
    int view_c_ = 0;
};
