#pragma once

// The compressed HTML document format: ".qbz", format code 23.
//
// File layout (numbers big-endian):
//   offset  size  content
//        0     8  "QUILLBOX" (no terminating zero)
//        8     5  version tag "zlib1" (a reader accepts any tag)
//       13     8  reserved field, carried unread from a load to a save
//       21     8  u64 length of the zlib stream, filled in after the body
//       29     n  zlib stream (zlib header, deflate level 4) of the HTML
//                 document text as FormatIO_HTML writes it
//
// Load, save and their results: FormatIO_HTMLContainer. A saved or loaded
// file stays open under a shared lock.

#include "document/html/format_io_html_container.h"

class FormatIO_ZlibHTML : public FormatIO_HTMLContainer {
  public:
    static constexpr int kSizeOffset = 21;
    static constexpr int kBodyOffset = 29;

    FormatIO_ZlibHTML() = default;
    ~FormatIO_ZlibHTML() override = default;

    int GetFormat() const override { return kFormatZlibHtml; }

  protected:
    int ReadFileHeader(File64& file, BodyLayout& body, bool converting) override;
    bool WriteFileHeader(File64& file, int64_t& size_offset) override;
    const char* SizeUpdateMessage() const override { return "Failed to update header (4)\n"; }
};
