#pragma once

// A note's two content hashes and the HTML rendering the second rests on.
//
// The text hash is the SHA-1 of the note's text; the HTML hash the SHA-1 of
// the note written alone by the HTML format's writer (clients compute the
// same to tell whether a note changed). The document core stands below the
// HTML format, so it renders through a hook the core declares here: the
// HTML format installs its renderer once at start-up
// (install_note_html_renderer, which register_document_formats runs),
// before other threads run; afterwards it is only read. Without a renderer
// no HTML hash can be computed: rendering fails, logged at level 2.
//
// The rule of every hash computation: a hash that cannot be computed stays
// empty, so the note still counts as lacking it and a later pass tries
// again; an empty hash is never a digest of nothing.

#include <string>

class NoteNode;

// Writes `note` alone as HTML into `html` (with `fragment` without the
// document head and closing lines). False when the writer gave no text
// (memory ran out); `html` is then not the note's rendering.
using NoteHtmlRenderer = bool (*)(const NoteNode& note, bool fragment, std::string& html);

// Installs the process-wide renderer (null removes it).
void set_note_html_renderer(NoteHtmlRenderer renderer);

// Renders through the installed renderer; false without one (logged) and
// when the renderer fails.
bool render_note_html(const NoteNode& note, bool fragment, std::string& html);

// The SHA-1 of the note's HTML rendering as 40 lower-case hexadecimal
// characters; false, with `hash` emptied, when the note cannot be rendered.
bool calc_note_html_hash(const NoteNode& note, std::string& hash);

// Whether the note's content hashes are due: it has text and lacks one.
bool note_hashes_missing(const NoteNode& note);

// Fills the note's missing text and HTML hashes (an HTML hash that cannot
// be computed stays empty and is logged at level 2). True when a hash was
// filled.
bool fill_note_hashes(NoteNode& note);
