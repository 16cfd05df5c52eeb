#pragma once

#include <string>

// Names of the files in the document store. A stored file is named by 16
// lower-case hexadecimal characters (random, from the upload's temporary
// file) and the extension of the document's name. Document names never reach
// a path: only names of this form are ever joined to the store folder.

// Length of the random part of temporary and stored file names.
constexpr size_t kStoreNameLength = 16;
// Longest extension (after the dot) a stored file keeps.
constexpr size_t kMaxStoredExtension = 10;

// A new path in |temp_dir|: the folder, "/" and 16 hexadecimal characters
// from 8 bytes of OpenSSL's random generator. "" when the generator fails.
std::string make_temp_file_path(const std::string& temp_dir);

// True for exactly 16 lower-case hexadecimal characters.
bool is_store_base_name(const std::string& name);

// The extension a stored file takes from a document name: the last path
// component's text from its last "." on, when that is "." followed by 1 to 10
// ASCII letters or digits; "" otherwise (the format is then unknown).
std::string stored_file_extension(const std::string& document_name);

// True for a stored file name of the form the server writes: a store base
// name, optionally followed by an extension as above.
bool is_stored_file_name(const std::string& file);
