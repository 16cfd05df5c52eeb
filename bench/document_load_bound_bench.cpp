// The load-time part of document_load_bound_bench.sh: a document of short
// formatted runs loaded through the document library (NoteDocument::Load,
// the HTML reader with its repairs, into a new document, no memory budget),
// beside libxml2's HTML parser reading the same file into its tree. Each is
// timed in CPU time of the thread (user and system: first touches of new
// memory count, and they are most of both), the median of several runs,
// ours and the peer's alternately; freeing a document or tree is not timed.
// Every file given is timed, so the times of files of several sizes show
// how the load grows with its input.
//
//   document_load_bound_bench runs file...

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "document/document_memory.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "foundation/file64.h"

namespace {

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s runs file...\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    register_document_formats();
    xmlInitParser();
    std::printf("%-40s %9s %9s %11s %11s %7s\n", "file", "MiB", "doc MiB", "ours s", "libxml2 s",
                "ratio");
    for (int f = 2; f < argc; ++f) {
        const std::string path = argv[f];
        std::vector<double> ours;
        std::vector<double> peer;
        int64_t doc_bytes = 0;
        for (int run = 0; run < runs; ++run) {
            {
                auto doc = std::make_unique<NoteDocument>();
                const double start = thread_cpu_seconds();
                const int result = doc->Load(path, "", 0, true, false, -1);
                ours.push_back(thread_cpu_seconds() - start);
                if (result != kLoadOk || doc->GetNoteCount() == 0) {
                    std::fprintf(stderr, "our load of %s failed: %d\n", path.c_str(), result);
                    return 1;
                }
                doc_bytes = document_heap_bytes(*doc);
            }
            const double start = thread_cpu_seconds();
            htmlDocPtr tree =
                htmlReadFile(path.c_str(), "UTF-8",
                             HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
            peer.push_back(thread_cpu_seconds() - start);
            if (tree == nullptr) {
                std::fprintf(stderr, "libxml2 could not parse %s\n", path.c_str());
                return 1;
            }
            xmlFreeDoc(tree);
        }
        const double size = static_cast<double>(File64::GetFileSize(path)) / (1 << 20);
        std::printf("%-40s %9.1f %9.1f %11.2f %11.2f %7.2f\n", path.c_str(), size,
                    static_cast<double>(doc_bytes) / (1 << 20), median(ours), median(peer),
                    median(ours) / median(peer));
    }
    xmlCleanupParser();
    return 0;
}
