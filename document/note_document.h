#pragma once

// One open note document: a tree of notes kept as a flat vector of NoteNode
// values, the index maps of DocTreeCache that make the tree navigable, the
// document's own data (title, ID, properties, bookmarks, deleted-note and
// deleted-attachment sets, HTML export options), its file with password and
// format object, and the host's history and undo stack.
//
// The vector holds the notes in the order they were added: a loader appends
// them in depth-first order, but a later insertion always goes to the end,
// whatever its place in the tree. Code that needs tree order walks the child
// slots (DocumentIterator), the kept tree order (GetTreeOrder) or the
// recursive maps, never the vector.
//
// Tree edits keep the maps consistent (see doc_tree_cache.h) and refuse what
// would break the tree: an unknown parent, a move under the note itself or
// one of its descendants; positions are clamped to the parent's children.
// When the format object is a database format, every edit is passed to it
// at once.
//
// A document belongs to one thread at a time; nothing here locks.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "document/bookmark_list.h"
#include "document/doc_tree_cache.h"
#include "document/format_io_base.h"
#include "document/gui_controller_base.h"
#include "document/history_list.h"
#include "document/note_node.h"
#include "document/pic_list.h"
#include "document/undo_actions.h"

// The document's settings for HTML writing and export.
struct HtmlExportOptions {
    int css_embed_mode = -1;  // above 0: embed the style sheet, else link it
    bool heading_style = false;
    bool frameset = false;
    bool outline_numbers = false;
    bool write_bookmarks = true;
    bool image_links = false;
    int tab_width = 4;
    std::string css_path;
    int toc_depth = 0;
    bool body_only = false;  // leave out the document head and closing tags
    bool no_attachments = false;
    bool link_warning = true;
    bool attachment_files = false;
    bool linked_docs_as_html = false;
    std::string linked_doc_folder;
};

class NoteDocument : public DocTreeCache {
  public:
    static constexpr int kUndoDepth = 50;
    // How many fresh IDs InsertNote draws before it takes a taken one.
    static constexpr int kMaxIdAttempts = 50;
    // Walks over every note reach the handler's checkpoint
    // (foundation/handler_turn.h) every so many notes or items of well
    // under a microsecond each, or every so many notes fetched from a
    // database document.
    static constexpr int64_t kNotesPerCheckpoint = 256;
    static constexpr int64_t kFetchesPerCheckpoint = 4;

    NoteDocument();
    // A copy takes every member but the format object (none) and the undo
    // actions (empty); the runtime ID is copied.
    NoteDocument(const NoteDocument& other);
    NoteDocument& operator=(const NoteDocument& other);
    ~NoteDocument() override;

    // --- State ----------------------------------------------------------------

    // Empties the notes, the maps and the document data and gives the
    // document a new ID. Path, password, format object, controller, options,
    // read-only and modified flags stay.
    void Clear();
    // Deletes the format object; with full, Clear, else only the notes go;
    // empties the path, wipes the password and clears the modified state.
    void Close(bool full);
    // The modified flag; true counts one more modification, false resets
    // the count.
    void SetModified(bool flag);
    bool MarkModified() {
        SetModified(true);
        return true;
    }
    int GetModificationCount() const { return modification_count_; }
    // While on, insertions leave the recursive maps alone; switching it off
    // rebuilds them.
    void SetBatchMode(bool on);
    bool IsBatchMode() const { return batch_mode_; }
    void ReserveNodes(int n);

    int GetNoteCount() const { return static_cast<int>(notes.size()); }
    bool IsEmpty() const { return notes.empty(); }
    bool HasPath() const { return !path.empty(); }
    bool IsValidIdx(int index) const { return index >= 0 && index < GetNoteCount(); }
    // The format object's code; 0 without one.
    int GetFormat() const;
    // The format object's code is 3 or 16.
    bool IsEncrypted() const;
    int GetRuntimeID() const { return runtime_id_; }

    // The format object of the last load or save, owned; may be null.
    FormatIO_Base* GetFormatIO() const { return format_.get(); }
    // The format object when it is a database format, else null.
    FormatIO_DynamicBase* GetDynamicFormat() const;
    // Replaces (and deletes) the format object.
    void SetFormatIO(std::unique_ptr<FormatIO_Base> format);
    std::unique_ptr<FormatIO_Base> ReleaseFormatIO() { return std::move(format_); }

    // A new 22-character note or document ID (see note_ids.h).
    static std::string GenerateID();
    // Overwrites the text's bytes, then empties it.
    static void WipePassword(std::string& text);

    // --- Indexes ----------------------------------------------------------------

