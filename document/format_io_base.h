#pragma once

// The interface of the document formats.
//
// A NoteDocument never touches a file itself: a format object made by the
// FormatRegistry loads a file into it or saves a walk over it. File formats
// (HTML-based) read and write whole files. Database formats derive from
// FormatIO_DynamicBase: the document stays connected to the database, and the
// document passes every edit to the format at once through the per-note
// operations, so that the database follows note by note. Callers ask
// IsDynamic() before they call a per-note operation.
//
// Ownership: whoever creates a format object owns it (the document for its
// own format object); it is deleted through the virtual destructor. A format
// object belongs to one document and takes no locks.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "document/load_limits.h"
#include "document/note_format_hooks.h"

class DocumentWalk;
class File64;
class LoadBudget;
class NoteDocument;
class NoteNode;
struct PixInfo;

// Format codes. Loads and saves take 0 for "by the path's extension"; the
// extension table answers -1 for a path it does not know. The system
// registers format objects for 2, 3, 7, 15, 16 and 23 only; the other codes
// name the files of other programs, which load with kLoadNoFormat and save
// with kSaveNoFormat.
enum DocFormatCode : int {
    kFormatUnknown = -1,
    kFormatByExtension = 0,
    kFormatHtmlAlternative = 1,  // ".hqb": the alternative document type line
    kFormatHtmlDocument = 2,     // ".qbd"
    kFormatEncHtml = 3,          // ".qbe"
    kFormatGjots2 = 4,           // ".gjots2"
    kFormatXml = 5,              // ".xml"
    kFormatText = 6,             // ".txt"
    kFormatHtmlPage = 7,         // ".html", ".htm": import and export
    kFormatMmUpper = 8,          // ".MM" (exact case)
    kFormatKno = 10,             // ".kno"
    kFormatKnt = 11,             // ".knt"
    kFormatHjt = 12,             // ".hjt"
    kFormatTux = 13,             // ".tux"
    kFormatMm = 14,              // ".mm" (exact case)
    kFormatSqlite = 15,          // ".qbdb"
    kFormatSqliteEnc = 16,       // ".qbde"
    kFormatNote = 17,            // ".note"
    kFormatVlt = 18,             // ".vlt"
    kFormatVltXml = 19,          // ".vltxml"
    kFormatRtf = 20,             // ".rtf"
    kFormatTab = 21,             // ".tab"
    kFormatOpml = 22,            // ".opml"
    kFormatZlibHtml = 23,        // ".qbz"
    kFormatOtl = 24,             // ".otl"
    kFormatPalm = 25,            // ".palm"
    kFormatNbk = 26,             // ".nbk"
    kFormatXmind = 27,           // ".xmind"
    kFormatNdb = 28,             // ".ndb"
    kFormatCsv = 29,             // ".csv"
    kFormatMmap = 31,            // ".mmap"
    kFormatBaskets = 32,         // ".baskets"
    kFormatHtmao = 33,           // ".htmao"
    kFormatLeo = 34,             // ".leo"
    kFormatToodledo = 35,        // ".toodledo"
    kFormatPhat = 36,            // ".phat"
    kFormatPsi = 37,             // ".psi"
    kFormatTex = 38,             // ".tex"
    kFormatPsiCsv = 39,          // ".psicsv"
    kFormatEnex = 40,            // ".enex"
    kFormatMarkdown = 42,        // ".md"
    kFormatEpub = 43,            // ".epub"
};

// Results of a load.
enum LoadResult : int {
    kLoadOk = 0,
    kLoadAborted = 1,
    kLoadNotFound = 2,
    kLoadBadPassword = 3,
    kLoadNoFormat = 4,
    kLoadNotDocument = 5,
    kLoadUnreadable = 6,
    kLoadLocked = 7,
    kLoadFailed = 8,
    // Out of file descriptors or memory: the file may be sound, and a later
    // load may succeed.
    kLoadNoResources = 9,
};

// Results of a save.
enum SaveResult : int {
    kSaveOk = 0,
    kSaveCancelled = 1,
    kSaveNoFormat = 2,
    kSaveReplaceFailed = 3,
    kSaveCannotOpen = 4,
    kSaveCommitFailed = 5,
    kSaveStyleSheetMissing = 6,
    kSaveNoFile = 7,
    kSaveWriteError = 10,
    kSaveTargetReadOnly = 11,
    kSaveOutOfMemory = 12,
};

