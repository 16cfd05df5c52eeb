#pragma once

// The layout of SQLite documents at format version 19: sixteen tables and
// thirteen indexes, each created by its statement exactly as written (other
// programs compare the stored definitions).

// The tables, in the order CreateTables makes them.
enum SchemaTable : int {
    kTableOptions,
    kTableNotes,
    kTableNotesTree,
    kTableImages,
    kTableAttachments,
    kTableFormatting,
    kTableTags,
    kTableTagsNotes,
    kTableLinks,
    kTableBookmarks,
    kTableTasks,
    kTableCustomProperties,
    kTableIcons,
    kTableAnchors,
    kTableDeletions,
    kTableDeletionsAttachments,
    kSchemaTableCount,
};

// The indexes, in the order CreateIndexes makes them.
enum SchemaIndex : int {
    kIndexNotesTree,
    kIndexLinks,
    kIndexTagsNotes,
    kIndexAttachments,
    kIndexFormatting,
    kIndexImages,
    kIndexFormattingNoteOffset,
    kIndexLinksNoteOffset,
    kIndexIcons,
    kIndexNoteHash,
    kIndexNoteHashHtml,
    kIndexDeletionsNote,
    kIndexDeletionsAttNote,
    kSchemaIndexCount,
};

extern const char* const kSchemaTableSql[kSchemaTableCount];
extern const char* const kSchemaIndexSql[kSchemaIndexCount];
