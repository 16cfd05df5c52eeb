// A mutated ".qbdb" document opened and loaded through the SQLite format as
// the server loads an uploaded document (once within a small memory budget
// the input picks, which leaves no note when it stops the load), then every
// note fetched whole (text, formatting, links, pictures, attachments, tags,
// task, properties) and the load's own repairs saved. Crafted schemas, rows and pages must give a
// load result, never a crash, a hang or a leak. Each operation gets a short deadline, so a crafted
// schema that makes SQLite work long ends each run quickly (the deadline is the format's own bound,
// made short).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "capped_budget.h"
#include "document/db/format_io_sqlite.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"

namespace {

std::string temp_path() {
    static const std::string kPath = [] {
        char pattern[] = "/tmp/qbdb_fuzz_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(pattern) + ".qbdb";
    }();
    return kPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    install_note_html_renderer();  // stored notes lacking a hash are rendered
    const std::string path = temp_path();
    // The input as the stored file, afresh for each load (a load may write
    // its repairs).
    const auto store = [&path, data, size] {
        std::remove((path + "-journal").c_str());
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) {
            std::abort();
        }
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    };
    store();
    {
        NoteDocument doc;
        fuzzbudget::CappedBudget budget(size > 0 ? int64_t{data[size - 1]} * 1024 : 0);
        FormatIO_Sqlite format;
        format.shared_access = false;
        format.load_budget = &budget;
        format.WorkBound().SetFixedDeadlineMs(2000);
        const int result = format.Load(path, &doc, -1);
        if (result == kLoadNoResources && budget.refused() && doc.GetNoteCount() != 0) {
            std::abort();
        }
    }
    store();
    {
        NoteDocument doc;
        std::unique_ptr<FormatIO_Sqlite> format(new FormatIO_Sqlite());
        format->shared_access = false;
        format->WorkBound().SetFixedDeadlineMs(2000);
        FormatIO_Sqlite* sqlite = format.get();
        const int result = sqlite->Load(path, &doc, -1);
        doc.SetFormatIO(std::move(format));
        if (result == kLoadOk) {
            for (NoteNode& note : doc.notes) {
                sqlite->FetchNodeInfo(note, kFieldAll);
                for (int i = 0; i < static_cast<int>(note.attachments.size()); ++i) {
                    sqlite->FetchNodeAttachment(note, i);
                }
            }
            sqlite->NeedsHashUpdate();
            DocumentWalk walk;
            walk.Init(&doc, nullptr, kWalkAll, -1, false);
            sqlite->Save(path, walk);
        }
    }
    std::remove(path.c_str());
    return 0;
}
