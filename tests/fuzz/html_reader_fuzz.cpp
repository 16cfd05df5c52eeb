// Fuzz target of the HTML document reader: every input is read as a note
// text, as a document file (with the repairs of a file load, in pieces of a
// size the input picks), as a file again within a memory budget the input
// picks, and as an HTML page in plain mode. Afterwards the document must be
// consistent: text lengths as counted, formatting balanced by the repairs,
// pictures inside their notes, every note in the tree; a read stopped by
// its budget leaves the document empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capped_budget.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "document/utf8_offsets.h"
#include "foundation/debug_log.h"

namespace {

class FuzzReader : public FormatIO_HTML {
  public:
    // A file load's steps without the file: the same repairs, any piece size.
    int ReadAsFile(NoteDocument& doc, const uint8_t* data, size_t size, size_t piece) {
        BeginRead(&doc, -1, doc.path, static_cast<int64_t>(size));
        for (size_t at = 0; at < size; at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            Parse(reinterpret_cast<const char*>(data) + at, static_cast<int>(n));
        }
        return EndRead(true);
    }

    // The same within |budget| (a file load's checkpoints after every
    // piece); kLoadNoResources, with the document emptied, when it stops.
    int ReadAsFileWithin(NoteDocument& doc, const uint8_t* data, size_t size, size_t piece,
                         LoadBudget& budget) {
        load_budget = &budget;
        BeginRead(&doc, -1, doc.path, static_cast<int64_t>(size));
        for (size_t at = 0; at < size; at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            Parse(reinterpret_cast<const char*>(data) + at, static_cast<int>(n));
            if (!MeterRead()) {
                StopRead(true);
                return kLoadNoResources;
            }
        }
        const int result = EndRead(true);
        if (result == kLoadNoResources) {
            StopRead(true);
        }
        return result;
    }
};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_document(const NoteDocument& doc) {
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    check(order.size() == doc.notes.size());
    for (int i = 0; i < doc.GetNoteCount(); ++i) {
        const NoteNode& note = doc.notes[i];
        check(doc.GetIdxFromID(note.id) == i);
        const RichText& rt = note.rich_text;
        check(rt.GetTextLength() == utf8_length(rt.GetText()));
        const FmtInfoList& tags = rt.formatting;
        for (int t = 0; t < tags.GetCount(); ++t) {
            if (fmt_is_begin(tags[t].kind)) {
                check(tags.FindMatchingEnd(t) >= 0);
            }
        }
        int previous = -1;
        for (const PixInfo& pic : rt.pictures) {
            check(pic.offset > previous && pic.offset < rt.GetLength());
            previous = pic.offset;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool kQuiet = [] {
        debug_log_remove_all_targets();
        return true;
    }();
    (void)kQuiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        NoteDocument doc;
        FuzzReader reader;
        reader.LoadFromString(text, &doc);
        check_document(doc);
    }
    {
        NoteDocument doc;
        doc.path = "/nonexistent-qbfuzz/docs/doc.qbd";
        FuzzReader reader;
        const size_t piece = 1 + (size > 0 ? data[size - 1] % 64 : 0);
        reader.ReadAsFile(doc, data, size, piece);
        check_document(doc);
    }
    {
        NoteDocument doc;
        doc.path = "/nonexistent-qbfuzz/docs/doc.qbd";
        FuzzReader reader;
        const size_t piece = 1 + (size > 1 ? data[size - 2] % 64 : 0);
        fuzzbudget::CappedBudget budget(size > 0 ? int64_t{data[0]} * 1024 : 0);
        if (reader.ReadAsFileWithin(doc, data, size, piece, budget) == kLoadNoResources) {
            check(doc.GetNoteCount() == 0 && doc.notes.capacity() == 0);
        }
        check_document(doc);
    }
    {
        NoteDocument doc;
        FuzzReader reader;
        reader.plain_mode = true;
        reader.LoadFromString(text, &doc);
        check_document(doc);
    }
    return 0;
}
