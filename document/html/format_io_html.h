#pragma once

// The HTML-based document format (".qbd"; ".html" and ".htm" pages as plain
// imports and as exports). One object serves one load or save; afterwards it
// keeps the document's file open under a shared lock.
//
// The class has two halves: the reader, whose handlers of the tokenizer's
// events build notes, and the writer, which writes the document layout, the
// note texts and the HTML export. The encrypted and compressed formats derive
// from it and feed or write their own byte-stream chains.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "document/format_io_base.h"
#include "document/heap_bytes.h"
#include "document/html/html_parser.h"
#include "document/html/html_segment.h"
#include "document/load_budget.h"
#include "document/note_color.h"
#include "foundation/file64.h"

class DocumentIterator;
class IOProcess;
class NoteNode;
struct AttachmentInfo;
class FmtInfoList;
struct FmtInfo;
struct LinkInfo;

class FormatIO_HTML : public HTMLParser, public FormatIO_Base {
  public:
    FormatIO_HTML();
    ~FormatIO_HTML() override;

    // ---- Reader: operations ----
    //
    // A read appends the notes of one input to a document. Bad input never
    // stops it: what cannot be used is logged and passed over, and the
    // repairs after the read (duplicate IDs, AutoFix) leave a consistent
    // document. Memory and work stay bounded by the input's size.

    // Reads the file at `path` into `doc`; the top-level notes of the file go
    // under the note at insert_index (-1: the top level). Returns a
    // LoadResult: 0, 1 aborted, 2 not found, 5 nothing read, 7 cannot be
    // opened, 9 the read's memory budget (load_budget) refused more; a read
    // into an empty document that stops so empties it again. After success
    // the file stays open under a shared lock.
    int Load(const std::string& path, NoteDocument* doc, int insert_index) override;
    // Reads a text held in memory (the note routes' HTML) into `doc`; 0 or 5.
    // Runs no duplicate-ID pass: references to a taken ID stay as they are.
    int LoadFromString(const std::string& text, NoteDocument* doc);
    int GetFormat() const override { return kFormatHtmlPage; }
    // Whether the loaded file cannot be written.
    bool IsReadOnly() override;
    // Some note that is not a clone has text without a hash, or an
    // attachment lacks its code or (with data) its hash.
    bool NeedsHashUpdate() override;
    // The current note is complete: a database format gets it written, and
    // the document releases its decoded pictures.
    void FinishCurrentNote();

    // Line feeds inside note text become blanks (the note routes' option).
    // The base's plain_mode reads an ordinary HTML page into one note, and
    // a read fills the base's generator_name, generator_version and
    // format_version from the page's meta tags.
    void SetLineFeedFolding(bool on) { fold_line_feeds_ = on; }

    // Tokenizer events.
    void OnTagBegin(const std::string& name, const std::string& attributes,
                    bool self_closing) override;
    void OnTagEnd(const std::string& name) override;
    void OnComment(std::string& text) override;
    void OnText(std::string& text) override;
    // Counts the copies a large event's handling makes against the read's
    // memory budget.
    bool MayRaise(int64_t bytes) override;

    // The CSS value readers of the text import (also used by other formats).
    // The "font-size" of a style as a point number text; empty without one.
    static std::string ParseFontSize(const std::string& style);
    // The "line-height" of a style: value is 120, 150 or 200 for those
    // percentages and 100 otherwise; false without a line-height.
    static bool ParseLineHeight(const std::string& style, int& value);

    // ---- Writer: operations ----
    //
    // Writing follows the document's HtmlExportOptions; export_mode (set for
    // an ".html" target) makes a web page instead of a document file, and
    // plain_mode writes a note's content alone (what its HTML hash covers).
    // One write at a time per object; all write state lives in the object.

    // Writes the walk's notes to `path` (created or emptied). On success the
    // file stays open under a shared lock (GetKeptFile); on result 1 or 10
    // it is removed. Returns a SaveResult: 0, 1, 4, 6 (export style sheet),
    // 7 (frameset template) or 10. `path` is the ".part" file of
    // NoteDocument::Save, which flushes it and moves it over the document.
    int Save(const std::string& path, const DocumentWalk& walk) override;
    // Writes the walk over `doc` into `out` (replaced on success). 0; 12 when
    // memory ran out, 1 when the host's answer to the clone question
    // cancelled the write (out unchanged in both).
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
    // when anything was filled. A hash that cannot be computed (a note whose
    // rendering fails) stays empty for a later call; the rest are filled.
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

