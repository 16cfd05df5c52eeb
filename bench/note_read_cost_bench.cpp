// The cost model of note reads (server/note_read_cost.h) against the time
// the reply really takes: notes of several shapes, each made to cost what a
// loop may answer (kLoopCost units), are written as "/document/note" writes
// them; each one's best time is printed beside the peer's, a note of as
// many bytes of plain text, and the ratio. At most about 1 for every shape:
// the model prices text and items at least as the writer spends on them.
// The note of the attack that made the model (one letter, 400,000 anchors)
// is timed too.
//
// The read's other work on a loop, in the same units (the peer's time per
// byte of text): the gzip coding of each shape's reply at the replies'
// level, per byte of the reply, against kGzipByteCost; and the parse of
// request bodies of several shapes (a long string, blanks, escapes,
// numbers) as the routes parse them, per byte of the body, against
// kBodyByteCost. At most about 1 for every shape.
//
//   note_read_cost_bench RUNS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "document/standard_formats.h"
#include "net/gzip_coder.h"
#include "net/http_message.h"
#include "server/note_html.h"
#include "server/note_read_cost.h"
#include "server/route_support.h"

namespace {

constexpr int64_t kLoopCost = kLoopReadCost;

struct Shape {
    const char* name;
    std::function<void(NoteNode&)> fill;
};

// A formatting tag of |kind| at |offset|.
FmtInfo fmt_tag(int kind, int offset) {
    FmtInfo tag;
    tag.kind = kind;
    tag.offset = offset;
    return tag;
}

// |units| of cost in items of |each| and |item_bytes| of strings each.
int items_for(int64_t units, int64_t each, int64_t item_bytes) {
    return static_cast<int>(units / (each + item_bytes));
}

// A text of |piece| over and over, as long as its cost is |units|.
std::string text_for(int64_t units, const std::string& piece, int64_t piece_cost) {
    std::string text;
    for (int64_t cost = 0; cost + piece_cost <= units; cost += piece_cost) {
        text += piece;
    }
    return text;
}

// The best time of |runs| calls of |work| (the load of a shared machine
// only adds to a run), after one to warm up.
double best_of(int runs, const std::function<void()>& work) {
    double best = 0;
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if (i == 1 || (i > 1 && us < best)) {
            best = us;
        }
    }
    return best;
}

// Letters and digits drawn at random: text that hardly compresses.
std::string random_text(size_t size) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(42);
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string text(size, ' ');
    for (char& c : text) {
        c = kAlphabet[pick(random)];
    }
    return text;
}

// The reply of note 0 of |doc| as "/document/note" writes it, into |out|.
void write_reply(NoteDocument& doc, std::string& out) {
    KeepClonesScope keep(doc);
    if (!export_note_html(doc, 0, false, true, out)) {
        std::fprintf(stderr, "the note was not written\n");
        std::exit(1);
    }
}

