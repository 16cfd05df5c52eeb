#pragma once

// What the ".qbz" and ".qbe" loader fuzz targets share: the input as a file
// (an in-memory file, reopened by path as the loaders do), and one load into
// a fresh document, one into a document that holds a note and one under a
// small memory budget, each checked afterwards: a failed load adds no note,
// a loaded document is one tree with every note indexed by its ID.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capped_budget.h"
#include "document/html/format_io_html_container.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"

namespace containerfuzz {

inline void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The path of one in-memory file holding `bytes` (the same file for every
// input of the process).
inline std::string as_file(const std::string& bytes) {
    static const int kFd = [] {
        debug_log_remove_all_targets();
        return memfd_create("qbfuzz", 0);
    }();
    check(kFd >= 0);
    check(ftruncate(kFd, 0) == 0);
    check(pwrite(kFd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return "/proc/self/fd/" + std::to_string(kFd);
}

inline void check_document(const NoteDocument& doc) {
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    check(order.size() == doc.notes.size());
    for (int i = 0; i < doc.GetNoteCount(); ++i) {
        check(doc.GetIdxFromID(doc.notes[i].id) == i);
    }
}

// Loads the file at `path` with a new object of `Format`, once into a fresh
// document, once under the note of a document that holds one, and once
// into a fresh document within |budget_bytes| of memory.
template <typename Format>
void load_both_ways(const std::string& path, const std::string& password, int64_t budget_bytes) {
    {
        NoteDocument doc;
        Format format;
        format.report_progress = false;
        format.SetPassword(password);
        const int result = format.Load(path, &doc, -1);
        check(result == 0 || doc.GetNoteCount() == 0);
        check_document(doc);
    }
    {
        NoteDocument doc;
        const int top = doc.InsertNote("", -1);
        doc.notes[top].title = "kept";
        Format format;
        format.report_progress = false;
        format.SetPassword(password);
        const int result = format.Load(path, &doc, top);
        check(result == 0 || doc.GetNoteCount() == 1);
        check(doc.notes[0].title == "kept");
        check_document(doc);
    }
    {
        NoteDocument doc;
        fuzzbudget::CappedBudget budget(budget_bytes);
        Format format;
        format.report_progress = false;
        format.load_budget = &budget;
        format.SetPassword(password);
        const int result = format.Load(path, &doc, -1);
        check(result == 0 || doc.GetNoteCount() == 0);
        check(result != kLoadNoResources || doc.notes.capacity() == 0);
        check_document(doc);
    }
}

// The memory budget of the third load: the input's last byte in 4 KiB
// steps (up to 1 MiB), so that loads stop anywhere.
inline int64_t budget_bytes(const uint8_t* data, size_t size) {
    return size > 0 ? int64_t{data[size - 1]} * 4096 : 0;
}

inline std::string big_endian64(uint64_t value) {
    unsigned char bytes[8];
    FormatIO_HTMLContainer::PutBigEndian64(value, bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// The size field of a built file, chosen by one input byte: the payload's
// length, a little less or more, 0, or the largest value.
inline uint64_t size_field(uint8_t choice, size_t payload) {
    switch (choice % 5) {
        case 0:
            return payload;
        case 1:
            return payload > 0 ? payload - 1 : 0;
        case 2:
            return payload + 7;
        case 3:
            return 0;
        default:
            return UINT64_MAX;
    }
}

}  // namespace containerfuzz
