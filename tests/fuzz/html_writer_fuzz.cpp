// Fuzz target of the HTML writer. Documents come from uploads, so a note may
// hold anything: text that is not UTF-8, formatting tags, pictures, links and
// anchors at any position (negative, beyond the text, several at one place)
// and in any order. The first input byte chooses the document:
//   even: one note built from the input (text, then items);
//   odd:  what the reader makes of the rest of the input.
// Every note is then written natively (a document file's text), as its HTML
// hash rendering and as an export page. The writer must stay memory-safe and
// linear (the fuzzer's time-out catches a quadratic pass), and a note
// without items must come out as its escaped text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"

namespace {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A position around a short text: -128 .. 127.
    int Offset() { return static_cast<int8_t>(Byte()); }
    std::string Bytes(size_t count) {
        const size_t n =
            count < size_ - std::min(at_, size_) ? count : size_ - std::min(at_, size_);
        std::string out(reinterpret_cast<const char*>(data_) + at_, n);
        at_ += n;
        return out;
    }
    std::string Rest() { return Bytes(size_); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const char* const kFonts[] = {"Sans 12", "  Times New Roman Bold Italic 10 ", "", "X -3", "Mono,",
                              "a\"b 9"};
const char* const kUrls[] = {"http://h/a.png", "",         "file://rel/x.qbd",
                             "file:///abs/y",  "u\"&amp;", "http://h/?q=1&r=2"};

void build_note(NoteDocument& doc, Input& in) {
    const int index = doc.InsertNote("", -1);
    NoteNode& note = doc.notes[index];
    note.rich_text.SetText(in.Bytes(in.Byte() % 96));
    for (int items = in.Byte() % 48; items > 0 && !in.Empty(); --items) {
        switch (in.Byte() % 4) {
            case 0: {
                FmtInfo tag;
                tag.kind = in.Byte() % 36;
                tag.offset = in.Offset();
                tag.color = NoteColor{0, static_cast<uint16_t>(in.Byte() << 8), 0, 0};
                tag.font = kFonts[in.Byte() % 6];
                tag.value = in.Byte();
                note.rich_text.formatting.Add(tag);
                break;
            }
            case 1: {
                PixInfo picture;
                picture.offset = in.Offset();
                picture.bytes = in.Bytes(in.Byte() % 4);  // may be empty: no markup
                picture.title = in.Bytes(in.Byte() % 3);
                picture.png = in.Byte() & 1;
                note.rich_text.pictures.Push(picture);
                break;
            }
            case 2: {
                LinkInfo link;
                link.offset = in.Offset();
                link.text = in.Bytes(in.Byte() % 6);
                link.url = kUrls[in.Byte() % 6];
                link.note_id = (in.Byte() & 1) ? note.id : std::string();
                link.UpdateLength(true);
                note.rich_text.links.Add(link, 0);
                break;
            }
            default:
                note.rich_text.anchors.Push(AnchorInfo{in.Bytes(in.Byte() % 4), in.Offset()});
                break;
        }
    }
    note.title = in.Bytes(in.Byte() % 8);
}

void write(NoteDocument& doc, bool export_mode) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    FormatIO_HTML writer;
    writer.export_mode = export_mode;
    writer.report_progress = false;
    std::string out;
    writer.SaveToString(out, &doc, walk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) {
        return 0;
    }
    install_note_html_renderer();  // for ToHtml
    Input in(data, size);
    NoteDocument doc;
    doc.export_options.image_links = true;
    if (in.Byte() & 1) {
        const std::string text = in.Rest();
        FormatIO_HTML reader;
        reader.LoadFromString(text, &doc);
    } else {
        build_note(doc, in);
    }
    write(doc, false);
    write(doc, true);
    for (const NoteNode& note : doc.notes) {
        const std::string html = note.ToHtml(true);
        const RichText& content = note.rich_text;
        if (!note.IsClone() && content.formatting.IsEmpty() && content.pictures.IsEmpty() &&
            content.links.GetCount() == 0 && content.anchors.GetCount() == 0 &&
            !note.use_custom_note_bkg_color) {
            // Plain text: escaped, line ends as "<BR>\n", nothing else.
            std::string expected;
            const std::string& text = content.GetText();
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '"') {
                    expected += "&quot;";
                } else if (c == '&') {
                    expected += "&amp;";
                } else if (c == '<') {
                    expected += "&lt;";
                } else if (c == '>') {
                    expected += "&gt;";
                } else if (c == '\n') {
                    if (!expected.empty() && expected.back() == '\r') {
                        expected.pop_back();
                    }
                    expected += "<BR>\n";
                } else {
                    expected += c;
                }
            }
            if (html != expected) {
                std::abort();
            }
        }
    }
    return 0;
}