// The best time of |runs| writes, after one to warm up.
double best_us(NoteDocument& doc, int runs) {
    std::string out;
    return best_of(runs, [&] { write_reply(doc, out); });
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
    register_document_formats();
    const Shape shapes[] = {
        {"plain text (peer)",
         [](NoteNode& note) { note.SetText(std::string(kLoopCost, 'a').c_str(), "", "", true); }},
        {"random letters",
         [](NoteNode& note) { note.SetText(random_text(kLoopCost).c_str(), "", "", true); }},
        {"text of blanks",
         [](NoteNode& note) { note.SetText(std::string(kLoopCost, ' ').c_str(), "", "", true); }},
        {"text of 'e' with acute",
         [](NoteNode& note) {
             note.SetText(text_for(kLoopCost, "\xC3\xA9", 2).c_str(), "", "", true);
         }},
        {"lines of 40 letters",
         [](NoteNode& note) {
             note.SetText(
                 text_for(kLoopCost, std::string(40, 'w') + "\n", 41 + kLineBreakCost).c_str(), "",
                 "", true);
         }},
        {"text of line feeds",
         [](NoteNode& note) {
             note.SetText(text_for(kLoopCost, "\n", 1 + kLineBreakCost).c_str(), "", "", true);
         }},
        {"text of '<'",
         [](NoteNode& note) {
             note.SetText(text_for(kLoopCost, "<", 1 + kEscapedByteCost).c_str(), "", "", true);
         }},
        {"text of '&'",
         [](NoteNode& note) {
             note.SetText(text_for(kLoopCost, "&", 1 + kEscapedByteCost).c_str(), "", "", true);
         }},
        {"empty anchors",
         [](NoteNode& note) {
             note.SetText("x", "", "", true);
             for (int i = 0, n = items_for(kLoopCost, kAnchorCost, 6); i < n; ++i) {
                 note.rich_text.anchors.Push(AnchorInfo{"a" + std::to_string(10000 + i), 1});
             }
         }},
        {"bold runs",
         [](NoteNode& note) {
             const int n = items_for(kLoopCost, kFormatTagCost, 1) / 2 * 2;
             note.SetText(std::string(n, 'b').c_str(), "", "", true);
             for (int i = 0; i < n; i += 2) {
                 note.rich_text.formatting.Add(fmt_tag(kFmtBoldBegin, i));
                 note.rich_text.formatting.Add(fmt_tag(kFmtBoldEnd, i + 1));
             }
         }},
        {"links",
         [](NoteNode& note) {
             const int n = items_for(kLoopCost, kLinkCost, 33);
             note.SetText(std::string(n * 2, 'l').c_str(), "", "", true);
             for (int i = 0; i < n; ++i) {
                 LinkInfo link;
                 link.text = "l";
                 link.url = "https://example.org/" + std::to_string(1000000000 + i);
                 link.offset = i * 2;
                 link.UpdateLength(true);
                 note.rich_text.links.Add(link, 0);
             }
         }},
        {"custom properties",
         [](NoteNode& note) {
             for (int i = 0, n = items_for(kLoopCost, kCustomPropertyCost, 16); i < n; ++i) {
                 note.custom_properties.emplace_back("name" + std::to_string(1000 + i),
                                                     "value" + std::to_string(100000 + i));
             }
         }},
        {"tags",
         [](NoteNode& note) { note.SetTags(text_for(kLoopCost - 100, "tag1234;", 8).c_str()); }},
    };

    std::printf("note reads at a cost of %lld units (the loop's budget), best of %d\n",
                static_cast<long long>(kLoopCost), runs);
    double peer = 0;
    std::vector<std::pair<std::string, std::string>> replies;  // name, text
    for (const Shape& shape : shapes) {
        NoteDocument doc;
        const int index = doc.InsertNote("", -1);
        doc.notes[index].SetTitle("Note");
        shape.fill(doc.notes[index]);
        const int64_t cost = note_read_cost(doc, index, kReadContent, kUnboundedNoteCost);
        const double us = best_us(doc, runs);
        if (peer == 0) {
            peer = us;
        }
        // The loop's own check, which counts up to the budget.
        double check = 0;
        for (int i = 0; i <= runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            volatile int64_t counted = note_read_cost(doc, index, kReadContent, kLoopCost);
            (void)counted;
            const double taken =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            check = i == 0 || taken < check ? taken : check;
        }
        std::printf("%-22s cost %7lld  %8.1f us  ratio %5.2fx  (the check %.1f us)\n", shape.name,
                    static_cast<long long>(cost), us, us / peer, check);
        std::string reply;
        write_reply(doc, reply);
        replies.emplace_back(shape.name, std::move(reply));
    }

    // The peer's time of a unit.
    const double unit_us = peer / static_cast<double>(kLoopCost);
    std::printf("\ngzip of the replies (level %d), best of %d; kGzipByteCost %lld units a byte\n",
                kReplyGzipLevel, runs, static_cast<long long>(kGzipByteCost));
    double gzip_most = 0;
    for (const auto& reply : replies) {
        const std::string& name = reply.first;
        const std::string& text = reply.second;
        std::string coded;
        const double us = best_of(runs, [&] {
            coded.clear();
            GzipCoder coder;
            if (!coder.Compress(text, coded, kReplyGzipLevel, GzipCoder::kGzip)) {
                std::fprintf(stderr, "gzip failed\n");
                std::exit(1);
            }
        });
        const double per_byte = us / unit_us / static_cast<double>(text.size());
        gzip_most = std::max(gzip_most, per_byte);
        std::printf(
            "%-22s reply %7zu bytes (%6zu coded)  %8.1f us  %5.1f units a byte  "
            "ratio %5.2fx\n",
            name.c_str(), text.size(), coded.size(), us, per_byte,
            per_byte / static_cast<double>(std::max<int64_t>(kGzipByteCost, 1)));
    }

    // Bodies of a note read whose selector is followed by 64 KiB of one
    // shape, parsed as the routes parse a body the server checked.
    const std::string selector = "{\"id\":1,\"password\":\"\",\"note\":\"n1\",";
    const struct {
        const char* name;
        std::string rest;
    } bodies[] = {
        {"a long string", "\"pad\":\"" + random_text(kLoopCost) + "\"}"},
        {"blanks", "\"pad\":1" + std::string(kLoopCost, ' ') + "}"},
        {"escapes", "\"pad\":\"" + text_for(kLoopCost, "\\u00e9", 6) + "\"}"},
        {"non-ASCII letters", "\"pad\":\"" + text_for(kLoopCost, "\xC3\xA9", 2) + "\"}"},
        {"an array of numbers", "\"pad\":[" + text_for(kLoopCost, "1234567,", 8) + "0]}"},
        {"an array of strings", "\"pad\":[" + text_for(kLoopCost, "\"abc\",", 6) + "\"\"]}"},
    };
    std::printf("\nparse of request bodies, best of %d; kBodyByteCost %lld units a byte\n", runs,
                static_cast<long long>(kBodyByteCost));
    double body_most = 0;
    for (const auto& body : bodies) {
        const std::string text = selector + body.rest;
        const double us = best_of(runs, [&] {
            rapidjson::Document doc;
            parse_json_text(text, doc);
            if (doc.HasParseError()) {
                std::fprintf(stderr, "the body of %s is no JSON\n", body.name);
                std::exit(1);
            }
        });
        const double per_byte = us / unit_us / static_cast<double>(text.size());
        body_most = std::max(body_most, per_byte);
        std::printf("%-22s body  %7zu bytes  %8.1f us  %5.1f units a byte  ratio %5.2fx\n",
                    body.name, text.size(), us, per_byte,
                    per_byte / static_cast<double>(std::max<int64_t>(kBodyByteCost, 1)));
    }
    std::printf(
        "\nmost units a byte: gzip %.1f (kGzipByteCost %lld), body %.1f (kBodyByteCost "
        "%lld)\n\n",
        gzip_most, static_cast<long long>(kGzipByteCost), body_most,
        static_cast<long long>(kBodyByteCost));

    NoteDocument attack;
    const int index = attack.InsertNote("", -1);
    attack.notes[index].SetText("x", "", "", true);
    for (int i = 0; i < 400000; ++i) {
        attack.notes[index].rich_text.anchors.Push(AnchorInfo{"a" + std::to_string(i), 1});
    }
    const double us = best_us(attack, std::max(1, runs / 20));
    std::printf(
        "%-22s cost %7lld  %8.1f us  (%.0fx the budget's time; goes to the workers)\n",
        "attack: 400,000 anchors",
        static_cast<long long>(note_read_cost(attack, index, kReadContent, kUnboundedNoteCost)), us,
        us / peer);
    return 0;
}