// Parts of a note, as bits, for the database formats' fetch and update.
enum NodeField : int {
    kFieldText = 0x1,  // text with the text and HTML hashes
    kFieldTitle = 0x2,
    kFieldAttachments = 0x4,  // with their data
    kFieldPictures = 0x8,     // with their image data
    kFieldLinks = 0x10,
    kFieldTags = 0x20,
    kFieldProperties = 0x40,  // dates, icon, flags, colours, font, clone source, ...
    kFieldFormatting = 0x80,
    kFieldTreePosition = 0x100,  // parent and sibling position
    kFieldTask = 0x200,
    kFieldCustomProperties = 0x400,
    kFieldAttachmentList = 0x800,  // without the data
    kFieldPictureList = 0x1000,    // without the image data
    kFieldAnchors = 0x2000,
    kFieldAll = 0xffff,
};

// What a load or a save asks of its format object besides the file; handed
// over in one call, FormatIO_Base::ApplySettings.
struct FormatSettings {
    bool plain_mode = false;        // load of an HTML page (code 7) as a plain import
    bool alternative_type = false;  // code 1: the alternative document type line
    bool export_mode = false;       // save of an HTML page (code 7): write an export
    bool link_warning = false;      // with export_mode: the document's link-warning option
    // The document's password, taken by the encrypted formats; null for
    // none. Not a copy, so that no second copy of the secret is left to wipe.
    const std::string* password = nullptr;
};

class FormatIO_Base : public NoteFormatHooks {
  public:
    FormatIO_Base() = default;
    ~FormatIO_Base() override = default;
    FormatIO_Base(const FormatIO_Base&) = delete;
    FormatIO_Base& operator=(const FormatIO_Base&) = delete;

    // Reads the file into `doc`: as the whole document for insert_index -1,
    // else under the note at insert_index. Stores `doc` in `document`.
    // Returns a LoadResult.
    virtual int Load(const std::string& path, NoteDocument* doc, int insert_index) = 0;
    // Writes the notes of the walk (of the walk's document) to `path`.
    // Returns a SaveResult; 0 means the file is complete.
    virtual int Save(const std::string& path, const DocumentWalk& walk) = 0;
    // The code under which the format is registered.
    virtual int GetFormat() const = 0;
    // The size of the document's file; -1 without a document, without a path
    // or when the file cannot be examined.
    virtual int64_t GetFileSize();
    // An estimate of the bytes a save would write, for progress display; -1
    // without a document.
    virtual int64_t GetEstimatedSize();
    virtual bool IsReadOnly() { return false; }
    bool IsDynamic() const override { return false; }
    virtual bool IsEncrypted() const { return false; }
    // Some note or attachment lacks its content hash or code.
    virtual bool NeedsHashUpdate() { return false; }
    // Fills the missing hashes; true when it filled any.
    virtual bool UpdateHashes(bool /*stop_at_first*/) { return false; }
    // Writes the plain document held in an encoded file into a new file.
    virtual bool ConvertToPlain(const std::string& /*in_path*/, const std::string& /*out_path*/,
                                const std::string& /*password*/) {
        return false;
    }
    // File formats keep pictures inside the note; nothing to tell.
    void OnNodePixDeleted(NoteNode& /*note*/, int /*pix_index*/) override {}

    // The sizes of the pixbuf encoded as PNG (compression 9) and as JPEG; -1
    // for an encoding that fails (and for a null pixbuf).
    static void MeasurePicture(GdkPixbuf* pixbuf, int& png_size, int& jpeg_size);
    // Lets the host's main loop run (the foundation's event pump).
    static void PumpEvents(int count);

    NoteDocument* document = nullptr;  // the document loaded or saved
    // Open the file for shared use where the format can (a plain instead of
    // an exclusive database transaction, read-only instead of failing).
    bool shared_access = true;
    // Feed the process-wide progress counters during Load and Save.
    bool report_progress = true;
    // What a Load may inflate the file to (the compressed formats).
    DocumentLoadLimits load_limits;
    // The memory a Load may take (load_budget.h); none: unbounded. The
    // readers count what they make against it and stop, emptied, with
    // kLoadNoResources when it refuses more.
    LoadBudget* load_budget = nullptr;

    // ---- Set or read by NoteDocument::Load and NoteDocument::Save ----

    // Takes what the load or save asks of the format besides the file, once,
    // before Load or Save. The base takes the HTML family's switches below;
    // the encrypted formats override it to take the password as well (and
    // call this one).
    virtual void ApplySettings(const FormatSettings& settings);
    // The password of an encrypted format (codes 3 and 16); other formats
    // ignore it.
    virtual void SetPassword(const std::string& /*password*/) {}
    // The file that a file format keeps open under a shared lock after a load
    // or save (the HTML family), so that no other process writes it while the
    // document is open; null for formats that keep none. NoteDocument::Save
    // closes it before it moves a newly written file over its path, and opens
    // and locks it again on the new file afterwards.
    virtual File64* GetKeptFile() { return nullptr; }

