// The table from file extension to format code.

#include <cstring>
#include <string>

#include "document/document_files.h"
#include "document/format_io_base.h"
#include "foundation/text_helpers.h"

namespace {

// Maps a path to a format code by its last extension: format_from_extension cuts the text from the
// last dot, and row_matches tests it against the rows from the top until one fits. The table is
// constant, so a lookup keeps no state.
struct ExtensionRow {
    const char* extension;
    int code;
    // Set for ".MM" and ".mm", which differ only in case and have different codes; ".Mm" matches
    // neither and ends as kFormatUnknown.
    bool exact_case;
};

// In the order they are compared; the first match wins.
constexpr ExtensionRow kExtensions[] = {
    {".qbd", kFormatHtmlDocument, false},
    {".hqb", kFormatHtmlAlternative, false},
    {".qbe", kFormatEncHtml, false},
    {".gjots2", kFormatGjots2, false},
    {".xml", kFormatXml, false},
    {".html", kFormatHtmlPage, false},
    {".txt", kFormatText, false},
    {".MM", kFormatMmUpper, true},
    {".kno", kFormatKno, false},
    {".knt", kFormatKnt, false},
    {".hjt", kFormatHjt, false},
    {".tux", kFormatTux, false},
    {".mm", kFormatMm, true},
    {".qbdb", kFormatSqlite, false},
    {".qbde", kFormatSqliteEnc, false},
    {".note", kFormatNote, false},
    {".vlt", kFormatVlt, false},
    {".vltxml", kFormatVltXml, false},
    {".rtf", kFormatRtf, false},
    {".tab", kFormatTab, false},
    {".opml", kFormatOpml, false},
    {".qbz", kFormatZlibHtml, false},
    {".otl", kFormatOtl, false},
    {".htm", kFormatHtmlPage, false},
    {".palm", kFormatPalm, false},
    {".nbk", kFormatNbk, false},
    {".xmind", kFormatXmind, false},
    {".ndb", kFormatNdb, false},
    {".csv", kFormatCsv, false},
    {".mmap", kFormatMmap, false},
    {".baskets", kFormatBaskets, false},
    {".htmao", kFormatHtmao, false},
    {".leo", kFormatLeo, false},
    {".toodledo", kFormatToodledo, false},
    {".phat", kFormatPhat, false},
    {".psi", kFormatPsi, false},
    {".tex", kFormatTex, false},
    {".psicsv", kFormatPsiCsv, false},
    {".enex", kFormatEnex, false},
    {".md", kFormatMarkdown, false},
    {".epub", kFormatEpub, false},
};

bool row_matches(const ExtensionRow& row, const char* extension, size_t length) {
    // Equal lengths make the bounded compare below cover both texts whole; without this, ".htm"
    // would match the ".html" row on its first 4 characters.
    if (std::strlen(row.extension) != length) {
        return false;
    }
    return row.exact_case ? std::strcmp(extension, row.extension) == 0
                          : strncase_compare(extension, row.extension, length) == 0;
}

}  // namespace

int format_from_extension(const std::string& path) {
    // The search covers the whole path, so "a.b/notes" yields ".b/notes", which no row matches,
    // while "x.tar.txt" yields ".txt".
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return kFormatUnknown;
    }
    const char* extension = path.c_str() + dot;
    // Counts the dot, as the table's texts do: "a.md" has size 4 and dot 1, giving 3.
    const size_t length = path.size() - dot;
    for (const ExtensionRow& row : kExtensions) {
        if (row_matches(row, extension, length)) {
            return row.code;
        }
    }
    return kFormatUnknown;
}
