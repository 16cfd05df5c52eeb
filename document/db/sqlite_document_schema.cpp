/*
 * Holds the SQL that creates a document's tables and indexes, as two arrays indexed by the
 * SchemaTable and SchemaIndex enums. Only its position ties a text to its enumerator, so an entry
 * is added, moved or removed in both places at once. The enums give the array sizes: one text too
 * many does not compile, but one too few leaves a null pointer at the end. IF NOT EXISTS lets the
 * statements run on a file that has these objects already; an existing table then stays as it is,
 * even when its columns differ.
 */
#include "document/db/sqlite_document_schema.h"

// clang-format off
const char* const kSchemaTableSql[kSchemaTableCount] = {
    // options
    "CREATE TABLE IF NOT EXISTS [options] (  [id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,  [opt_name] VARCHAR(40) UNIQUE NOT NULL,  [opt_value] VARCHAR(255)  NULL  )",
    // notes
    "CREATE TABLE IF NOT EXISTS [notes] (  [note_id] VARCHAR(30)  UNIQUE NOT NULL PRIMARY KEY,  [note_title] TEXT  NOT NULL,  [note_text] TEXT  NULL,  [note_clone_id] VARCHAR(30) NULL,  [date_created] INTEGER  NULL,  [date_modified] INTEGER  NULL,  [icon_type] INTEGER  NULL,  [icon_info] VARCHAR(2048)  NULL,  [is_finished] BOOLEAN  NOT NULL,  [is_readonly] BOOLEAN  NULL,  [is_template] BOOLEAN  NULL,  [syntax_highlight] VARCHAR(120) NULL,  [use_custom_txt_color] BOOLEAN  NULL,  [use_custom_bkg_color] BOOLEAN  NULL,  [use_custom_font] BOOLEAN  NULL,  [custom_txt_color] VARCHAR(50)  NULL,  [custom_bkg_color] VARCHAR(50)  NULL,  [custom_font] VARCHAR(255)  NULL,  [use_custom_note_bkg_color] BOOLEAN  NULL,  [custom_note_bkg_color] VARCHAR(50)  NULL,  [hash]  VARCHAR(64) NULL,  [hash_html]  VARCHAR(64) NULL )",
    // notes_tree
    "CREATE TABLE IF NOT EXISTS [notes_tree] (  [id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] VARCHAR(30) UNIQUE NOT NULL,  [note_pid] VARCHAR(30) NOT NULL,  [note_pos] INTEGER  NOT NULL,  [is_expanded] BOOLEAN  NULL  )",
    // images
    "CREATE TABLE IF NOT EXISTS [images] (  [image_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] VARCHAR(30)  NULL,  [note_offset] INTEGER  NULL,  [image_title] VARCHAR(255)  NULL,  [image_data] BLOB  NULL,  [is_png] BOOLEAN  NULL  )",
    // attachments
    "CREATE TABLE IF NOT EXISTS [attachments] (  [att_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [att_code] VARCHAR(30)  NULL,  [note_id] VARCHAR(30)  NULL,  [note_pos] INTEGER  NULL,  [att_title] VARCHAR(255)  NOT NULL,  [att_data] BLOB  NOT NULL,  [att_size] INTEGER NOT NULL DEFAULT 0,  [date_created] INTEGER  NULL,  [hash]  VARCHAR(64) NULL  )",
    // formatting
    "CREATE TABLE IF NOT EXISTS [formatting] (  [fmt_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] VARCHAR(30)  NULL,  [note_offset] INTEGER  NULL,  [fmt_tag] INTEGER  NULL,  [fmt_color] VARCHAR(50)  NULL,  [fmt_font] VARCHAR(255)  NULL,  [fmt_value] INTEGER  NULL  )",
    // tags
    "CREATE TABLE IF NOT EXISTS [tags] (  [tag_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [tag_name] TEXT  UNIQUE NOT NULL  )",
    // tags_notes
    "CREATE TABLE IF NOT EXISTS [tags_notes] (  [id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] VARCHAR(30)  NOT NULL,  [tag_id] INTEGER  NOT NULL  )",
    // links
    "CREATE TABLE IF NOT EXISTS [links] (  [lnk_id] INTEGER  UNIQUE NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] VARCHAR(30)  NOT NULL,  [note_offset] INTEGER  NULL,  [lnk_text] TEXT  NULL,  [target_url] TEXT  NULL,  [target_note_id] VARCHAR(30)  NULL  )",
    // bookmarks
    "CREATE TABLE IF NOT EXISTS [bookmarks] (  [id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [node_id] VARCHAR(30)  NOT NULL,  [book_title] VARCHAR(255)  NOT NULL,  [book_pos] INTEGER  UNIQUE NOT NULL   )",
    // tasks
    "CREATE TABLE IF NOT EXISTS [tasks] (  [task_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] VARCHAR(30) UNIQUE NOT NULL,  [date_created] INTEGER  NULL,  [date_due] INTEGER  NULL,  [date_completed] INTEGER  NULL,  [date_expire] INTEGER  NULL,  [date_last_acknowledged] INTEGER  NULL,  [task_priority] INTEGER  NULL,  [task_status] INTEGER  NULL,  [task_repeating] INTEGER  NULL,  [script_path] TEXT NULL,  [alarm_sound] TEXT NULL,  [alarm_mode] INTEGER  NULL,  [alarm_offset] INTEGER  NULL,  [time_charge] INTEGER  NULL  )",
    // custom_properties
    "CREATE TABLE IF NOT EXISTS [custom_properties] (  [id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] VARCHAR(30) NULL,  [prop_name] VARCHAR(40) NOT NULL,  [prop_value] VARCHAR(255) NULL  )",
    // icons
    "CREATE TABLE IF NOT EXISTS [icons] (  [icon_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] VARCHAR(30)  NULL,  [image_title] VARCHAR(255)  NULL,  [image_data] BLOB  NULL,  [is_png] BOOLEAN  NULL  )",
    // anchors
    "CREATE TABLE IF NOT EXISTS [anchors] (  [anc_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] VARCHAR(30)  NULL,  [anc_name] VARCHAR(255)  NOT NULL,  [anc_offset] INTEGER NOT NULL  )",
    // deletions
    "CREATE TABLE IF NOT EXISTS [deletions] (  [del_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] VARCHAR(30) UNIQUE NOT NULL  )",
    // deletions_attachments
    "CREATE TABLE IF NOT EXISTS [deletions_attachments] (  [del_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,  [att_code] VARCHAR(30) NOT NULL  )",
};