    // The steps every load shares, for the formats that feed the tokenizer
    // from their own byte chains: BeginRead, then Parse for every piece of
    // the input, then EndRead.
    //
    // BeginRead prepares a read of an input of input_size bytes into `doc`
    // (the size bounds what a note_count property may reserve).
    void BeginRead(NoteDocument* doc, int insert_index, const std::string& path,
                   int64_t input_size);
    // Flushes the tokenizer; when anything was read, runs the repairs of
    // FinishRead and returns 0, else 5. file_read selects the repairs of a
    // document file (also for the encrypted and compressed files) over
    // those of a note text.
    int EndRead(bool file_read);
    // The repairs after a read. For a file: the last note is finished,
    // clones are registered with their sources, references to IDs that were
    // taken are pointed at the renamed notes, every note passes AutoFix, and
    // a database document gets its document data written. For a text: the
    // same without the duplicate-ID pass and the document data. False when
    // the read's memory budget leaves no room for them (nothing is done).
    bool FinishRead(bool file_read);
    // Gives back the memory of the read's state (the text of the last link,
    // attachment or picture, the tag index of the last note, the ID and span
    // maps): the format object lives as long as its open document, which
    // would hold it beside what the read made.
    void ReleaseReadBuffers();
    // A read that stops early (abort, read error) leaves batch mode as
    // BeginRead found it.
    void RestoreBatchMode();
    // A read that ran out of memory: batch mode as BeginRead found it, the
    // tokenizer's and the read's buffers given back, and with |fresh| (the
    // document was empty when the read began) the document emptied.
    void StopRead(bool fresh);
    void ReleaseKeptFile();
    // Opens the stored file at |path| for a load: for writing too, locked
    // where the lock can be had (|keep|: the file is then kept open for the
    // saves), otherwise shared for reading only. kLoadOk, or kLoadNotFound,
    // kLoadNoResources (no descriptor or memory), kLoadLocked.
    static int OpenLoadFile(File64& file, const std::string& path, bool& keep);

    // Parts of the read, one concern each (html_reader_*.cpp).
    void StartPlainNote();
    // The note of the last DT is made when its ID is known (its anchor, the
    // first thing in the title line) or when anything needs it first (with a
    // fresh ID); `id` empty for a fresh one.
    void InsertPendingNote(const std::string& id);
    // The title line's anchor names the current note: a pending note is made
    // with the ID, a made one takes it; an ID another note holds is recorded
    // for RemapDuplicateIds and the note keeps a fresh one.
    void TakeNoteID(const std::string& id);
    void OnTreeTag(int code, bool begin);
    void OnMetaTag(const std::string& attributes);
    void OnBodyTag();
    void OnLinkBegin(const std::string& attributes);
    void OnLinkEnd();
    bool ParseLinkTag(const std::string& attributes, bool title);
    void ParseImgTag(const std::string& attributes);
    void ClearOpenLink();
    void OnFormatTag(int code, bool begin, const std::string& attributes);
    // The tags of OnFormatTag that shape lines; `note` is the current note.
    void OnBlockTag(int code, bool begin, const std::string& attributes, NoteNode* note);
    void OnEmphasis(bool begin, int begin_kind, bool& open, const char* name,
                    const char* short_name);
    void OnFontTag(bool begin, const std::string& attributes);
    void OnSpanBegin(const std::string& attributes);
    void OnSpanEnd();
    void AddFontTag(const std::string& font, int position, std::vector<int>& kinds);
    // A colour of a SPAN or P style (kind 7 or 15): in the title part the
    // note's title colour; else a begin tag, after closing one of its kind
    // left open (logging close_message), recorded in `kinds`.
    void ApplyStyleColor(const std::string& value, int kind, const char* close_message,
                         std::vector<int>& kinds);
    // The "color" of a SPAN style: recolours a colour tag at the position
    // or closes an open one, then begins its own (or colours the title).
    void ApplySpanColor(const std::string& value, int position, std::vector<int>& kinds);
    void OnDivBegin(const std::string& attributes);
    void OnParagraphBegin(const std::string& attributes);
    void OnParagraphEnd();
    void OnListBegin();
    void OnListEnd();
    void OnListItemBegin();
    void OnListItemEnd();
    void CloseBulletLine();
    void CloseUnclosedBullets();
    void RemapDuplicateIds();
    void AutoFixDocument();
    // A custom property comment: the pair goes to |note| (the current one),
    // or to the document without one; a name met again replaces its value.
    // Every pair read counts its name in the document.
    void ApplyCustomProperty(NoteNode* note, const std::string& comment);

