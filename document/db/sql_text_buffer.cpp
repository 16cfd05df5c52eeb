/*
 * Builds one SQL text in memory from SQLite's allocator; the old text is freed before formatting,
 * so no argument may point into it.
 */
#include "document/db/sql_text_buffer.h"

#include <sqlite3.h>

#include <cstdarg>

SqlTextBuffer::~SqlTextBuffer() {
    Clear();
}

const char* SqlTextBuffer::Format(const char* format, ...) {
    Clear();
    va_list args;
    va_start(args, format);
    text_ = sqlite3_vmprintf(format, args);
    va_end(args);
    return text_;
}

void SqlTextBuffer::Clear() {
    sqlite3_free(text_);
    text_ = nullptr;
}