    // Rebuilds the recursive maps: from scratch for start 0, else only for
    // the notes from vector index `start` on (a note appended as the last
    // top-level note leaves every earlier rank valid).
    void RebuildRecursiveIndex(int start);
    // Rebuilds the ID and child maps from the notes (a later note wins an ID
    // met twice, which is logged). The child counts stay.
    void RebuildIDMaps();
    // Replaces the notes by a copy of `source`; the first note becomes a
    // top-level note at position 0; ID and child maps and child counts are
    // rebuilt, the recursive maps emptied (they fill again on demand).
    void AssignNodes(const std::vector<NoteNode>& source);
    // The note indexes in depth-first order from the top level, as the
    // child slots give it (each note once; a parent's children end at its
    // first empty slot), taken from the kept order when there is one. Notes
    // that no walk from the top reaches are left out. `depths`, when given,
    // receives each one's depth (0 at the top level).
    void CollectTreeOrder(std::vector<int>& order, std::vector<int>* depths = nullptr) const;
    // The depth-first order of all notes with their ranks and depths, kept
    // up to date by the tree edits (see doc_tree_cache.h); null when the
    // tree is not whole. Valid until the tree changes.
    const TreeOrder* GetTreeOrder() const;

    // --- Notes and clones ---------------------------------------------------

    // The note, or for a clone whose source exists the source note; *out_index
    // (when given) receives the returned note's index. Null for an invalid
    // index.
    NoteNode* ResolveClone(int index, int* out_index);
    // The note (resolved with resolve_clone) after a database format has
    // loaded its NodeField parts `fields`. Null for an invalid index.
    NoteNode* GetNode(int index, int fields, bool resolve_clone);
    void LoadAllNodes();
    // Counts every clone in its source's clone set; logs clones of missing
    // notes.
    void CheckClones();
    // The host's selection left the note: a database format's note drops its
    // loaded contents, other notes their decoded pictures. Nothing for the
    // current note.
    void OnNoteDeselected(int index, bool resolve_clone);

    // --- Tree edits -----------------------------------------------------------

    // A new empty note with a fresh ID under parent_id ("" for the top level)
    // at `position` (negative or past the end: after the last child). Returns
    // its index (the last of the vector), or -1 when the parent is unknown.
    int InsertNote(const std::string& parent_id, int position, bool update_maps = true,
                   bool notify = true);
    // The same with the ID a loader read from its file, so that no fresh ID
    // is drawn only to be replaced. -1, with nothing changed, also for an
    // empty ID and for one that a note of the document carries.
    int InsertNoteWithID(const std::string& parent_id, int position, const std::string& id,
                         bool update_maps = true, bool notify = true);
    // Appends a copy of a prepared note (ID, parent and position set) and
    // links it into the tree; the position is clamped to the parent's
    // children. False, with nothing changed, for an unknown parent.
    bool AppendNode(const NoteNode& note, bool update_maps, bool notify);
    // Appends a default note, touching no map.
    NoteNode& AppendEmptyNode();
    // Deletes the note with its subtree and records the deleted IDs; false
    // for an unknown ID. The current and last-note indexes follow their
    // notes (-1 when theirs went).
    bool DeleteNode(const std::string& id);
    // Appends the IDs of the note's branch in depth-first order (the note,
    // then each child's subtree in position order). Nothing for an invalid
    // index.
    void CollectBranchIDs(int index, std::vector<std::string>& ids, bool clear) const;
    // Moves the note with its subtree under new_parent_id at new_position
    // (negative or past the end: after the last child). False, with nothing
    // changed, for an unknown note or parent, a parent that is the note or
    // one of its descendants, and when the note already stands there.
    bool MoveNode(const std::string& id, const std::string& new_parent_id, int new_position);
    bool NodeMoveUp(int index);
    bool NodeMoveDown(int index);
    // Becomes the next sibling of its parent.
    bool NodeMoveLeft(int index);
    // Becomes the last child of its previous sibling.
    bool NodeMoveRight(int index);
    // The note's ID in the maps and in the note; references elsewhere stay.
    void UpdateNodeID(int index, const std::string& new_id);
    // The note's ID everywhere it is referred to. False when either ID is
    // empty, they are equal, old_id names no note or new_id names one.
    bool ChangeNoteID(const std::string& old_id, const std::string& new_id);

    // --- Merging and branch copies --------------------------------------------

    // Adds copies of source's notes in depth-first order under parent_id at
    // `position` (negative: after the last child). With skip_existing a note
    // whose ID this document has is left out (its children join the existing
    // note); otherwise it gets a new ID. False, with nothing changed, for an
    // unknown parent and for the document itself as the source.
    bool MergeDocument(NoteDocument& source, const std::string& parent_id, int position,
                       bool skip_existing);
    // Clears this document and fills it with a copy of source's branch at
    // `index`, its top note at the top level, position 0. Nothing when
    // source is this document.
    void PasteBranch(NoteDocument& source, int index, bool keep_ids, bool keep_clones);
    // Closes `target` and gives it a copy of this document's branch at index;
    // with leave_out_top the top's children become top-level notes.
    void CopyBranch(int index, NoteDocument& target, bool leave_out_top);
    // Appends copies of the branch's notes in depth-first order. With clear
    // the list is emptied first and the top's copy becomes top-level at 0;
    // with leave_out_top the top is left out and its children become
    // top-level.
    void CollectBranchNodes(int index, std::vector<NoteNode>& out, bool clear, bool leave_out_top);
    void DumpDebug() const {}

