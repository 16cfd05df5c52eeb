#pragma once

// The store columns of the main window's two lists: the window builds the
// lists with them, the actions fill and read the rows by them.

// Users ("treeview4"): a user's ID and name.
enum UsersColumn { kUserIdColumn, kUserNameColumn, kUsersColumns };
// Files ("treeview5"): a document's ID, file name, size in bytes,
// modification text and UID.
enum FilesColumn {
    kFileIdColumn,
    kFileNameColumn,
    kFileSizeColumn,
    kFileModifiedColumn,
    kFileUidColumn,
    kFilesColumns
};