    // ---- Reader: memory (html_reader_memory.cpp) ----

  public:
    // The most input read between two checkpoints of the read's memory.
    static constexpr size_t kMeteredInput = 16 * 1024;

  protected:
    //
    // A read counts what it holds in the terms of document_memory.h, in
    // constant time at each checkpoint: the notes made before the last one
    // whole (note_heap_bytes, taken once, when the next note is made); the
    // last one by its own strings and list buffers (note_own_heap_bytes)
    // plus a running sum of what the items added to it hold; every note's
    // share of the indexes; the notes vector, and the document's lists and
    // maps by their buffers and running sums; and the reader's own working
    // memory (the tokenizer's pending text, the open link, the tag index),
    // which goes when the read ends. Before a buffer of the notes (the notes
    // vector, a note's text, formatting, links, anchors, pictures and
    // attachments, the tag index) moves into a larger one, the read asks
    // for the larger one's room (heap_bytes::vector_growth); the tokenizer's
    // text, which grows inside a piece, has room for its next growth while
    // the piece may bring it; a large event has room for the copies its
    // handling makes. The meter (load_budget.h) asks the budget for that
    // much and gives back what the count no longer needs; a read whose
    // budget refuses stops.

    // Starts the count of a read (BeginRead).
    void StartMeter();
    // The note at |index| was just made: the one made before it is counted
    // whole from now on.
    void MeterNewNote(int index);
    // What items added to the last note made, and to the document's lists
    // and maps, hold.
    void CountNoteItem(int64_t bytes) { note_items_ += bytes; }
    void CountDocumentItem(int64_t bytes) { document_items_ += bytes; }
    // The checkpoint between two pieces of input: the read's count, with
    // room for the tokenizer's next growth, held by the meter. False once
    // the read must stop (always true without a budget).
    bool MeterRead();
    // Inside a piece: the count with |bytes| more about to be taken (a
    // buffer's growth, a picture's pixels, an attachment's data) and the
    // current large event's copies. False stops the tokenizer: the read
    // must not take them.
    bool MayGrow(int64_t bytes);
    // Before a note is made, and before a tag goes into |tags| and into
    // |own|, its kind's list of the tag index: room for what grows.
    bool MayAddNote();
    bool MayAddTag(const FmtInfoList& tags, const std::vector<int>& own);
    // Before a list of |size| items of |item_bytes| in a buffer of
    // |capacity| takes one more.
    bool MayAddItem(size_t size, size_t capacity, size_t item_bytes) {
        return MayGrow(heap_bytes::vector_growth(static_cast<int64_t>(size),
                                                 static_cast<int64_t>(capacity),
                                                 static_cast<int64_t>(item_bytes)));
    }
    // Before the repairs after a read: their room as well (the note vector
    // moved into one of its size, a formatting pass over the largest note).
    bool MeterFinish();
    // After the repairs: the reader's working memory is given back.
    void MeterDone();
    // The read stopped for want of memory (at a checkpoint or a large event).
    bool MemoryStopped() const { return meter_.stopped(); }
    // The read's count now.
    int64_t ReadHeapBytes() const;
    // The room the tokenizer's gathered text takes if it moves into a larger
    // buffer before the next checkpoint.
    int64_t PendingGrowthBytes() const;
    // The notes vector holds much unused room (reserved ahead): it moves
    // into one of its size after the read.
    bool ShouldShrinkNotes() const;
    // A note_count property: room for the notes to come is reserved, as many
    // as the input's size could hold at most, and counted first.
    void ReserveNotes(const char* value);