    // --- Queries ----------------------------------------------------------------

    // Ancestors of the note; -1 for an invalid index.
    int GetNodeDepth(int index) const;
    // "1.2.3." style number of the note up to (not including) stop_index's
    // level. Returns the index the walk ended at (stop_index, or -1).
    int GetOutlineNumber(int index, std::string& out, int stop_index) const;
    // The titles from the top-most ancestor down, joined by " > ", stopping
    // before the note with stop_id; line feeds become blanks.
    const std::string& GetNoteTitlePath(std::string& out, int index, bool from_parent,
                                        const std::string& stop_id) const;
    // h = CalcIDHash(note ID, CalcIDHash(title, h)) over the bookmarks from
    // h = 0; clients compute the same value over their copy.
    uint64_t CalcBookmarksHash() const;
    // The same over (name, value) of the custom properties.
    uint64_t CalcCustomPropsHash() const;
    // The notes (clones under their own ID) whose title link or text links
    // target note_id, each once, in tree order.
    bool GetNotesLinkingTo(const std::string& note_id, std::vector<std::string>& ids);
    void GetStatistics(int64_t& total_bytes, int64_t& picture_bytes, int64_t& attachment_bytes,
                       int& picture_count, int& attachment_count) const;
    int GetTotalLinkCount() const;
    // "#rrrrggggbbbb" of every text or background colour tag -> uses.
    void GetUsedColors(std::map<std::string, int>& colors);
    // Fills the missing text and HTML hashes of notes that are not clones
    // and have content; true when any was filled. With stop_at_first it
    // returns after the first note it filled.
    bool UpdateNoteHashes(bool stop_at_first);

    // --- Files: load, save, backups, file monitor --------------------------------
    // (The extension table, Load, Save and BackupFile hand their work to
    // document_files.h, which stands above the document and the formats.)

    // The format code of the path's extension: the text from the path's last
    // "." on, compared with the extension table (case-insensitively, except
    // ".MM" 8 and ".mm" 14); -1 when there is no "." or no row matches.
    static int GetFormatFromExtension(const std::string& path);
    // Reads the file into the document through a format object of `format`
    // (0: by extension) and keeps that object as the document's. `password`
    // ("" for none) serves encrypted formats; shared_access goes to the
    // format object; with `merge` the file's notes join the document (under
    // the note at insert_index, -1 for the top level) instead of replacing it.
    // Returns a LoadResult. A failed load empties the path and password and
    // keeps the new format object (not when merging).
    int Load(const std::string& path, const std::string& password, int format, bool shared_access,
             bool merge, int insert_index);
    // Writes the walk's notes to `path` through a new format object of
    // `format` (0: by extension). File formats write "<path>.part", flush it
    // and move it over `path` in one step, so `path` always holds a whole
    // document and a failed save leaves it as it was. With `adopt` the
    // document lives at `path` afterwards (new format object, unmodified);
    // without it the save writes a copy. backup_count and backup_folder (""
    // for the document's folder) steer BackupFile; `password` ("" for none)
    // serves encrypted targets; clone_mode is stored for the writer; keep_id
    // stops the new document ID that a copy under a new name gets. Returns a
    // SaveResult.
    int Save(const std::string& path, const DocumentWalk& walk, bool adopt, int backup_count,
             const std::string& backup_folder, const std::string& password, int format,
             int clone_mode, bool keep_id);
    // Keeps a timestamped backup of the file at `path` before it is replaced
    // ("<folder><name>_<ID part>_<yyyymmdd_hhmmss>.bak<ext>") and deletes
    // the oldest backups beyond `count`. With `replacing` (a new file is about
    // to be moved over `path`) the backup is a second link to the old file,
    // or a read-only copy; the file stays at `path` until the move. Without
    // it only a database format copies its open database. Nothing for a count
    // below 1.
    void BackupFile(bool replacing, int count, const std::string& path,
                    const std::string& backup_folder);

