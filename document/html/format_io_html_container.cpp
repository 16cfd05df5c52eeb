#include "document/html/format_io_html_container.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "document/document_walk.h"
#include "document/io/io_layer_file64.h"
#include "document/io/io_layer_zlib.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/progress.h"
#include "foundation/safe_file.h"

namespace {

// Bytes read from the file per pass through the chain: whole cipher blocks,
// so a chunk never ends inside one; as large as the zlib stage's output
// steps, so that the file is read in few calls.
constexpr int kChunk = 64 * 1024;
// The cipher's block size.
constexpr int kCipherBlock = 8;
static_assert(kChunk % kCipherBlock == 0, "chunks must keep the cipher's blocks whole");
// The stream size field of the file head: a 64-bit big-endian number.
constexpr int kStreamSizeBytes = 8;
// What the reader takes between two counts of its memory.
constexpr int kParsePiece = static_cast<int>(FormatIO_HTML::kMeteredInput);

int clamp_int(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, 0, INT32_MAX));
}

bool write_to_part(const char* data, int length, void* user_data) {
    return static_cast<SafeFileWriter*>(user_data)->Write(data, static_cast<size_t>(length));
}

}  // namespace

int FormatIO_HTMLContainer::ReadFull(File64& file, void* buffer, int count) {
    auto* bytes = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        const int n = file.Read(bytes + done, count - done);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

int FormatIO_HTMLContainer::ReadSignature(File64& file, bool converting) {
    char signature[sizeof kSignature] = {};
    if (ReadFull(file, signature, sizeof signature) == sizeof signature &&
        std::memcmp(signature, kSignature, sizeof kSignature) == 0) {
        return kLoadOk;
    }
    if (!converting) {
        return kLoadNotDocument;
    }
    debug_log(3, "Format header signature doesn't match\n");
    return kLoadOk;
}

int64_t FormatIO_HTMLContainer::ReadStreamSize(const unsigned char bytes[8]) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | bytes[i];
    }
    // Only an upper bound on the input of inflate: a larger value than any
    // file can hold means "no bound".
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

void FormatIO_HTMLContainer::PutBigEndian64(uint64_t value, unsigned char out[8]) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

bool FormatIO_HTMLContainer::FeedParser(const char* data, int length, void* user_data) {
    if (!user_data) {
        return true;
    }
    auto* reader = static_cast<FormatIO_HTMLContainer*>(user_data);
    // In pieces, each counted: one inflated step can make far more than its
    // bytes.
    for (int at = 0; at < length; at += kParsePiece) {
        reader->Parse(data + at, std::min(kParsePiece, length - at));
        if (!reader->MeterRead()) {
            return false;  // fails the chain: the load stops
        }
    }
    return true;
}

