// Document format benchmark, run by document_bench.sh.
//
// Builds a 10000-note document (formatted text, a picture in one note in
// fifty, an attachment in one note in ten) and times, each as the median of
// several runs in CPU time of the thread, our work beside a peer doing the
// same work in the same run. Every case runs once per round, ours and the
// peers alternately, so that a slow phase of a shared machine weighs on all
// alike; freeing the loaded document or tree is not timed.
//   load .qbd    FormatIO_HTML::Load of the file into a new document, beside
//                libxml2 parsing the same file into its HTML tree (goal:
//                ratio <= 1)
//   save .qbd    FormatIO_HTML::Save of the whole document, beside libxml2
//                writing that tree back out to a file (goal: ratio <= 1.5)
//   .qbz, .qbe   load and save of the compressed and encrypted formats; what
//                they add to the ".qbd" time, beside zlib inflating
//                (deflating, level 4) the same stream and OpenSSL's Blowfish
//                deciphering (enciphering) the same body (goal: ratio <= 1)
//
//   document_bench [runs] [folder]     runs: 7 by default; folder: /tmp

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
// The peer cipher: OpenSSL's Blowfish block calls, deprecated in favour of
// EVP, which has no Blowfish without the legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "document/document_walk.h"
#include "document/html/format_io_enc_html.h"
#include "document/html/format_io_html.h"
#include "document/html/format_io_zlib_html.h"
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

// CPU time of the calling thread: on a shared machine it does not count the
// time the thread waits for a processor, which wall-clock time would.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One timed piece of work: `work` is timed, `after` (not timed) cleans up.
struct Timed {
    explicit Timed(
        std::function<void()> w, std::function<void()> a = [] {})
        : work(std::move(w)), after(std::move(a)) {}

    std::function<void()> work;
    std::function<void()> after;
    std::vector<double> times;

    void Run() {
        const double start = thread_cpu_ms();
        work();
        times.push_back(thread_cpu_ms() - start);
        after();
    }
    double Median() {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }
};

std::string read_whole(const std::string& path) {
    std::string bytes;
    File64 file;
    if (file.Open(path, kFileRead | kFileShareRead | kFileOpenExisting)) {
        file.ReadAll(bytes, static_cast<int>(file.GetSize()));
    }
    return bytes;
}

// Inflates `in`, or deflates it at level 4, through a fixed output buffer,
// as a load or a save does; the bytes made.
size_t run_zlib(const std::string& in, bool deflating) {
    z_stream z{};
    if (deflating) {
        deflateInit(&z, 4);
    } else {
        inflateInit(&z);
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    static unsigned char out[64 * 1024];
    size_t made = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        result = deflating ? deflate(&z, Z_FINISH) : inflate(&z, Z_NO_FLUSH);
        made += sizeof out - z.avail_out;
    }
    if (deflating) {
        deflateEnd(&z);
    } else {
        inflateEnd(&z);
    }
    return made;
}

// Blowfish in electronic codebook over whole 8-byte blocks, in place.
void blowfish_all(std::string& bytes, const std::string& password, int mode) {
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(password.size()),
               reinterpret_cast<const unsigned char*>(password.data()));
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        BF_ecb_encrypt(p + at, p + at, &key, mode);
    }
}

struct Row {
    std::string name;
    double ours_ms;
    std::string peer;
    double peer_ms;
    double goal;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const std::string qbd_path = folder + "/qb_bench_ours.qbd";
    const std::string qbz_path = folder + "/qb_bench_ours.qbz";
    const std::string qbe_path = folder + "/qb_bench_ours.qbe";
    const std::string peer_path = folder + "/qb_bench_libxml2.html";
    const std::string password = "benchmark password";