    // The current note (null when none) and the current text position: its
    // characters plus the pictures this read put into it.
    NoteNode* CurrentNote();
    int CurrentPosition();
    // Appends a formatting tag to the current note.
    void AddTag(int kind, int position, const NoteColor* color = nullptr,
                const std::string* font = nullptr, int value = 100);
    // The end tag of the begin tag at begin_index, with its colour, font and
    // value.
    void AddEndFor(int begin_index, int position);
    // Removes the tag at `index` / inserts one in position order, keeping
    // the tag index in step.
    void RemoveTag(int index);
    void InsertTagSorted(const FmtInfo& tag);
    // Empties the tag index for a new note.
    void ResetTagIndex();
    // Brings tag_offset_max_ in step from `index` on.
    void UpdateOffsetMax(int index);
    // The last begin tag of `kind` not followed by an end tag of its kind;
    // the last tag of `kind`; the first colour begin tag at `position`.
    // -1 when none.
    int FindOpenBegin(int kind);
    int FindLast(int kind);
    int FindColorBeginAt(int position);
    // Appends to the current note's text, keeping text_end_.
    void AppendToNote(const std::string& text);
    void AppendLineFeed();

    std::string path_;
    bool fold_line_feeds_ = false;  // set by BR
    bool paragraph_seen_ = false;   // set by P; folds like BR

    int parent_note_ = -1;   // index of the note the next DT goes under
    int current_note_ = -1;  // index of the note being read
    // A DT was read whose note is not made yet (InsertPendingNote); it goes
    // under pending_parent_id_. While set, current_note_ is -1 and
    // CurrentNote() makes the note.
    bool note_pending_ = false;
    std::string pending_parent_id_;
    // Where text goes.
    enum ReadTarget {
        kReadNowhere = 0,
        kReadNoteTitle = 1,  // the current note's title part (DT up to DD)
        kReadNoteText = 2,
        kReadDocTitle = 3,  // the document's TITLE element
    };
    ReadTarget read_target_ = kReadNowhere;
    int start_tags_seen_ = 0;
    int pictures_in_note_ = 0;
    bool in_link_ = false;
    bool in_script_ = false;
    std::string doc_title_text_;
    std::string href_;
    std::string link_text_;
    std::string attachment_title_;
    std::string attachment_hash_;
    std::string attachment_code_;
    int link_start_ = -1;
    // The input is HTML this system did not write (other line-end rules).
    bool foreign_ = true;
    std::map<std::string, std::string> duplicate_ids_;  // ID met twice -> the later note's ID
    int first_new_note_ = 0;
    // The position after the current note's last character that is not a
    // blank, tab or line end (0 when it has none): a span that starts at or
    // after it covers only white space and pictures.
    int text_end_ = 0;
    int64_t input_size_ = 0;  // bytes of the input being read
    // input_size_ is all the input (a file or text read as it is), not the
    // size of a file that inflates (BeginRead sets it; the containers clear it).
    bool input_size_known_ = true;
    // The read's memory (see MeterRead).
    LoadMeter meter_;
    int metered_note_ = -1;            // the last note made, counted by its parts
    int64_t counted_notes_bytes_ = 0;  // the notes made before it, whole
    int64_t note_items_ = 0;           // what items added to it hold
    int64_t document_items_ = 0;       // what the document's lists and maps gained
    int64_t event_bytes_ = 0;          // the copies of the large event being handled
    bool batch_mode_before_ = false;   // the document's batch mode when the read began

    // The current note's tag list by kind pair: for each begin kind b, the
    // indexes of its tags of kind b and b + 1 in ascending order (slot 0
    // takes other kinds). The reader appends tags in position order, so the
    // searches at the end of the list cost no walk over it, whatever the
    // input holds.
    static constexpr size_t kTagPairSlots = 18;
    std::array<std::vector<int>, kTagPairSlots> pair_tags_;
    // The largest offset among the current note's tags up to each index (so
    // ascending): where InsertTagSorted goes is found by a binary search,
    // not by a walk from the start, however deep lists nest.
    std::vector<int> tag_offset_max_;
    // The open bullet line's first byte and character in the current note's
    // text (valid while bullet_line_open_): its repair looks for a line end
    // from there instead of counting characters from the start.
    size_t bullet_line_byte_ = 0;
    int bullet_line_char_ = 0;
    // The places of a custom property list's names (ApplyCustomProperty):
    // the list of note |owner|, or of the document for -1; -2 for none yet.
    struct PropertyIndex {
        int owner = -2;
        std::unordered_map<std::string, size_t> places;
    };
    PropertyIndex note_properties_;
    PropertyIndex document_properties_;
    // Formatting state of the text import. The open flags are not tied to
    // notes: they carry over from one note (and one read) to the next.
    std::map<int, std::vector<int>> span_kinds_;  // span start -> begin kinds it added (2+)
    std::vector<int> paragraph_kinds_;            // begin kinds of the last P's style
    bool bullet_line_open_ = false;
    bool bullet_list_open_ = false;
    bool bold_open_ = false;
    bool italic_open_ = false;
    bool underline_open_ = false;
    bool strike_open_ = false;
    bool font_color_open_ = false;
    bool background_open_ = false;
    bool align_right_open_ = false;
    bool align_center_open_ = false;
    NoteColor font_color_ = {0, 0, 0, 0};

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