int FormatIO_HTMLContainer::DecodeBody(File64& file, const BodyLayout& body,
                                       IOLayerRedirect::Callback callback, void* user_data,
                                       bool loading) {
    IOProcess chain(IOProcess::kModeRead);
    // The caller's open handle, which the chain reads and leaves open.
    IOLayerFile64* source = chain.Push(std::make_unique<IOLayerFile64>(&file));
    PushCipher(chain);
    IOLayerZlib* zlib = nullptr;
    if (body.zlib) {
        zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
        if (zlib->GetZlibResult() != Z_OK) {
            debug_log(loading ? 4 : 3, "Error loading document: internal error detected in Zlib\n");
            return kLoadFailed;
        }
        if (body.stream_size >= 0) {
            zlib->SetInputLimit(body.stream_size);
        }
        // Checked at every inflated step against the compressed bytes
        // inflate consumed so far: a small stream that claims a huge body is
        // refused before the body is made, and bytes after the stream (which
        // are never consumed) buy it nothing.
        const DocumentLoadLimits limits = load_limits;
        zlib->SetOutputBound([limits](int64_t read) { return limits.MaxInflatedBytes(read); });
    }
    chain.Push(std::make_unique<IOLayerRedirect>(callback, user_data));

    const int64_t start = file.Tell();
    // Whether the reader is fed, counting its memory.
    const bool metered = loading && callback != nullptr;
    // Spare bytes for one block: the cipher decrypts a cut-off last block
    // whole.
    std::unique_ptr<char[]> buffer(new char[kChunk + kCipherBlock]);
    for (;;) {
        if (loading) {
            if (g_progress_abort) {
                return kLoadAborted;
            }
            if (report_progress) {
                SetCurrentSize(clamp_int(start + source->GetTotalIn()));
            }
        }
        bool more = false;
        chain.Process(buffer.get(), kChunk, more);
        // Past the end of the stream, after an error, once the size field's
        // bytes were taken, or once the reader ran out of memory, nothing
        // more of the file is used: it is not read either.
        if (!more || (metered && MemoryStopped()) ||
            (zlib && (zlib->GetZlibResult() != Z_OK ||
                      (body.stream_size >= 0 && zlib->GetTotalIn() >= body.stream_size)))) {
            break;
        }
    }
    chain.Finalize();
    if (metered && MemoryStopped()) {
        debug_log(3, "Document body: out of memory for the document after %lld bytes\n",
                  static_cast<long long>(source->GetTotalIn()));
        return kLoadNoResources;
    }
    if (zlib) {
        debug_log(4,
                  loading ? "Zlib decompress total input: %d, output: %d\n"
                          : "Zlib processed bytes: %d, written out: %d\n",
                  clamp_int(zlib->GetTotalIn()), clamp_int(zlib->GetTotalOut()));
    }
    if (source->Failed()) {
        debug_log(3, "Document body: read error after %lld bytes\n",
                  static_cast<long long>(source->GetTotalIn()));
        return kLoadUnreadable;
    }
    if (zlib && zlib->IsOutputLimitReached()) {
        debug_log(3,
                  "Document body: inflates to more than %lld bytes from %lld compressed bytes "
                  "(a %lld-byte file)\n",
                  static_cast<long long>(zlib->GetLimitReached()),
                  static_cast<long long>(zlib->GetConsumedAtLimit()),
                  static_cast<long long>(file.GetSize()));
        return kLoadNotDocument;
    }
    if (zlib && !zlib->IsStreamEnded()) {
        debug_log(3, "Document body: the compressed stream %s\n",
                  zlib->GetZlibResult() < 0 ? "is damaged" : "ends early");
        return kLoadNotDocument;
    }
    return chain.HasFailed() ? kLoadNotDocument : kLoadOk;
}

int FormatIO_HTMLContainer::Load(const std::string& path, NoteDocument* doc, int insert_index) {
    if (!doc) {
        return kLoadFailed;
    }
    HTMLParser::Reset();
    ReleaseKeptFile();
    const int refused = CheckLoad();
    if (refused != kLoadOk) {
        return refused;
    }

    File64 file;
    bool keep = false;
    const int opened = OpenLoadFile(file, path, keep);
    if (opened != kLoadOk) {
        return opened;
    }
    const int64_t size = file.GetSize();
    BodyLayout body;
    int result = ReadFileHeader(file, body, false);
    if (result != kLoadOk) {
        return result;
    }
    debug_log(4, "Document file size: %lld\n", static_cast<long long>(size));

    // A read into a fresh document is undone by emptying it again. A merge
    // cannot be undone so: its body is decoded once before the reader sees
    // it, so that a damaged file adds nothing.
    const bool fresh = insert_index < 0 && doc->IsEmpty() && doc->GetFormatIO() == nullptr;
    if (!fresh) {
        const int64_t body_start = file.Tell();
        result = DecodeBody(file, body, nullptr, nullptr, true);
        if (result != kLoadOk) {
            return result;
        }
        if (file.Seek(body_start) != body_start) {
            return kLoadUnreadable;
        }
    }

    if (report_progress) {
        SetTotalSize(clamp_int(size));
    }
    // The file's size bounds what a note count in the text may reserve.
    BeginRead(doc, insert_index, path, size);
    input_size_known_ = false;  // the body inflates past it
    result = DecodeBody(file, body, &FeedParser, this, true);
    if (result == kLoadOk) {
        result = EndRead(true);
    }
    if (result == kLoadOk && g_progress_abort) {
        result = kLoadAborted;
    }
    if (result != kLoadOk) {
        StopRead(fresh);
        return result;
    }
    if (keep) {
        kept_file_ = std::move(file);
        kept_file_open_ = true;
    }
    return kLoadOk;
}

