#pragma once

// One SQL text built with SQLite's printf ("%Q" writes a text as a quoted
// literal with its quotes doubled, or NULL for a null pointer; "%q" doubles
// quotes only). Owns the text; it stays valid until the next Format, Clear or
// destruction.
class SqlTextBuffer {
  public:
    SqlTextBuffer() = default;
    SqlTextBuffer(const SqlTextBuffer&) = delete;
    SqlTextBuffer& operator=(const SqlTextBuffer&) = delete;
    ~SqlTextBuffer();

    // Replaces the text; returns it (null when out of memory).
    const char* Format(const char* format, ...);
    void Clear();
    const char* Text() const { return text_ ? text_ : ""; }
    operator const char*() const { return Text(); }

  private:
    char* text_ = nullptr;  // sqlite3_mprintf buffer
};