    // The "changed" handler of a GIO file monitor; its user data is the
    // document's runtime ID (GINT_TO_POINTER).
    using FileChangeHandler = void (*)(GFileMonitor* monitor, GFile* file, GFile* other_file,
                                       GFileMonitorEvent event, gpointer user_data);
    // Sets the process-wide handler; set before documents are opened. Without
    // one no monitor is ever started.
    static void SetFileChangeHandler(FileChangeHandler handler);
    // Watches the document's file (HTML family only, when monitoring is
    // allowed and a handler is set); events arrive through the main context
    // that is the thread's default when the monitor starts. Stops a running
    // monitor first.
    void StartFileMonitor();
    void StopFileMonitor();
    bool IsFileMonitorRunning() const { return file_monitor_ != nullptr; }

    // --- Tags and pictures -----------------------------------------------------

    // Counts (add) or uncounts the note's tags in tag_counts.
    void RegisterNoteTags(NoteNode& note, bool add);
    // Renames the tag in the listed notes. Nothing for a null tag or equal
    // tags.
    void RenameTag(const char* old_tag, const char* new_tag, const std::vector<std::string>& ids);
    // Adds a picture of encoded bytes to the note (a database format stores
    // the bytes itself).
    bool AddNotePicture(NoteNode& note, int offset, const std::string& title,
                        const std::string& bytes, bool png);

    // --- Data ---------------------------------------------------------------------

    std::vector<NoteNode> notes;
    std::string title;
    std::string doc_id;  // 22 characters
    std::string path;    // UTF-8; empty for a document never loaded or saved
    std::string password;
    bool read_only = false;
    bool modified = false;
    // Seconds since 1970 of the last change of title, read-only flag,
    // bookmarks or custom properties.
    int64_t prop_modified = 0;
    std::vector<std::pair<std::string, std::string>> custom_properties;  // in order
    BookmarkList bookmarks;
    BrowseHistoryList history;
    DocActionManager undo{kUndoDepth};
    std::set<std::string> deleted_note_ids;
    std::set<std::string> deleted_attachment_ids;

    int last_note_index = -1;     // the note to show first; set by loads
    int current_note_index = -1;  // the host's selected note
    HtmlExportOptions export_options;
    bool report_progress = true;  // copied into every format object
    // Copied into the format object of every load.
    DocumentLoadLimits load_limits;
    // Given to the format object of every load (FormatIO_Base::load_budget);
    // the caller keeps it alive across the load.
    LoadBudget* load_budget = nullptr;
    // How writers treat clones whose source is not written: 0 until the host
    // was asked, else its answer.
    int clone_mode = 0;
    // Write such clones unchanged, without asking.
    bool keep_clones = false;
    // Clone source ID -> the ID of the clone written as an ordinary note in
    // its place; emptied by every save.
    std::map<std::string, std::string> converted_clones;

    std::map<std::string, int> custom_prop_counts;  // property name -> carriers
    std::map<std::string, int> tag_counts;          // tag -> notes carrying it
    std::map<std::string, std::string> anchors;     // anchor name -> note ID
    PicList icon_pictures;                          // pictures used as note icons, by offset
    int next_icon_offset = 1;
    std::map<std::string, int> note_icons;  // note ID -> icon picture offset

    bool newer_format = false;         // the file came from another or newer program
    bool newer_format_answer = false;  // the host's answer to AskOnNewerFormat
    bool no_newer_format_question = false;
    bool plugin_document = false;  // database formats skip the document data
    bool external_change = false;
    bool file_monitor_allowed = true;
    uint64_t last_save_time = 0;  // seconds since 1970
    uint64_t load_time = 0;       // seconds since 1970 of the last successful load

    GuiControllerBase* controller;  // not owned; never null

  private:
    void CopyFrom(const NoteDocument& other);
    // Links the last note of the vector into the maps at its parent and
    // position.
    void InsertNodeLinks(bool update_maps, bool notify);
    // Moves the child at (parent_id, from) to position `to` in the note and
    // the child map. Returns its index; -1 (logged like GetChildIdx) when the
    // slot is empty.
    int ShiftChild(const std::string& parent_id, int from, int to);
    // True when `ancestor` is `index` or one of its ancestors.
    bool IsSelfOrAncestor(int ancestor, int index) const;
    // A free note ID: drawn until neither the ID map nor a database format
    // has it, at most kMaxIdAttempts times (the last draw is taken).
    std::string NewNoteID();
    // InsertNote and InsertNoteWithID: `id` is the new note's ID, or empty
    // for a fresh one.
    int InsertNewNote(const std::string& parent_id, int position, std::string id, bool update_maps,
                      bool notify);
    // The note indexes of the branch at `index` in depth-first order, each
    // note once; empty child slots are logged and passed over.
    void CollectBranchOrder(int index, std::vector<int>& order) const;

    std::unique_ptr<FormatIO_Base> format_;
    int modification_count_ = 0;
    bool batch_mode_ = false;
    int runtime_id_;
    GFileMonitor* file_monitor_ = nullptr;  // owned reference; not copied
};
