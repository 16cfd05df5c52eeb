// Safe-point benchmark, run by safe_points_bench.sh.
//
// A handler gives its token to another user's handler only at a checkpoint
// (foundation/handler_turn.h), so the longest run of the document library's
// work between two checkpoints is the longest another user may wait for a
// processor behind it. This program installs a HandlerTurn on its thread
// that records, by the clock, the longest gap between two checkpoints (and
// from the start of a piece of work to its first one, and from its last one
// to its end), and prints it for the server's long pieces of document work:
//   save          a 100000-note document saved in each format
//   100 MB note   a note's text set and hashed, then the document saved
//                 (".qbd", and ".qbdb" where the note goes in by UPDATE
//                 and the save commits)
//   24 MiB body   a note's HTML, as a client sends it, read into a note
// beside the whole run's time: with no checkpoint the gap is the run. Times
// are the thread's CPU time, so that a busy machine's scheduling stays out.
// Goal: every gap <= 4 ms; the ratio column is gap / goal.
//
//   safe_points_bench [folder]     folder: /tmp

#include <execinfo.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "foundation/file64.h"
#include "foundation/handler_turn.h"

namespace {

constexpr double kGoalMs = 4.0;
constexpr int kNotes = 100000;
constexpr size_t kBigNote = 100u << 20;
constexpr size_t kBody = 24u << 20;
constexpr const char* kPassword = "bench password";

// The thread's CPU time: on a shared machine a gap then leaves out the
// time the thread waited for a processor, which is not the work's.
struct Clock {
    using time_point = double;  // milliseconds
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return b - a;
}

// Records the longest gap between checkpoints by the thread's CPU clock; with
// QB_GAP_TRACE set in the environment, also the call stacks of the
// checkpoints around it (for a build linked with -rdynamic), and around
// every gap longer than QB_GAP_TRACE milliseconds when it is a number.
class GapTurn final : public HandlerTurn {
  public:
    void Checkpoint() override {
        const double before = longest_;
        Mark();
        ++count_;
        if (trace_) {
            void* frames[kFrames];
            const int depth = backtrace(frames, kFrames);
            if (longest_ > before || last_gap_ > trace_ms_) {
                std::copy(last_frames_, last_frames_ + last_depth_, from_frames_);
                from_depth_ = last_depth_;
                std::copy(frames, frames + depth, to_frames_);
                to_depth_ = depth;
                if (last_gap_ > trace_ms_) {
                    std::printf("  gap of %.2f ms\n", last_gap_);
                    PrintTrace();
                }
            }
            std::copy(frames, frames + depth, last_frames_);
            last_depth_ = depth;
        }
    }
    void PrintTrace() const {
        if (!trace_) {
            return;
        }
        std::printf("  longest gap from:\n");
        std::fflush(stdout);
        backtrace_symbols_fd(from_frames_, from_depth_, 1);
        std::printf("  to:\n");
        std::fflush(stdout);
        backtrace_symbols_fd(to_frames_, to_depth_, 1);
    }
    bool Release() override { return false; }
    void Retake() override {}
    int64_t WaitedUs() const override { return 0; }

    void Begin() {
        start_ = last_ = Clock::now();
        longest_ = 0;
        count_ = 0;
        const char* trace = std::getenv("QB_GAP_TRACE");
        trace_ = trace != nullptr;
        // A number: every gap longer than that many milliseconds is shown.
        trace_ms_ = trace != nullptr && std::atof(trace) > 0 ? std::atof(trace) : 1e300;
        last_depth_ = from_depth_ = to_depth_ = 0;
    }
    void Mark() {
        const Clock::time_point now = Clock::now();
        last_gap_ = ms_between(last_, now);
        longest_ = std::max(longest_, last_gap_);
        last_ = now;
    }
    double Total() const { return ms_between(start_, last_); }
    double longest() const { return longest_; }
    long count() const { return count_; }

  private:
    static constexpr int kFrames = 12;
    bool trace_ = false;
    double trace_ms_ = 1e300;
    double last_gap_ = 0;
    void* last_frames_[kFrames] = {};
    void* from_frames_[kFrames] = {};
    void* to_frames_[kFrames] = {};
    int last_depth_ = 0;
    int from_depth_ = 0;
    int to_depth_ = 0;
    Clock::time_point start_;
    Clock::time_point last_;
    double longest_ = 0;
    long count_ = 0;
};

GapTurn g_turn;

void measure(const char* name, const std::function<bool()>& work) {
    HandlerTurn::SetCurrent(&g_turn);
    g_turn.Begin();
    const bool ok = work();
    g_turn.Mark();
    HandlerTurn::SetCurrent(nullptr);
    std::printf("%-34s %10.2f %10.1f %10ld %8.2f%s\n", name, g_turn.longest(), g_turn.Total(),
                g_turn.count(), g_turn.longest() / kGoalMs, ok ? "" : "  FAILED");
    std::fflush(stdout);
    g_turn.PrintTrace();
}

FmtInfo tag(int kind, int offset) {
    FmtInfo t;
    t.kind = kind;
    t.offset = offset;
    return t;
}

// About `size` bytes of text in lines of some 80 characters, with a bold
// word in every line and markup characters to escape.
void fill_text(NoteNode& note, size_t size) {
    static const char kLine[] =
        "lorem <ipsum> dolor & sit amet, \"consectetur\" adipiscing elit, sed do";
    std::string text;
    text.reserve(size + sizeof kLine);
    FmtInfoList& fmt = note.rich_text.formatting;
    int chars = 0;
    while (text.size() < size) {
        fmt.Add(tag(kFmtBoldBegin, chars + 6));
        fmt.Add(tag(kFmtBoldEnd, chars + 13));
        text += kLine;
        text += '\n';
        chars += static_cast<int>(sizeof kLine);
    }
    note.rich_text.SetText(text);
    fmt.Sort();
}

void build_document(NoteDocument& doc, int count) {
    doc.title = "Safe points";
    doc.SetBatchMode(true);
    std::string parent;
    for (int i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            parent.clear();
        }
        const int index = doc.InsertNote(parent, -1);
        NoteNode& note = doc.notes[index];
        note.title = "Note " + std::to_string(i);
        fill_text(note, 600);
        note.UpdateHashes();
        if (i % 100 == 0) {
            parent = note.id;
        }
    }
    doc.SetBatchMode(false);
}

