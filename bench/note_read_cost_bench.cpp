// The cost model of note reads (server/note_read_cost.h) against the time
// the reply really takes: notes of several shapes, each made to cost what a
// loop may answer (kLoopCost units), are written as "/document/note" writes
// them; each one's best time is printed beside the peer's, a note of as
// many bytes of plain text, and the ratio. At most about 1 for every shape:
// the model prices text and items at least as the writer spends on them.
// The note of the attack that made the model (one letter, 400,000 anchors)
// is timed too.
//
//   note_read_cost_bench RUNS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "document/standard_formats.h"
#include "server/note_html.h"
#include "server/note_read_cost.h"

namespace {

constexpr int64_t kLoopCost = 64 * 1024;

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

// The best time of |runs| writes (the load of a shared machine only adds to
// a run), after one to warm up.
double best_us(NoteDocument& doc, int runs) {
    double best = 0;
    std::string out;
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        KeepClonesScope keep(doc);
        if (!export_note_html(doc, 0, false, true, out)) {
            std::fprintf(stderr, "the note was not written\n");
            std::exit(1);
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if (i == 1 || (i > 1 && us < best)) {
            best = us;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
    register_document_formats();
    const Shape shapes[] = {
        {"plain text (peer)",
         [](NoteNode& note) { note.SetText(std::string(kLoopCost, 'a').c_str(), "", "", true); }},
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
    }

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