    // Switches of the HTML family, set by ApplySettings (see FormatSettings).
    bool plain_mode = false;
    bool alternative_type = false;
    bool export_mode = false;
    bool link_warning = false;
    // What the HTML family's load read from the file's head, for the
    // newer-format test: the generator's name and version ("" when absent)
    // and the format version ("" when absent).
    std::string generator_name;
    std::string generator_version;
    std::string format_version;
    // The database formats' load: the stored "format_version" option (0 when
    // absent).
    int stored_format_version = 0;
};

// The database formats. All per-note operations but GetReverseLinks are
// pure; a database format gives them all.
class FormatIO_DynamicBase : public FormatIO_Base {
  public:
    bool IsReadOnly() override { return read_only; }
    bool IsDynamic() const override { return true; }

    virtual bool HasAttachments(NoteNode& note) = 0;
    // The database holds a note with this note's ID.
    virtual bool HasNote(NoteNode& note) = 0;
    // A note was inserted; with shift_siblings the later siblings move.
    virtual void OnNodeInserted(NoteNode& note, bool shift_siblings) = 0;
    // A note was deleted; with close_gap (the top of the deleted branch) the
    // later siblings move back.
    virtual void OnNodeDeleted(NoteNode& note, bool close_gap) = 0;
    virtual void ShiftPixOffsetsUp(NoteNode& note, int from_offset, int count) = 0;
    virtual void ShiftPixOffsetsDown(NoteNode& note, int from_offset, int count) = 0;
    virtual void FetchNodeAttachment(NoteNode& note, int attachment_index) = 0;
    // Loads the NodeField parts of the note that the document lacks.
    virtual void FetchNodeInfo(NoteNode& note, int fields) = 0;
    // Writes the NodeField parts of the note. With new_note the note has no
    // rows yet. `error` (may be null) receives a failure's text.
    virtual bool UpdateNode(NoteNode& note, int fields, bool new_note, std::string* error) = 0;
    virtual void SetNodeReadOnly(NoteNode& note) = 0;
    // attachment_index -1 means the last one.
    virtual void OnNodeAttachmentAdded(NoteNode& note, int attachment_index) = 0;
    virtual void OnNodeAttachmentDeleted(NoteNode& note, int attachment_index) = 0;
    virtual void OnNodeAttachmentRenamed(NoteNode& note, int attachment_index) = 0;
    // Encodes the picture and stores it (then OnNodePixAdded).
    virtual void AddNodePixbuf(NoteNode& note, PixInfo& picture) = 0;
    // Stores a new picture's encoded bytes; sets its image ID.
    virtual void OnNodePixAdded(NoteNode& note, PixInfo& picture, const std::string& bytes) = 0;
    void OnNodePixDeleted(NoteNode& note, int pix_index) override = 0;
    virtual void OnNodeTagAdded(NoteNode& note, const std::string& tag) = 0;
    virtual void OnNodeTagRemoved(NoteNode& note, const std::string& tag) = 0;
    // No note carries the tag any more.
    virtual void OnTagDeleted(const std::string& tag) = 0;
    // The notes whose links point to note_id. The base answers false and
    // leaves the list alone.
    virtual bool GetReverseLinks(const std::string& /*note_id*/,
                                 std::vector<std::string>& /*ids*/) {
        return false;
    }
    virtual void OnNodeIconSet(NoteNode& note, const PixInfo& icon) = 0;
    virtual void OnNodeIconDeleted(NoteNode& note) = 0;
    virtual bool OnNodeIDChanged(const std::string& old_id, const std::string& new_id) = 0;
    // colour text -> number of uses over the whole file.
    virtual void FetchUsedColors(std::map<std::string, int>& colors) = 0;
    // Copies the open database into a new file.
    virtual bool BackupTo(const std::string& path) = 0;
    // Copies the open database into a new file that becomes another
    // document: the copy carries `new_doc_id` and no records of deleted notes
    // or attachments, while the open document and its file keep theirs.
    // False when the copy could not be made (nothing is left at `path`).
    virtual bool BackupAsNewDocument(const std::string& /*path*/,
                                     const std::string& /*new_doc_id*/) {
        return false;
    }
    virtual void ExpandAll() = 0;
    virtual void CollapseAll() = 0;
    // Writes options, bookmarks and document properties.
    virtual void SaveDocumentData() = 0;
    // Writes the option rows alone (document ID, title, read-only flag, ...);
    // NoteDocument::Save calls it after giving a copy a new document ID.
    virtual void SaveOptions() {}

    // Set by Load when the database could not be taken for exclusive use.
    bool read_only = false;
};
