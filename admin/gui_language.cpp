/*
 * Chooses the language of the tool's texts and points gettext at its catalogs. InitFromSystem maps
 * the environment's locale to a row of the language table and passes its code to SetLanguage,
 * which falls back to the default language when no catalog file exists. apply_locale then sets
 * LANGUAGE and the C locale, and the text domain is bound last. Since this works through
 * environment variables and setlocale, it affects the whole process and has to run before GTK
 * reads the locale.
 */
#include "admin/gui_language.h"

#include <glib.h>
#include <libintl.h>

#include <algorithm>
#include <clocale>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/file_utils.h"
#include "foundation/paths.h"
#include "foundation/stopwatch.h"

// Row numbers serve as language identifiers: the find functions return them, current_row_ stores
// one and ScanCatalogs sorts by them. Searches take the first match, so the order of rows that
// share values matters.
const std::vector<LanguageRow>& language_table() {
    static const std::vector<LanguageRow> kTable = {
        {"af", "af_AF", "Afrikaans", 0x36, 1, false},
        {"sq", "sq_AL", "Albanian", 0x1c, 1, false},
        {"am", "a_ET", "Amharic", 0x5e, 1, false},
        {"ar", "ar", "Arabic", 0x1, 1, true},
        {"hy", "hy", "Armenian", 0x2b, 1, false},
        {"eu", "eu", "Basque", 0x2d, 1, false},
        {"be", "be_BE", "Belarusian", 0x23, 1, false},
        {"bn", "bn", "Bengali", 0x45, 1, false},
        {"bn_IN", "bn_IN", "Bengali (India)", 0x45, 1, false},
        {"bn_BD", "bn_BD", "Bengali (Bangladesh)", 0x45, 2, false},
        {"bg", "bg_BG", "Bulgarian", 0x2, 1, false},
        {"ca", "ca_ES", "Catalan", 0x3, 1, false},
        {"zh_CN", "zh_CN", "Chinese (simplified)", 0x4, 2, false},
        {"zh_TW", "zh_TW", "Chinese (traditional)", 0x4, 1, false},
        {"hr", "hr_HR", "Croatian", 0x1a, 1, false},
        {"cs", "cs_CZ", "Czech", 0x5, 1, false},
        {"da", "da_DK", "Danish", 0x6, 1, false},
        {"nl", "nl_NL", "Dutch", 0x13, 1, false},
        {"nl_BE", "nl_BE", "Dutch (Belgian)", 0x13, 2, false},
        {"en", "en_GB", "English", 0x9, 2, false},
        {"en_US", "en_US", "English (American)", 0x9, 1, false},
        {"et", "et_EE", "Estonian", 0x25, 1, false},
        {"eo", "eo", "Esperanto", 0x8f, 1, false},
        {"fa", "fa_IR", "Farsi", 0x29, 1, false},
        {"fi", "fi_FI", "Finnish", 0xb, 1, false},
        {"fr", "fr_FR", "French", 0xc, 1, false},
        {"fr_BE", "fr_BE", "French (Belgian)", 0xc, 2, false},
        {"fr_CA", "fr_CA", "French (Canadian)", 0xc, 3, false},
        {"ka", "ka", "Georgian", 0x37, 1, false},
        {"de", "de_DE", "German", 0x7, 1, false},
        {"de_AT", "de_AT", "German (Austrian)", 0x7, 3, false},
        {"de_CH", "de_CH", "German (Swiss)", 0x7, 2, false},
        {"el", "el_GR", "Greek", 0x8, 1, false},
        {"he", "he_IL", "Hebrew", 0xd, 1, true},
        {"hi", "hi_IN", "Hindi", 0x39, 1, false},
        {"hu", "hu_HU", "Hungarian", 0xe, 1, false},
        {"is", "is_IS", "Icelandic", 0xf, 1, false},
        {"id", "id_ID", "Indonesian", 0x21, 1, false},
        {"it", "it_IT", "Italian", 0x10, 1, false},
        {"ja", "ja_JP", "Japanese", 0x11, 1, false},
        {"ko", "ko_KR", "Korean", 0x12, 1, false},
        {"lv", "lv_LV", "Latvian", 0x26, 1, false},
        {"lt", "lt_LT", "Lithuanian", 0x27, 1, false},
        {"mk", "mk_MK", "Macedonian (FYROM)", 0x2f, 1, false},
        {"mn", "mn", "Mongolian", 0x50, 1, false},
        {"ms", "ms_MY", "Malay (Malaysia)", 0x3e, 1, false},
        {"ms_BN", "ms_BN", "Malay (Brunei)", 0x3e, 2, false},
        {"nb", "nb_NO", "Norwegian Bokmal", 0x14, 1, false},
        {"nn", "nn_NO", "Norwegian Nynorsk", 0x14, 2, false},
        {"no", "no_NO", "Norwegian", 0x14, 1, false},
        {"pl", "pl_PL", "Polish", 0x15, 1, false},
        {"pt", "pt_PT", "Portuguese", 0x16, 2, false},
        {"pt_BR", "pt_BR", "Portuguese (Brazilian)", 0x16, 1, false},
        {"ro", "ro_RO", "Romanian", 0x18, 1, false},
        {"ru", "ru_RU", "Russian", 0x19, 1, false},
        {"sr", "sr_CS", "Serbian (Latin)", 0x1a, 2, false},
        {"sk", "sk_SK", "Slovak", 0x1b, 1, false},
        {"sl", "sl_SI", "Slovenian", 0x24, 1, false},
        {"es", "es_ES", "Spanish", 0xa, 1, false},
        {"sv", "sv_SE", "Swedish", 0x1d, 1, false},
        {"th", "th_TH", "Thai", 0x1e, 1, false},
        {"bo", "bo", "Tibetan", 0x0, 0, false},
        {"ta", "ta_IN", "Tamil", 0x49, 1, false},
        {"tr", "tr_TR", "Turkish", 0x1f, 1, false},
        {"uk", "uk_UA", "Ukrainian", 0x22, 1, false},
        {"ur", "ur", "Urdu", 0x20, 1, false},
        {"vi", "vi_VN", "Vietnamese", 0x2a, 1, false},
    };
    return kTable;
}