int save_as(NoteDocument& doc, const std::string& path) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return doc.Save(path, walk, false, 0, "", kPassword, 0, doc.clone_mode, true);
}

void saves(const std::string& dir) {
    NoteDocument doc;
    build_document(doc, kNotes);
    for (const char* ext : {"qbd", "qbz", "qbe", "qbdb", "qbde"}) {
        const std::string path = dir + "/saved." + ext;
        const std::string name = std::string("save 100000 notes .") + ext;
        measure(name.c_str(), [&] { return save_as(doc, path) == kSaveOk; });
        File64::Remove(path);
    }
}

void big_note(const std::string& dir) {
    NoteDocument doc;
    build_document(doc, 100);
    NoteNode& note = doc.notes[50];
    fill_text(note, kBigNote);
    measure("100 MB note: hashes", [&] {
        note.UpdateHashes();
        return true;
    });
    const std::string html_path = dir + "/big.qbd";
    measure("100 MB note: save .qbd", [&] { return save_as(doc, html_path) == kSaveOk; });
    File64::Remove(html_path);

    // Into a database: the small document first, then the note's text by
    // UPDATE and a save that commits it.
    NoteDocument small;
    build_document(small, 100);
    const std::string db_path = dir + "/big.qbdb";
    if (save_as(small, db_path) != kSaveOk) {
        std::printf("cannot write %s\n", db_path.c_str());
        return;
    }
    NoteDocument stored;
    auto owned = std::make_unique<FormatIO_Sqlite>();
    owned->shared_access = false;
    FormatIO_Sqlite* format = owned.get();
    // A value of the note's size is within what the connection may take.
    format->load_limits.max_sql_value_bytes = int64_t{256} << 20;
    if (format->Load(db_path, &stored, -1) != kLoadOk) {
        std::printf("cannot load %s\n", db_path.c_str());
        return;
    }
    stored.SetFormatIO(std::move(owned));
    NoteNode* target = stored.GetNode(50, kFieldAll, false);
    target->rich_text = note.rich_text;
    target->text_hash = note.text_hash;
    target->html_hash = note.html_hash;
    measure("100 MB note: UPDATE and save .qbdb", [&] {
        std::string error;
        DocumentWalk walk;
        walk.Init(&stored, nullptr, kWalkAll, -1, false);
        const bool updated =
            format->UpdateNode(*target, kFieldText | kFieldFormatting, false, &error);
        const int saved = updated ? format->Save(db_path, walk) : kSaveOk;
        if (!updated || saved != kSaveOk) {
            std::printf("  %s (save: %d)\n", error.c_str(), saved);
        }
        return updated && saved == kSaveOk;
    });
    File64::Remove(db_path);
}

void body_parse() {
    NoteDocument doc;
    build_document(doc, 1);
    fill_text(doc.notes[0], kBody / 10 * 7);  // escaped and tagged, it makes some 24 MiB
    doc.export_options.body_only = true;
    std::string body;
    {
        FormatIO_HTML writer;
        DocumentWalk walk;
        walk.Init(&doc, nullptr, kWalkNode, 0, false);
        if (writer.SaveToString(body, &doc, walk) != kSaveOk) {
            std::printf("cannot write the body\n");
            return;
        }
    }
    const std::string name = "parse a " + std::to_string(body.size() >> 20) + " MiB note body";
    measure(name.c_str(), [&] {
        NoteDocument parsed;
        FormatIO_HTML reader;
        return reader.LoadFromString(body, &parsed) == kLoadOk && parsed.GetNoteCount() == 1;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    register_document_formats();
    const char* only = std::getenv("QB_GAP_ONLY");  // "saves", "note" or "body"
    const std::string which = only ? only : "";
    std::printf("%-34s %10s %10s %10s %8s\n", "work", "gap ms", "run ms", "safe pts", "gap/4ms");
    if (which.empty() || which == "saves") {
        saves(dir);
    }
    if (which.empty() || which == "note") {
        big_note(dir);
    }
    if (which.empty() || which == "body") {
        body_parse();
    }
    return 0;
}
