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
#include <vector>

#include "document/format_io_base.h"
#include "document/html/html_parser.h"
#include "document/note_color.h"
#include "foundation/file64.h"

class NoteNode;
struct FmtInfo;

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
    // opened. After success the file stays open under a shared lock.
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

    // The file the load keeps open under a shared lock (also the writer's
    // kept output file); null while none is open.
    File64* GetKeptFile() override { return kept_file_.IsOpen() ? &kept_file_ : nullptr; }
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

    // The CSS value readers of the text import (also used by other formats).
    // The "font-size" of a style as a point number text; empty without one.
    static std::string ParseFontSize(const std::string& style);
    // The "line-height" of a style: value is 120, 150 or 200 for those
    // percentages and 100 otherwise; false without a line-height.
    static bool ParseLineHeight(const std::string& style, int& value);

    // ---- Writer: operations ----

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
    // same without the duplicate-ID pass and the document data.
    void FinishRead(bool file_read);
    // A read that stops early (abort, read error) leaves batch mode as
    // BeginRead found it.
    void RestoreBatchMode();
    void ReleaseKeptFile();

    // Parts of the read, one concern each (html_reader_*.cpp).
    void StartPlainNote();
    void OnTreeTag(int code, bool begin);
    void OnMetaTag(const std::string& attributes);
    void OnBodyTag();
    void OnLinkBegin(const std::string& attributes);
    void OnLinkEnd();
    bool ParseLinkTag(const std::string& attributes, bool title);
    void ParseImgTag(const std::string& attributes);
    void ClearOpenLink();
    void OnFormatTag(int code, bool begin, const std::string& attributes);
    void OnEmphasis(bool begin, int begin_kind, bool& open, const char* name,
                    const char* short_name);
    void OnFontTag(bool begin, const std::string& attributes);
    void OnSpanBegin(const std::string& attributes);
    void OnSpanEnd();
    void AddFontTag(const std::string& font, int position, std::vector<int>& kinds);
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
    void ApplyIconFile(NoteNode& note, const std::string& value);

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
    // The loaded (or saved) file, kept open under a shared lock; it is the
    // open flag itself (IsOpen).
    File64 kept_file_;

    int parent_note_ = -1;   // index of the note the next DT goes under
    int current_note_ = -1;  // index of the note being read
    // Where text goes: 0 nowhere, 1 the note's title, 2 its text, 3 the
    // document title.
    int read_target_ = 0;
    int start_tags_seen_ = 0;
    int pictures_in_note_ = 0;
    bool in_link_ = false;
    bool in_script_ = false;
    std::string doc_title_text_;
    std::string href_;
    std::string link_text_;
    std::string attachment_data_;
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
    int64_t input_size_ = 0;          // bytes of the input being read
    bool batch_mode_before_ = false;  // the document's batch mode when the read began

    // The current note's tag list by kind pair: for each begin kind b, the
    // indexes of its tags of kind b and b + 1 in ascending order (slot 0
    // takes other kinds). The reader appends tags in position order, so the
    // searches at the end of the list cost no walk over it, whatever the
    // input holds.
    std::array<std::vector<int>, 18> pair_tags_;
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
};