namespace {

// Returns the index of the first row that `match` accepts, or -1.
int find_row(bool (*match)(const LanguageRow&, const std::string&), const std::string& text) {
    const std::vector<LanguageRow>& table = language_table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (match(table[i], text)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool code_is(const LanguageRow& row, const std::string& text) {
    // Exact and case-sensitive: "DE" does not find "de".
    return text == row.code;
}

bool locale_is(const LanguageRow& row, const std::string& text) {
    return text == row.locale;
}

bool code_or_locale_is(const LanguageRow& row, const std::string& text) {
    return code_is(row, text) || locale_is(row, text);
}

}  // namespace

// Codes are tried over the whole table before any locale. "de" matches in the first pass and
// "de_DE" in the second, and both give the German row. Empty text gives -1.
int find_language(const std::string& text) {
    int row = find_row(code_is, text);
    return row >= 0 ? row : find_row(locale_is, text);
}

int find_language_by_langid(int langid) {
    const std::vector<LanguageRow>& table = language_table();
    for (size_t i = 0; i < table.size(); ++i) {
        // The primary language fills the low ten bits and the sub-language sits above them:
        // Canadian French is 0xc | (3 << 10) = 0xc0c. Rows sharing both numbers resolve to the
        // first, so 0x414 gives "nb" and not "no".
        if ((table[i].primary_id | (table[i].sub_id << 10)) == langid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Accepts codes only: "de" gives "de_DE", while "de_DE" itself gives "". SetLanguage takes the
// empty result to mean an unknown language.
std::string get_language_locale(const std::string& code) {
    int row = find_row(code_is, code);
    return row >= 0 ? language_table()[row].locale : "";
}

// Unlike get_language_locale, this accepts either form, testing code and locale together row by
// row.
std::string get_language_name(const std::string& code_or_locale) {
    int row = find_row(code_or_locale_is, code_or_locale);
    return row >= 0 ? language_table()[row].name : "";
}

std::string environment_language() {
    // The C library's own order of precedence for message texts; a variable set to an empty string
    // counts as unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = g_getenv(name);
        if (value != nullptr && value[0] != '\0') {
            std::string language = value;
            // Drops the encoding and the modifier: "de_DE.UTF-8" becomes "de_DE" and
            // "ca_ES@valencia" becomes "ca_ES". Without either, the whole value is kept.
            language = language.substr(0, language.find_first_of(".@"));
            return language;
        }
    }
    return "";
}

// A non-empty `user_language` marks a fallback, where the tool's texts use another language than
// the user's. The result is false only when the table does not know `code`, and by then the
// environment has already been changed.
bool apply_locale(const std::string& locale, const std::string& code,
                  const std::string& user_language) {
    debug_log(4, "Set LANG locale to %s\n", locale.c_str());
    // gettext takes the first language of the list that a domain has a
    // catalog for: the user's own language first keeps GTK's texts in it,
    // while this tool's domain, which has none there, reaches the locale.
    const std::string languages = user_language.empty() ? locale : user_language + ":" + locale;
    // A Finnish user falling back to English gets "fi_FI:en_GB"; without a fallback the value is
    // just the locale, such as "de_DE".
    g_setenv("LANGUAGE", languages.c_str(), TRUE);
    // Adopts the environment's locale; null means that the C library does not know it. The
    // returned text may be overwritten by the next setlocale call, so it is searched below before
    // LC_TIME is set.
    const char* current = setlocale(LC_ALL, "");
    debug_log(4, "Current locale before setup: %s\n", current != nullptr ? current : "C");
    // Dates and times keep the user's formats in a fallback.
    const char* suffix = user_language.empty() ? ".utf8" : nullptr;
    if (suffix != nullptr && current != nullptr) {
        for (const char* form : {".utf8", ".utf-8", ".UTF8", ".UTF-8"}) {
            if (std::strstr(current, form) != nullptr) {
                // Copies the spelling the running locale uses: with "de_DE.UTF-8" current, the
                // name tried for "fr_FR" is "fr_FR.UTF-8". Otherwise ".utf8" stays.
                suffix = form;
                break;
            }
        }
    }
    // Kept in the environment only when the C library knows it, so a later
    // setlocale(LC_ALL, "") (GTK's) does not fail on it.
    if (suffix != nullptr) {
        const std::string time_locale = locale + suffix;
        if (setlocale(LC_TIME, time_locale.c_str()) != nullptr) {
            g_setenv("LC_TIME", time_locale.c_str(), TRUE);
        }
    }
    if (find_language(code) < 0) {
        return false;
    }
    // A null locale argument only queries and changes nothing.
    const char* after = setlocale(LC_ALL, nullptr);
    debug_log(4, "Current locale after setup: %s\n", after != nullptr ? after : "C");
    return true;
}

// Only stores its arguments; the environment and gettext stay untouched until InitFromSystem or
// SetLanguage. `locale_folder` must end in a slash, because HasCatalog appends the language
// directly to it.
GuiLanguage::GuiLanguage(const std::string& domain, const std::string& locale_folder,
                         const std::string& default_language)
    : domain_(domain),
      locale_folder_(locale_folder),
      default_language_(default_language.empty() ? "en" : default_language) {}

void GuiLanguage::InitFromSystem() {
    debug_log(4, "Init locale to system language\n");
    const std::string language = environment_language();
    int row = find_language(language);
    // A region the table lacks falls back to its base language: "de_LU" matches no row, so "de" is
    // looked up. "fr_CA" has its own row and never gets here.
    if (row < 0 && language.find('_') != std::string::npos) {
        row = find_language(language.substr(0, language.find('_')));
    }
    if (row < 0) {
        debug_log(4, "No default locale detected\n");
        // Reached for an unset environment as well as for "C" or "POSIX", none of which has a row.
        SetLanguage("en");
        return;
    }
    // Passes the row's code because SetLanguage cannot resolve a locale name.
    SetLanguage(language_table()[row].code);
}

// Takes a table code; empty text selects the default language. A known language without a catalog
// is replaced by the default, whose own catalog is not checked: if that is missing too, gettext
// returns the texts as written in the source.
void GuiLanguage::SetLanguage(const std::string& requested) {
    std::string code = requested.empty() ? default_language_ : requested;
    std::string locale = get_language_locale(code);
    if (!locale.empty()) {
        // The bare language, "de" from "de_DE". A locale without an underscore, such as "eo", is
        // kept whole.
        const std::string part = locale.substr(0, locale.find('_'));
        std::string user_language;
        if (!HasCatalog(code) && !HasCatalog(locale) && !HasCatalog(part)) {
            // Only this tool's texts fall back; the rest of the program
            // keeps the language the user runs it in.
            user_language = environment_language();
            code = default_language_;
            // Looked up again, because the locale has to belong to the replaced code.
            locale = get_language_locale(code);
        }
        apply_locale(locale, code, user_language);
        // Follows the language in use after a fallback, so IsRightToLeft describes the texts
        // really shown.
        current_row_ = find_language(code);
    } else {
        // Unknown language: the texts as written ("C" stops gettext's search).
        g_setenv("LANGUAGE", "C", TRUE);
    }
    bindtextdomain(domain_.c_str(), locale_folder_.c_str());
    // GTK expects UTF-8 text, whatever encoding the user's locale has.
    bind_textdomain_codeset(domain_.c_str(), "UTF-8");
    textdomain(domain_.c_str());
    // After a fallback this is the default's code, not the requested one.
    current_language_ = code;
}

bool GuiLanguage::HasCatalog(const std::string& language) const {
    // For "de" under "/usr/share/locale/" this tests
    // "/usr/share/locale/de/LC_MESSAGES/<domain>.mo", the layout gettext itself searches.
    return File64::Exists(locale_folder_ + language + "/LC_MESSAGES/" + domain_ + ".mo");
}

// Callback for enum_dir. `user_data` must be null or point to a vector of std::string, since the
// cast cannot check it. Only the last path component is kept, as the language name.
bool collect_catalog_folder(const char* path, void* user_data) {
    if (user_data != nullptr) {
        static_cast<std::vector<std::string>*>(user_data)->push_back(get_file_name(path));
    }
    return true;
}

void GuiLanguage::ScanCatalogs() {
    // The folder is read once per object; catalogs installed later do not appear in the list.
    if (scanned_) {
        return;
    }
    scanned_ = true;
    catalog_languages_.clear();
    Stopwatch watch;
    std::vector<std::string> folders;
    enum_dir(locale_folder_.c_str(), collect_catalog_folder, &folders, kEnumDirs);
    catalog_languages_ = folders;
    debug_log(5, "GuiLanguage: %d catalogs, %d lang folders, %dmsec\n",
              static_cast<int>(catalog_languages_.size()), static_cast<int>(folders.size()),
              static_cast<int>(watch.GetElapsedMs()));
    // Names the table knows follow its order; the others come first.
    std::stable_sort(catalog_languages_.begin(), catalog_languages_.end(),
                     [](const std::string& a, const std::string& b) {
                         // An unknown name gives -1, which sorts ahead of row 0. Names with equal
                         // results, such as "de" and "de_DE", keep the order in which the folder
                         // listed them.
                         return find_language(a) < find_language(b);
                     });
}

// The index counts within the sorted catalog list and is not a row of language_table. Until
// ScanCatalogs has run, the list is empty and the result is -1.
int GuiLanguage::FindCatalogLanguage(const std::string& text) const {
    auto it = std::find(catalog_languages_.begin(), catalog_languages_.end(), text);
    return it == catalog_languages_.end() ? -1 : static_cast<int>(it - catalog_languages_.begin());
}

bool GuiLanguage::IsRightToLeft() const {
    // A negative row means that no table language is in force, and the text then counts as left to
    // right.
    return current_row_ >= 0 && language_table()[current_row_].right_to_left;
}
