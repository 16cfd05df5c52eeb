// Document format benchmark, run by document_bench.sh.
//
// Builds a 10000-note document (formatted text, a picture in one note in
// fifty, an attachment in one note in ten) and times, each as the median of
// several runs, our work beside a peer doing the same work:
//   save .qbd    FormatIO_HTML::Save of the whole document to a file, beside
//                libxml2 writing the same document's HTML tree (parsed once
//                from our output) back out to a file;
//   load .qbd    FormatIO_HTML::Load of that file into a new document, beside
//                libxml2 parsing the same file into its tree.
// Further cases (the compressed and encrypted formats beside zlib) are added
// to the table in main() as those formats land.
//
//   document_bench [runs] [folder]     runs: 7 by default; folder: /tmp

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "foundation/file64.h"

namespace {

constexpr int kTopNotes = 100;
constexpr int kChildren = 9;
constexpr int kGrandchildren = 10;  // 100 + 900 + 9000 = 10000 notes

std::string encoded_png(int size) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size * 3; ++x) {
            pixels[y * stride + x] = static_cast<guchar>((x * 7 + y * 13) ^ (x * y));
        }
    }
    gchar* buffer = nullptr;
    gsize length = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    std::string bytes(buffer, length);
    g_free(buffer);
    return bytes;
}

FmtInfo tag(int kind, int offset) {
    FmtInfo t;
    t.kind = kind;
    t.offset = offset;
    return t;
}

// Text of about 600 characters with bold, italic, a colour, a font, a
// bulleted list, a link and line ends.
void fill_note(NoteNode& note, int n, const std::string& picture, uint32_t& seed) {
    static const char* const kWords[] = {"note",  "sync", "server",  "tree",  "format",
                                         "text",  "über", "résumé",  "line",  "&",
                                         "<tag>", "data", "quote\"", "hello", "world"};
    auto word = [&]() {
        seed = seed * 1103515245u + 12345u;
        return std::string(kWords[(seed >> 16) % 15]);
    };
    std::string text;
    auto chars = [&]() {
        int count = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        }
        return count;
    };
    FmtInfoList& fmt = note.rich_text.formatting;
    for (int line = 0; line < 8; ++line) {
        const int start = chars();
        for (int w = 0; w < 10; ++w) {
            text += word() + " ";
        }
        const int end = chars();
        switch (line % 4) {
            case 0:
                fmt.Add(tag(kFmtBoldBegin, start));
                fmt.Add(tag(kFmtBoldEnd, start + 6));
                break;
            case 1: {
                FmtInfo color = tag(kFmtColorBegin, start + 2);
                color.color = NoteColor{0, 0xff00, 0x8000, 0x1000};
                fmt.Add(color);
                fmt.Add(tag(kFmtColorEnd, end - 3));
                break;
            }
            case 2: {
                FmtInfo font = tag(kFmtFontBegin, start);
                font.font = "Sans Bold 12";
                fmt.Add(font);
                fmt.Add(tag(kFmtFontEnd, end));
                fmt.Add(tag(kFmtItalicBegin, end));
                fmt.Add(tag(kFmtItalicEnd, end + 1));
                break;
            }
            default:
                break;
        }
        text += "\n";
    }
    if (n % 5 == 0) {
        const int list = chars();
        fmt.Add(tag(kFmtListBegin, list));
        for (int i = 0; i < 2; ++i) {
            const int line = chars();
            fmt.Add(tag(kFmtLineBegin, line));
            text += std::string(kBulletChar) + word() + " " + word() + "\n";
            fmt.Add(tag(kFmtLineEnd, chars()));
        }
        fmt.Add(tag(kFmtListEnd, chars()));
    }
    const int link_at = chars();
    text += "see here";
    note.rich_text.SetText(text);
    fmt.Sort();
    if (n % 3 == 0) {
        LinkInfo link;
        link.offset = link_at + 4;
        link.text = "here";
        link.url = "http://example.com/page?a=1&b=2";
        link.UpdateLength(true);
        note.rich_text.links.Add(link, 0);
    }
    if (n % 50 == 0) {
        PixInfo pic;
        pic.offset = note.rich_text.GetTextLength();  // after the text
        pic.bytes = picture;
        pic.title = "picture";
        note.rich_text.pictures.Push(pic);
    }
    if (n % 10 == 0) {
        AttachmentInfo attachment;
        attachment.title = "file" + std::to_string(n) + ".bin";
        for (int i = 0; i < 3000; ++i) {
            seed = seed * 1103515245u + 12345u;
            attachment.data += static_cast<char>(seed >> 24);
        }
        attachment.size = static_cast<int>(attachment.data.size());
        attachment.code = "CODE" + std::to_string(n);
        attachment.hash = "0123456789abcdef0123456789abcdef01234567";
        note.attachments.push_back(attachment);
        note.has_attachments = true;
    }
    note.text_hash = "0123456789abcdef0123456789abcdef01234567";
    note.html_hash = "89abcdef0123456789abcdef0123456789abcdef";
    note.tags = "work;bench";
    note.date_created = 1700000000 + n;
    note.date_modified = 1700000500 + n;
}