    NoteDocument doc;
    build_document(doc);
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);

    auto make_html = [] { return std::make_unique<FormatIO_HTML>(); };
    auto make_zlib = [] { return std::make_unique<FormatIO_ZlibHTML>(); };
    auto make_enc = [&] {
        auto format = std::make_unique<FormatIO_EncHTML>();
        format->SetPassword(password);
        return format;
    };
    int failures = 0;
    auto save = [&](const std::string& path, auto make) {
        return [&, path, make] { failures += make()->Save(path, walk) != 0; };
    };
    std::unique_ptr<NoteDocument> loaded;
    int notes_loaded[3] = {};
    auto load = [&](const std::string& path, int slot, auto make) {
        return [&, path, slot, make] {
            loaded = std::make_unique<NoteDocument>();
            failures += make()->Load(path, loaded.get(), -1) != 0;
            notes_loaded[slot] = loaded->GetNoteCount();
        };
    };
    auto unload = [&] { loaded.reset(); };

    // The files of the loads and the peers' input.
    save(qbd_path, make_html)();
    save(qbz_path, make_zlib)();
    save(qbe_path, make_enc)();
    if (failures != 0) {
        fprintf(stderr, "a save failed\n");
        return 1;
    }
    const std::string bytes = read_whole(qbd_path);
    const std::string qbz_body = read_whole(qbz_path).substr(FormatIO_ZlibHTML::kBodyOffset);
    const std::string qbe_body =
        read_whole(qbe_path).substr(static_cast<size_t>(FormatIO_EncHTML::GetLayout(3).body));

    xmlInitParser();
    // From the file, as our load reads it.
    auto parse = [&] {
        return htmlReadFile(qbd_path.c_str(), "UTF-8",
                            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    };
    htmlDocPtr tree = parse();
    if (!tree) {
        fprintf(stderr, "libxml2 could not parse the document\n");
        return 1;
    }
    htmlDocPtr parsed = nullptr;
    int written = 0;
    size_t inflated = 0;
    std::string cipher_bytes = qbe_body;

    // One round runs every case once.
    Timed save_qbd{save(qbd_path, make_html)};
    Timed save_qbz{save(qbz_path, make_zlib)};
    Timed save_qbe{save(qbe_path, make_enc)};
    Timed load_qbd{load(qbd_path, 0, make_html), unload};
    Timed load_qbz{load(qbz_path, 1, make_zlib), unload};
    Timed load_qbe{load(qbe_path, 2, make_enc), unload};
    Timed xml_parse{[&] { parsed = parse(); },
                    [&] {
                        xmlFreeDoc(parsed);
                        parsed = nullptr;
                    }};
    Timed xml_write{[&] { written = htmlSaveFileFormat(peer_path.c_str(), tree, "UTF-8", 0); }};
    Timed zlib_inflate{[&] { inflated = run_zlib(qbz_body, false); }};
    Timed zlib_deflate{[&] { run_zlib(bytes, true); }};
    Timed decipher{[&] { blowfish_all(cipher_bytes, password, BF_DECRYPT); }};
    Timed encipher{[&] { blowfish_all(cipher_bytes, password, BF_ENCRYPT); }};
    Timed* all[] = {&save_qbd,  &save_qbz,  &save_qbe,     &load_qbd,     &load_qbz, &load_qbe,
                    &xml_parse, &xml_write, &zlib_inflate, &zlib_deflate, &decipher, &encipher};
    for (int round = 0; round < runs; ++round) {
        for (Timed* timed : all) {
            timed->Run();
        }
    }
    xmlFreeDoc(tree);
    xmlCleanupParser();
    if (failures != 0) {
        fprintf(stderr, "%d loads or saves failed\n", failures);
        return 1;
    }

    printf(
        "document: %d notes (loaded back: %d, %d, %d); .qbd %.1f MB, .qbz %.1f MB, .qbe %.1f "
        "MB; libxml2 wrote %.1f MB; zlib inflated %.1f MB; %d rounds\n",
        doc.GetNoteCount(), notes_loaded[0], notes_loaded[1], notes_loaded[2], bytes.size() / 1e6,
        (qbz_body.size() + 29) / 1e6, (qbe_body.size() + 52) / 1e6, written / 1e6, inflated / 1e6,
        runs);
    // The .qbz and .qbe rows compare what the format adds to the .qbd time
    // with what zlib and the cipher alone take.
    const std::vector<Row> rows = {
        {"load .qbd", load_qbd.Median(), "libxml2 parse", xml_parse.Median(), 1.0},
        {"save .qbd", save_qbd.Median(), "libxml2 write", xml_write.Median(), 1.5},
        {"load .qbz - .qbd", load_qbz.Median() - load_qbd.Median(), "zlib inflate",
         zlib_inflate.Median(), 1.0},
        {"save .qbz - .qbd", save_qbz.Median() - save_qbd.Median(), "zlib deflate -4",
         zlib_deflate.Median(), 1.0},
        {"load .qbe - .qbd", load_qbe.Median() - load_qbd.Median(), "inflate+decipher",
         zlib_inflate.Median() + decipher.Median(), 1.0},
        {"save .qbe - .qbd", save_qbe.Median() - save_qbd.Median(), "deflate+encipher",
         zlib_deflate.Median() + encipher.Median(), 1.0},
    };
    printf("%-18s %10s   %-18s %10s   %6s  %s\n", "case", "ours ms", "peer", "peer ms", "ratio",
           "goal");
    for (const Row& row : rows) {
        const double ratio = row.ours_ms / row.peer_ms;
        printf("%-18s %10.1f   %-18s %10.1f   %6.2f  <= %.1f %s\n", row.name.c_str(), row.ours_ms,
               row.peer.c_str(), row.peer_ms, ratio, row.goal,
               ratio <= row.goal ? "met" : "MISSED");
    }
    printf(
        "medians: load .qbd %.1f, .qbz %.1f, .qbe %.1f ms; save .qbd %.1f, .qbz %.1f, .qbe %.1f "
        "ms\n",
        load_qbd.Median(), load_qbz.Median(), load_qbe.Median(), save_qbd.Median(),
        save_qbz.Median(), save_qbe.Median());
    for (const std::string& path : {qbd_path, qbz_path, qbe_path, peer_path}) {
        File64::Remove(path);
    }
    return 0;
}
