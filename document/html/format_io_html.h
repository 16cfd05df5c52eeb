#pragma once

// The HTML-based document format (".qbd"; ".html" and ".htm" pages as plain
// imports and as exports). One object serves one load or save; afterwards it
// keeps the document's file open under a shared lock.
//
// The class has two halves: the reader, whose handlers of the tokenizer's
// events build notes, and the writer, which writes the document layout, the
// note texts and the HTML export. The encrypted and compressed formats derive
// from it and feed or write their own byte-stream chains.

#include <cstdint>
#include <map>
#include <string>

#include "document/format_io_base.h"
#include "document/html/html_parser.h"
#include "document/html/html_segment.h"
#include "foundation/file64.h"

class DocumentIterator;
class IOProcess;
struct AttachmentInfo;
struct FmtInfo;
struct LinkInfo;

class FormatIO_HTML : public HTMLParser, public FormatIO_Base {
  public:
    FormatIO_HTML();
    ~FormatIO_HTML() override;

    // ---- Reader: operations ----
    int Load(const std::string& path, NoteDocument* doc, int insert_index) override;
    int GetFormat() const override { return kFormatHtmlPage; }
    void OnTagBegin(const std::string& name, const std::string& attributes,
                    bool self_closing) override;
    void OnTagEnd(const std::string& name) override;
    void OnComment(std::string& text) override;
    void OnText(std::string& text) override;

    // ---- Writer: operations ----
    //
    // Writing follows the document's HtmlExportOptions; export_mode (set for
    // an ".html" target) makes a web page instead of a document file, and
    // plain_mode writes a note's content alone (what its HTML hash covers).
    // One write at a time per object; all write state lives in the object.

    // Writes the walk's notes to `path` (created or emptied). On success the
    // file stays open under a shared lock (GetKeptFile) with everything
    // flushed to disk; on result 1 or 10 it is removed. Returns a SaveResult:
    // 0, 1, 4, 6 (export style sheet), 7 (frameset template) or 10.
    int Save(const std::string& path, const DocumentWalk& walk) override;
    // Writes the walk over `doc` into `out` (replaced on success). 0, or 12
    // when memory ran out (out unchanged).
    int SaveToString(std::string& out, NoteDocument* doc, const DocumentWalk& walk);
    // Writes the whole document through a chain the caller built (the
    // encrypted and compressed formats); the reason of a false result is
    // GetResult(). `document` must be set.
    bool WriteContents(IOProcess& io, const DocumentWalk& walk);
    // The SaveResult of the last write.
    int GetResult() const { return result_; }
    // The file of the last successful save, open under a shared lock.
    File64* GetKeptFile() override { return kept_file_open_ ? &kept_file_ : nullptr; }
    // Fills missing text and HTML hashes of notes and codes and hashes of
    // attachments; with stop_at_first it returns at the first change. True
    // when anything was filled.
    bool UpdateHashes(bool stop_at_first) override;

    // Writer hooks: a note's text as HTML. InsertPictures, InsertLinks,
    // InsertFormatting and InsertAnchors place markup pieces into the piece
    // list (made from the note's text) in that order; SegmentsToHtml joins
    // the list into `out`. PictureToHtml and FormatTagToHtml append the
    // markup of one picture or one formatting tag (the font case trims the
    // tag's font description and stores it back).
    virtual void InsertLinks(NoteNode& note, HtmlSegmentList& pieces, bool export_mode,
                             DocumentIterator& iterator, const DocumentWalk& walk);
    virtual void InsertPictures(NoteNode& note, HtmlSegmentList& pieces, bool export_mode);
    virtual void InsertFormatting(NoteNode& note, HtmlSegmentList& pieces, bool export_mode);
    virtual void InsertAnchors(NoteNode& note, HtmlSegmentList& pieces, bool export_mode);
    virtual void SegmentsToHtml(HtmlSegmentList& pieces, bool export_mode, std::string& out);
    virtual void PictureToHtml(std::string note_id, const PixInfo& picture, std::string& out,
                               bool export_mode);
    virtual void FormatTagToHtml(FmtInfo& tag, std::string& out, bool export_mode);

    // The markup of the note's content: the piece list through the hooks.
    std::string NoteTextToHtml(NoteNode& note, bool export_mode, DocumentIterator& iterator,
                               const DocumentWalk& walk);

  protected:
    // ---- Reader: state ----

    // ---- Writer: state ----