    // Where a note stands in the walk, as its lists need it.
    struct NotePlace {
        int depth = 0;              // the walk's relative depth
        bool has_children = false;  // its children follow it in the walk
        // The lists that end after it; -1: found by walking up the tree.
        int closers = -1;
    };
    // The place of a note of any walk, from the tree's indexes.
    static NotePlace PlaceInTree(const DocumentWalk& walk, DocumentIterator& iterator,
                                 int note_index);

    // Parts of the layout; each sets result_ = 10 when a chunk fails.
    bool WriteHeader(IOProcess& io, const DocumentWalk& walk);
    // The walk's notes from its current place on. A whole-document walk
    // that has not begun takes them from its depth-first order (see
    // DocumentWalk::GetTreeOrder), where each note's place is the depths of
    // it and its successor: no index lookup per note.
    void WriteNotes(DocumentIterator& iterator, IOProcess& io, DocumentWalk& walk, bool export_mode,
                    bool style_sheet);
    void WriteNote(DocumentIterator& iterator, IOProcess& io, const DocumentWalk& walk,
                   int& previous_depth, int note_index, const NotePlace& place, bool export_mode,
                   bool style_sheet, bool title_note);
    // The note's definition after its title line and comments: DD, its
    // background division, (an export's attachments,) its text markup
    // `text` and the ends of the lists that end with it. False when an
    // export's attachments stopped the write (result_ says why).
    bool AppendNoteDefinition(const DocumentWalk& walk, DocumentIterator& iterator, int note_index,
                              const NotePlace& place, NoteNode& content, const std::string& text,
                              bool export_mode, bool style_sheet, bool title_note,
                              std::string& out);
    void WriteNoteTitle(const DocumentWalk& walk, DocumentIterator& iterator, NoteNode& note,
                        bool export_mode, bool style_sheet, int relative_depth, int note_index,
                        bool title_note, std::string& out);
    // The note comments; `clone_source` (empty: none) as clone handling
    // decided.
    void WriteNoteProperties(NoteNode& note, const std::string& clone_source, std::string& out);
    void WriteAttachments(NoteNode& content, bool export_mode, std::string& out);
    // The number of data bytes to write of the attachment (all of them); -1,
    // with result_ 10, for data too long to write whole.
    int WritableLength(const AttachmentInfo& attachment);
    // The number of lists that end with the note at note_index (at the
    // walk's relative depth `depth`), which has no children (a note with
    // children leaves its lists open for them): it and its ancestors up to
    // the walk's top that are last children.
    static int CountListClosers(const DocumentWalk& walk, DocumentIterator& iterator,
                                int note_index, int depth);
    // Closes `count` lists below an item at `depth`, innermost first: each
    // list's end tag, then the end tag of the item that holds it. A list at
    // depth 1 stands in an item only when top_in_item is set. The note lists
    // (DL in DD) and the table of contents (UL in LI) both close this way.
    static void AppendListClosers(int depth, int count, const char* list_end, const char* item_end,
                                  bool top_in_item, std::string& out);
    // Writes `text` (nothing for an empty one). Chunks are gathered up to
    // kOutputBuffer bytes and handed to the chain together (FlushChunks), so a
    // document costs few writes; a chunk as large goes as it is. False when a
    // chain of one stage could not write, or when any stage of the chain has
    // failed.
    bool WriteChunk(IOProcess& io, const std::string& text);
    bool FlushChunks(IOProcess& io);
    bool WriteOut(IOProcess& io, const std::string& text);
    // The parts of WriteContents before the last flush.
    bool WriteAllContents(IOProcess& io, const DocumentWalk& walk);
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
    // Chunks not yet handed to the chain.
    static constexpr size_t kOutputBuffer = 64 * 1024;
    std::string pending_;
};

// Installs this format's writer as the document core's note renderer
// (set_note_html_renderer, note_hashes.h), which NoteNode::ToHtml and the
// HTML hashes use. Runs at start-up, before other threads
// (register_document_formats runs it).
void install_note_html_renderer();