// These run after the table statements, since an index needs its table. The name alone decides IF
// NOT EXISTS: an index of that name is left alone, whatever columns it covers. None is UNIQUE, so
// they speed up lookups but do not reject duplicates; that is left to the constraints in the
// tables. DESC sets only the storage order, and SQLite can read an index in both directions. The
// two note_offset indexes cover the offset alone, across all notes, while the note_id ones find
// the rows of one note. As an example of the pairing, entry 6 is kIndexFormattingNoteOffset.
const char* const kSchemaIndexSql[kSchemaIndexCount] = {
    "CREATE INDEX IF NOT EXISTS [IDX_NOTES_TREE] ON [notes_tree] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_LINKS] ON [links] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_TAGS_NOTES] ON [tags_notes] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_ATTACHMENTS] ON [attachments] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_FORMATTING] ON [formatting] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_IMAGES] ON [images] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_FORMATTING_NOTE_OFFSET] ON [formatting](  [note_offset]  ASC)",
    "CREATE INDEX IF NOT EXISTS [IDX_LINKS_NOTE_OFFSET] ON [links](  [note_offset]  ASC)",
    "CREATE INDEX IF NOT EXISTS [IDX_ICONS] ON [icons] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_NOTE_HASH] ON [notes] (  [hash] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_NOTE_HASH_HTML] ON [notes] (  [hash_html] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_DELETIONS_NOTE] ON [deletions] (  [note_id] DESC )",
    "CREATE INDEX IF NOT EXISTS [IDX_DELETIONS_ATT_NOTE] ON [deletions_attachments] (  [att_code] DESC )",
};
// clang-format on
