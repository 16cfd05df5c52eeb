#pragma once

// What the compressed (".qbz") and encrypted (".qbe") HTML formats share.
//
// Both store the HTML document text that FormatIO_HTML writes, as a zlib
// stream (the oldest encrypted version: the plain text), behind a short
// header of their own; the encrypted format adds a Blowfish stage. Each
// format gives its header (ReadFileHeader, WriteFileHeader) and its cipher stage
// (PushCipher); this class runs the chains:
//
//   save  Zlib -> [Enc] -> File64       header first, the size field last
//   load  File64 -> [Enc] -> Zlib -> Redirect (the HTML reader)
//
// Contracts beyond the formats' own layouts:
//  - A save that fails (header, body, zlib finish or size field) removes its
//    output and answers 10 (1 when the writer was cancelled, 7 when the size
//    field cannot be reached). The output path is written in place: opened
//    and emptied, never deleted and made anew.
//  - A load answers 0 only for a zlib stream that ended cleanly; an error in
//    the stream, or a stream that never ends (truncated file, size field too
//    small), answers 5. A failed load leaves no partial document: a read into
//    a fresh document empties it again, and a read into a document that
//    already holds notes (a merge) decodes the whole body once before the
//    reader sees a byte. After reading, the repairs of the ".qbd" load run
//    (clones, duplicate IDs, AutoFix).
//  - The size field of a header only limits what reaches inflate; nothing is
//    allocated by it. Bytes after the stream are ignored, as the formats
//    allow (the encrypted format's cipher fills its last block): they are
//    not read, and what the stream may inflate to grows only with the
//    compressed bytes inflate consumed (DocumentLoadLimits).

#include <array>
#include <cstdint>
#include <string>

#include "document/html/format_io_html.h"
#include "document/io/io_layer_redirect.h"

class File64;
class IOProcess;

class FormatIO_HTMLContainer : public FormatIO_HTML {
  public:
    static constexpr int kReservedSize = 8;
    using ReservedField = std::array<unsigned char, kReservedSize>;

    FormatIO_HTMLContainer() { reserved_.fill(0); }
    ~FormatIO_HTMLContainer() override = default;

    // Reads the file into `doc` (see FormatIO_Base::Load). Results: 0; 1
    // aborted; 2 not found; 3 (encrypted) no or a wrong password; 5 not this
    // format, header cut short, or a zlib stream that fails or does not end;
    // 6 read error; 7 cannot be opened; 8 zlib cannot be set up; 9 the
    // read's memory budget refused more (the file is read no further). After
    // success the file stays open under a shared lock when one could be had.
    int Load(const std::string& path, NoteDocument* doc, int insert_index) override;
    // Writes the walk's notes to `path`. Results: 0; 1 cancelled by the
    // writer; 4 cannot open; 7 (encrypted) no password, or the size field
    // cannot be reached; 10 a write or zlib failure. Anything but 0 leaves
    // no file at `path` (4 and 7 for no password write none). After success
    // the file stays open under a shared lock.
    int Save(const std::string& path, const DocumentWalk& walk) override;
    // Writes the HTML text held in the file at in_path to out_path (replaced
    // through a ".part" file). The password serves the encrypted format.
    // False when the input cannot be read, is cut short, or its stream fails
    // or does not end, or when the output cannot be written; out_path is
    // then left as it was.
    bool ConvertToPlain(const std::string& in_path, const std::string& out_path,
                        const std::string& password) override;

    // The header version of the last file read, or the one a save writes.
    int GetContainerVersion() const { return container_version_; }
    void SetContainerVersion(int version) { container_version_ = version; }
    // The reserved header field: read from a file, written back unchanged.
    const ReservedField& GetReservedField() const { return reserved_; }
    void SetReservedField(const ReservedField& field) { reserved_ = field; }

    // The redirect callback of a load: hands the bytes to the HTML reader of
    // the FormatIO_HTMLContainer given as user data (nothing without one).
    static bool FeedParser(const char* data, int length, void* user_data);

    // The signature both headers begin with (no terminating zero).
    static constexpr char kSignature[8] = {'Q', 'U', 'I', 'L', 'L', 'B', 'O', 'X'};
    // A header's numbers: unsigned 64 bits, big-endian.
    static void PutBigEndian64(uint64_t value, unsigned char out[8]);

  protected:
    // What a header says of the body that follows it.
    struct BodyLayout {
        bool zlib = true;          // a zlib stream with header; else the text itself
        int64_t stream_size = -1;  // the stream's length from the header; -1 none
    };

    // Refusals before any file is opened: a LoadResult (0 to go on).
    virtual int CheckLoad() const { return kLoadOk; }
    // The same for a save: a SaveResult (0 to go on).
    virtual int CheckSave() const { return kSaveOk; }
    // Reads the header from the start of `file`, leaving the file at the
    // first body byte. Answers a LoadResult. With `converting` a wrong
    // signature or password is only logged (ConvertToPlain's rule).
    virtual int ReadFileHeader(File64& file, BodyLayout& body, bool converting) = 0;
    // Writes the header at the start of `file`; false (after logging the
    // field) when a write fell short. `size_offset` receives where the
    // stream's size goes after the body, -1 for a header without one.
    virtual bool WriteFileHeader(File64& file, int64_t& size_offset) = 0;
    // Whether a save writes a zlib stream (every version but the oldest
    // encrypted one).
    virtual bool SavesZlib() const { return true; }
    // Adds the cipher stage to a chain; nothing for a format without one.
    virtual void PushCipher(IOProcess& /*chain*/) {}
    // The log line of a size field that cannot be written.
    virtual const char* SizeUpdateMessage() const = 0;

    // Reads up to `count` bytes, going on after short reads; the count read
    // (less at the end of the file), -1 on a read error.
    static int ReadFull(File64& file, void* buffer, int count);
    // Reads the signature: 0, or 5 when it is missing or another one (with
    // `converting` that is only logged, and the answer is 0).
    static int ReadSignature(File64& file, bool converting);
    // A header's big-endian u64, as a stage input limit.
    static int64_t ReadStreamSize(const unsigned char bytes[8]);

    int container_version_ = 1;
    ReservedField reserved_;

  private:
    // Passes the body (the file from its position on) through File64 ->
    // [cipher] -> [Zlib] -> Redirect(callback). `loading` checks the abort
    // flag and feeds the progress counters. Answers a LoadResult.
    int DecodeBody(File64& file, const BodyLayout& body, IOLayerRedirect::Callback callback,
                   void* user_data, bool loading);
    // Fails a save: closes the chain (and so the file), removes `path`.
    static int FailSave(IOProcess& io, const std::string& path, int result);
};