void build_document(NoteDocument& doc) {
    const std::string picture = encoded_png(48);
    uint32_t seed = 7;
    int n = 0;
    doc.title = "Benchmark document";
    doc.SetBatchMode(true);
    auto add = [&](const std::string& parent) {
        const int index = doc.InsertNote(parent, -1);
        NoteNode& note = doc.notes[index];
        note.title = "Note " + std::to_string(n);
        fill_note(note, n, picture, seed);
        ++n;
        return note.id;
    };
    for (int t = 0; t < kTopNotes; ++t) {
        const std::string top = add("");
        for (int c = 0; c < kChildren; ++c) {
            const std::string child = add(top);
            for (int g = 0; g < kGrandchildren; ++g) {
                add(child);
            }
        }
    }
    doc.SetBatchMode(false);
}

double elapsed_ms(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Times ours and the peer's work alternately, so that both meet the same
// load of a shared machine; the medians of each.
void measure_pair(int runs, const std::function<void()>& ours, const std::function<void()>& peer,
                  double& ours_ms, double& peer_ms) {
    std::vector<double> a;
    std::vector<double> b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(elapsed_ms(ours));
        b.push_back(elapsed_ms(peer));
    }
    ours_ms = median(a);
    peer_ms = median(b);
}

struct Row {
    const char* name;
    double ours_ms;
    const char* peer;
    double peer_ms;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string ours_path = folder + "/qb_bench_ours.qbd";
    const std::string peer_path = folder + "/qb_bench_libxml2.html";

    NoteDocument doc;
    build_document(doc);
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);

    // Our save writes the file that is also the peer's input.
    int result = 0;
    {
        FormatIO_HTML writer;
        result = writer.Save(ours_path, walk);
    }
    if (result != 0) {
        fprintf(stderr, "save failed: %d\n", result);
        return 1;
    }
    std::string bytes;
    File64 file;
    file.Open(ours_path, kFileRead | kFileShareRead | kFileOpenExisting);
    file.ReadAll(bytes, static_cast<int>(file.GetSize()));
    file.Close();

    xmlInitParser();
    const int parse_options = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
    htmlDocPtr tree = htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()),
                                     ours_path.c_str(), "UTF-8", parse_options);
    if (!tree) {
        fprintf(stderr, "libxml2 could not parse the document\n");
        return 1;
    }

    int written = 0;
    double save_ms = 0;
    double peer_save_ms = 0;
    measure_pair(
        runs,
        [&] {
            FormatIO_HTML writer;
            result |= writer.Save(ours_path, walk);
        },
        [&] { written = htmlSaveFileFormat(peer_path.c_str(), tree, "UTF-8", 0); }, save_ms,
        peer_save_ms);
    double load_ms = 0;
    double peer_load_ms = 0;
    measure_pair(
        runs,
        [&] {
            NoteDocument loaded;
            FormatIO_HTML reader;
            result |= reader.Load(ours_path, &loaded, -1);
        },
        [&] { xmlFreeDoc(htmlReadFile(ours_path.c_str(), "UTF-8", parse_options)); }, load_ms,
        peer_load_ms);
    xmlFreeDoc(tree);
    xmlCleanupParser();
    if (result != 0) {
        fprintf(stderr, "a save or load failed\n");
        return 1;
    }

    printf("document: %d notes, %.1f MB as .qbd; libxml2 wrote %.1f MB\n", doc.GetNoteCount(),
           bytes.size() / 1e6, written / 1e6);
    const Row rows[] = {
        {"save .qbd", save_ms, "libxml2 write", peer_save_ms},
        {"load .qbd", load_ms, "libxml2 parse", peer_load_ms},
    };
    printf("%-12s %10s   %-16s %10s   %s\n", "case", "ours ms", "peer", "peer ms", "ratio");
    for (const Row& row : rows) {
        printf("%-12s %10.1f   %-16s %10.1f   %.2f\n", row.name, row.ours_ms, row.peer, row.peer_ms,
               row.ours_ms / row.peer_ms);
    }
    File64::Remove(ours_path);
    File64::Remove(peer_path);
    return 0;
}
