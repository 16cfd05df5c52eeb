/*
 * Renders a note through one process-wide function pointer and digests the result. The text hash
 * needs no renderer, so it can be filled while the HTML hash stays empty; a failed rendering
 * passes up as false through calc_note_html_hash to fill_note_hashes.
 */
#include "document/note_hashes.h"

#include <atomic>

#include "document/note_node.h"
#include "foundation/debug_log.h"

namespace {

// Set once at start-up, before other threads run; atomic so that a late
// installation cannot tear a read.
std::atomic<NoteHtmlRenderer> g_note_html_renderer{nullptr};

}  // namespace

void set_note_html_renderer(NoteHtmlRenderer renderer) {
    g_note_html_renderer.store(renderer, std::memory_order_release);
}

bool render_note_html(const NoteNode& note, bool fragment, std::string& html) {
    // Loaded once into a local, so the null test and the call use the same pointer even if the
    // renderer is replaced in between.
    const NoteHtmlRenderer renderer = g_note_html_renderer.load(std::memory_order_acquire);
    if (renderer == nullptr) {
        debug_log(2, "No HTML renderer installed: note %s not rendered\n", note.id.c_str());
        return false;
    }
    return renderer(note, fragment, html);
}

bool calc_note_html_hash(const NoteNode& note, std::string& hash) {
    std::string html;
    if (!render_note_html(note, true, html)) {
        hash.clear();
        return false;
    }
    calc_sha1_hex(html, hash);
    return true;
}

// A note without text is not due, even with both hashes empty.
bool note_hashes_missing(const NoteNode& note) {
    return !note.rich_text.GetText().empty() && (note.text_hash.empty() || note.html_hash.empty());
}

bool fill_note_hashes(NoteNode& note) {
    bool filled = false;
    if (note.text_hash.empty()) {
        calc_sha1_hex(note.rich_text.GetText(), note.text_hash);
        filled = true;
    }
    if (note.html_hash.empty()) {
        if (calc_note_html_hash(note, note.html_hash)) {
            filled = true;
        } else {
            debug_log(2, "HTML hash of note %s not computed: the note could not be rendered\n",
                      note.id.c_str());
        }
    }
    return filled;
}
