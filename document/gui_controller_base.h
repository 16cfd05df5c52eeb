#pragma once

// What the document library asks of the program that hosts it: default
// texts, confirmations, a password, the clone question of partial writes,
// and events raised while HTML is written.
//
// The base class answers everything at once and without a user, as the sync
// server needs; a desktop host derives its own controller and overrides what
// it shows. Controllers are process-wide objects that outlive the documents
// pointing at them; documents never own them. The base class keeps no state,
// so any thread may call it.

#include <optional>
#include <string>

// Event codes of GuiControllerBase::FireEvent, raised by the HTML writer.
constexpr int kGuiEventNoteWritten = 15;   // after a note was written
constexpr int kGuiEventHeadWritten = 20;   // end of a page head, after a note page's title
constexpr int kGuiEventTitleWriting = 32;  // before a note title is written

// The texts a controller may read (and the pointed-to texts change) during a
// FireEvent call. The HTML writer sets them just before the call and resets
// them just after; outside a call the pointers are null and the IDs empty.
// One set per thread, so concurrent writers cannot see each other's texts.
struct GuiEventTexts {
    std::string* page_text = nullptr;   // event 20: the page written so far
    std::string* title_text = nullptr;  // event 32: the title about to be written
    std::string* note_text = nullptr;   // event 15: the output text
    std::string note_id;                // event 15: the written note's ID
    std::string walk_start_id;          // event 15: the walk's start note, or empty

    void Reset() { *this = GuiEventTexts(); }
};

GuiEventTexts& gui_event_texts();

class GuiControllerBase {
  public:
    virtual ~GuiControllerBase() = default;

    // The process-wide instance of the base class that new documents point
    // to; it lives until the process ends.
    static GuiControllerBase* Default();

    virtual std::string GetDefaultNoteTitle() { return "New note"; }
    virtual std::string GetTocTitle() { return "Table of contents"; }
    virtual std::string GetDefaultAttachmentName() { return "Attachment"; }
    virtual bool QueryDefaultYes() { return true; }
    // Keep a file that a newer version wrote editable? The answer is stored
    // in the document.
    virtual bool AskOnNewerFormat() { return false; }
    virtual void OnBackupFailed() {}
    // False skips writing over an existing export file.
    virtual bool ConfirmOverwrite(const std::string& /*path*/) { return true; }
    // A clone is written whose source note is not written. Below 0 cancels
    // the write; other answers become the document's clone handling mode.
    virtual int AskConvertClone(const std::string& /*note_title*/) { return -1; }
    virtual void FireEvent(int /*event*/) {}
    // The password for an encrypted file; none cancels the save.
    virtual std::optional<std::string> AskPassword(const std::string& /*path*/, bool /*confirm*/) {
        return std::nullopt;
    }
    // The folder of the document's external files; none fails the export.
    virtual std::optional<std::string> GetAttachmentDir() { return std::nullopt; }
};