    // Where the formatting pass puts its next markup piece.
    struct FormatInsertCursor {
        SegmentWalker::It index;  // insert before this piece
        bool placed = false;      // a tag has been placed
        int64_t last_position = -1;
    };
    // A piece to split (byte_offset >= 0) or a place to insert before.
    struct SegmentInsertPos {
        SegmentWalker::Place split;  // the text piece to split
        SegmentWalker::It index;     // insert before this piece (no split)
        int64_t byte_offset = -1;
    };
    // Where the markup of a tag at `position` goes: directly after the markup
    // of the tag placed before when both stand at one position; else at the
    // text position, after a picture standing there (and after a markup
    // piece that directly follows it), or after the markup that follows the
    // last counted piece when the position is beyond the content.
    bool FindSegmentInsertPos(SegmentWalker& walker, int64_t position, FormatInsertCursor& cursor,
                              SegmentInsertPos& pos);

    // Parts of the layout; each sets result_ = 10 when a chunk fails.
    bool WriteHeader(IOProcess& io, const DocumentWalk& walk);
    void WriteNotes(DocumentIterator& iterator, IOProcess& io, DocumentWalk& walk, bool export_mode,
                    bool style_sheet);
    void WriteNote(DocumentIterator& iterator, IOProcess& io, const DocumentWalk& walk,
                   int& previous_depth, int note_index, bool export_mode, bool style_sheet,
                   bool title_note);
    void WriteNoteTitle(const DocumentWalk& walk, DocumentIterator& iterator, NoteNode& note,
                        bool export_mode, bool style_sheet, int relative_depth, int note_index,
                        bool title_note, std::string& out);
    // The note comments; `clone_source` (empty: none) as clone handling
    // decided.
    void WriteNoteProperties(NoteNode& note, const std::string& clone_source, std::string& out);
    void WriteAttachments(NoteNode& content, bool export_mode, std::string& out);
    // Closes the lists (and DD elements) that end with the note at
    // note_index; relative_depth -1: the walk's relative depth of the note.
    static void WriteListClosers(const DocumentWalk& walk, DocumentIterator& iterator,
                                 int note_index, int relative_depth, std::string& out);
    // Writes `text` (nothing for an empty one). False when a chain of one
    // stage could not write it, or when any stage of the chain has failed.
    static bool WriteChunk(IOProcess& io, const std::string& text);
    // Replaces `out` with the opening tag of a link inside note text.
    void LinkToHtml(std::string& out, const LinkInfo& link, const DocumentWalk& walk,
                    const NoteNode& note);
    // Clone handling of one note: false when the host's answer cancels the
    // write (result 1). `as_original` and `clone_source` (empty: no comment)
    // say how the clone is written.
    bool DecideClone(const DocumentWalk& walk, int note_index, NoteNode& note, bool& as_original,
                     std::string& clone_source);
    // Resets the state of one write.
    void ResetWriteState();

    // Export (".html" targets).
    int PrepareExportFolder();
    bool WriteExportHeader(IOProcess& io, const DocumentWalk& walk);
    bool WriteExportContents(IOProcess& io, const DocumentWalk& walk);
    void WriteTableOfContents(DocumentIterator& iterator, IOProcess& io, DocumentWalk& walk,
                              int& counter);
    bool WriteTocListClosers(const DocumentWalk& walk, IOProcess& io, DocumentIterator& iterator,
                             int note_index, int relative_depth);
    void ExportLinkToHtml(std::string& out, const LinkInfo& link, const DocumentWalk& walk,
                          const NoteNode& note);
    void WriteExportAttachments(NoteNode& content, std::string& out);
    // The style sheet's head lines; false (result 6) when it is missing.
    bool AppendStyleSheet(std::string& head);
    // Frameset site: the navigation page and the tree menu's data; each
    // note's page (its head into `page`; false when the note is passed over
    // or its page ended early), then the page written out.
    bool WriteFramesetFiles(const DocumentWalk& walk);
    bool BeginFramesetPage(const NoteNode& note, std::string& page);
    void EndFramesetPage(const NoteNode& note, const std::string& page);
    // The export's title of the page: the walk's start note's title for a
    // branch or one note, else the document title, else the file name.
    std::string ExportPageTitle(const DocumentWalk& walk) const;

    // Mode switches besides those of FormatIO_Base, taken from the document
    // at the start of every write.
    bool body_only_ = false;
    bool attachment_files_ = false;
    // The state of one write (reset by every Save and SaveToString).
    int result_ = 0;
    uint32_t attachment_counter_ = 0;
    bool overwrite_confirmed_ = false;
    int picture_counter_ = 0;
    bool frameset_ = false;       // export as a frameset site
    bool heading_style_ = false;  // export with headings instead of lists
    // The path given to the last Save. After a successful Save kept_file_
    // holds it open under a shared lock.
    std::string output_path_;
    File64 kept_file_;
    bool kept_file_open_ = false;
    // Export files folder: its path (ending with a separator) and name, empty
    // outside an export.
    std::string export_folder_path_;
    std::string export_folder_name_;
    // Tabs of exported text become this text.
    std::string tab_text_;
};