int FormatIO_HTMLContainer::FailSave(IOProcess& io, const std::string& path, int result) {
    io.Clear();
    File64::Remove(path);
    debug_log(4, "Save of %s failed (%d); output removed\n", path.c_str(), result);
    return result;
}

int FormatIO_HTMLContainer::Save(const std::string& path, const DocumentWalk& walk) {
    ReleaseKeptFile();
    const int refused = CheckSave();
    if (refused != kSaveOk) {
        return refused;
    }
    document = walk.GetDocument();
    output_path_ = path;
    ResetWriteState();
    attachment_files_ = false;  // an export option

    IOProcess io(IOProcess::kModeWrite);
    IOLayerZlib* zlib = nullptr;
    if (SavesZlib()) {
        zlib = io.Push(std::make_unique<IOLayerZlib>(true));
        if (zlib->GetZlibResult() != Z_OK) {
            return kSaveWriteError;
        }
    }
    PushCipher(io);
    IOLayerFile64* sink = io.Push(std::make_unique<IOLayerFile64>());
    File64& file = sink->GetFile();
    if (!file.Open(path, kFileWrite | kFileShareRead | kFileCreate)) {
        return kSaveCannotOpen;
    }
    // No reader takes a half-written file for a document.
    file.Lock(true);

    int64_t size_offset = -1;
    if (!WriteFileHeader(file, size_offset)) {
        return FailSave(io, path, kSaveWriteError);
    }
    result_ = kSaveOk;
    WriteContents(io, walk);
    io.Finalize();
    if (result_ == kSaveOk && io.HasFailed()) {
        result_ = kSaveWriteError;
    }
    if (result_ != kSaveOk) {
        return FailSave(io, path, result_);
    }
    if (size_offset >= 0) {
        if (file.Seek(size_offset) != size_offset) {
            debug_log(4, "Failed to seek to the stream size field\n");
            return FailSave(io, path, kSaveNoFile);
        }
        unsigned char size[kStreamSizeBytes];
        PutBigEndian64(static_cast<uint64_t>(zlib ? zlib->GetTotalOut() : 0), size);
        if (file.Write(size, kStreamSizeBytes) != kStreamSizeBytes) {
            debug_log(4, "%s", SizeUpdateMessage());
            return FailSave(io, path, kSaveWriteError);
        }
    }
    // Kept open under a shared lock, as the HTML format keeps its files; the
    // document moves the lock to its file when the ".part" file replaces it.
    kept_file_ = std::move(file);
    kept_file_.Unlock();
    kept_file_.Lock(false);
    kept_file_open_ = true;
    return kSaveOk;
}

bool FormatIO_HTMLContainer::ConvertToPlain(const std::string& in_path, const std::string& out_path,
                                            const std::string& password) {
    HTMLParser::Reset();
    SetPassword(password);
    if (CheckLoad() != kLoadOk) {
        return false;
    }
    File64 input;
    if (!input.Open(in_path, kFileRead | kFileShareRead | kFileOpenExisting)) {
        debug_log(3, "Failed to open input file: [%s]\n", in_path.c_str());
        return false;
    }
    SafeFileWriter output;
    if (!output.Open(out_path)) {
        debug_log(3, "Failed to open output file: [%s]\n", out_path.c_str());
        return false;
    }
    BodyLayout body;
    if (ReadFileHeader(input, body, true) != kLoadOk) {
        return false;
    }
    debug_log(4, "Document file size: %lld\n", static_cast<long long>(input.GetSize()));
    if (DecodeBody(input, body, &write_to_part, &output, false) != kLoadOk) {
        return false;  // the ".part" output goes with `output`
    }
    return output.Commit();
}
