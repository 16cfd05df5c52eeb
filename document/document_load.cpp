// Loading a file into a NoteDocument (NoteDocument::Load).

#include <glib/gstdio.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include "document/document_files.h"
#include "document/format_registry.h"
#include "document/note_document.h"
#include "foundation/text_helpers.h"

namespace {

// The program and version that the newest HTML-family files this system
// reads come from, and the newest database format version.
constexpr const char* kOwnGenerator = "Quillbox Pro";
constexpr const char* kOwnVersion = "4.3.4";
constexpr int kNewestDatabaseVersion = 19;

// A copy of a password that is wiped however the load ends.
struct WipedCopy {
    explicit WipedCopy(const std::string& text) : text(text) {}
    ~WipedCopy() { NoteDocument::WipePassword(text); }
    WipedCopy(const WipedCopy&) = delete;
    WipedCopy& operator=(const WipedCopy&) = delete;
    std::string text;
};

// kLoadOk when the file exists and can be read.
int check_readable(const std::string& file) {
    if (g_access(file.c_str(), F_OK) != 0) {
        return kLoadNotFound;
    }
    if (g_access(file.c_str(), R_OK) != 0) {
        return kLoadUnreadable;
    }
    return kLoadOk;
}

FormatSettings load_settings(int code, const NoteDocument& doc) {
    FormatSettings settings;
    settings.plain_mode = code == kFormatHtmlPage;
    settings.alternative_type = code == kFormatHtmlAlternative;
    settings.password = &doc.password;
    return settings;
}

// The file came from another program or a newer version: the HTML family
// tells by its generator and version, the database formats by their stored
// format version.
bool is_newer_format(int code, const FormatIO_Base& io) {
    if (code == kFormatHtmlDocument || code == kFormatEncHtml || code == kFormatZlibHtml) {
        if (io.generator_name.empty()) {
            return false;
        }
        const std::string& version =
            io.format_version.empty() ? io.generator_version : io.format_version;
        return io.generator_name != kOwnGenerator ||
               compare_versions(version.c_str(), kOwnVersion) > 0;
    }
    if (code == kFormatSqlite || code == kFormatSqliteEnc) {
        return io.stored_format_version > kNewestDatabaseVersion;
    }
    return false;
}

void note_loaded(NoteDocument& doc, int code, const FormatIO_Base& io) {
    doc.SetModified(false);
    doc.newer_format = is_newer_format(code, io);
    doc.newer_format_answer = false;
    doc.load_time = static_cast<uint64_t>(std::time(nullptr));
    if (doc.newer_format && !doc.read_only && !doc.external_change &&
        !doc.no_newer_format_question && doc.controller) {
        doc.newer_format_answer = doc.controller->AskOnNewerFormat();
    }
    if (doc.doc_id.empty()) {
        doc.doc_id = NoteDocument::GenerateID();
    }
}

// The format's load in batch mode, and what its result means for the
// document.
int run_load(NoteDocument& doc, FormatIO_Base& io, int code, const std::string& file,
             int insert_index) {
    doc.SetBatchMode(true);
    const int result = io.Load(file, &doc, insert_index);
    doc.SetBatchMode(false);
    if (result != kLoadOk) {
        NoteDocument::WipePassword(doc.password);
        doc.path.clear();
    } else {
        note_loaded(doc, code, io);
    }
    return result;
}

}  // namespace

int load_document(NoteDocument& doc, const std::string& load_path, const std::string& password,
                  int format, bool shared_access, bool merge, int insert_index) {
    // Copies: the arguments may be the document's own path and password,
    // which Close empties.
    const std::string file = load_path;
    const WipedCopy given(password);
    if (!merge) {
        doc.Close(true);
    }
    const int readable = check_readable(file);
    if (readable != kLoadOk) {
        return readable;
    }
    const int code = format == kFormatByExtension ? format_from_extension(file) : format;
    if (code <= 0 && !doc.controller) {
        return kLoadNoFormat;
    }
    NoteDocument::WipePassword(doc.password);
    std::unique_ptr<FormatIO_Base> io = FormatRegistry::Instance().Create(code);
    if (!io) {
        return kLoadNoFormat;
    }
    if (io->IsEncrypted() && !given.text.empty()) {
        doc.password = given.text;
    }
    io->ApplySettings(load_settings(code, doc));
    io->report_progress = doc.report_progress;
    io->load_limits = doc.load_limits;
    io->load_budget = doc.load_budget;
    io->shared_access = shared_access;
    if (!merge) {
        doc.path = file;
    }
    const int result = run_load(doc, *io, code, file, insert_index);
    // The budget served this load only.
    io->load_budget = nullptr;
    // A merge drops its format object; a load keeps it whatever the result.
    if (!merge) {
        doc.SetFormatIO(std::move(io));
    }
    doc.StartFileMonitor();
    return result;
}
