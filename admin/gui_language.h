#pragma once

// The tool's language: a fixed table of the languages it knows, and
// GuiLanguage, which picks the user's language from the environment, binds
// the text domain to that language's catalog in a locale folder (one
// sub-folder per language, each with "LC_MESSAGES/<domain>.mo") and sets the
// process's message language and time formats.
//
// Message language: gettext reads the language list "LANGUAGE", which is set
// to the chosen locale (after the user's own language when the tool has no
// catalog for it, so GTK's texts stay in it); the character set and the other
// categories stay what the user's environment says. The time category follows the language only
// where the C library knows a UTF-8 form of its locale.

#include <string>
#include <vector>

struct LanguageRow {
    const char* code;    // "de", "pt_BR"
    const char* locale;  // "de_DE"
    const char* name;    // English name
    int primary_id;      // Windows primary language identifier
    int sub_id;          // Windows sub-language identifier
    bool right_to_left;
};

// The 67 rows, in table order.
const std::vector<LanguageRow>& language_table();

// First row whose code, else whose locale, equals `text` exactly; -1 when none.
int find_language(const std::string& text);
// First row whose identifier (primary | sub << 10) equals `langid`; -1 when none.
int find_language_by_langid(int langid);
// The locale of the row with that code; "" when none.
std::string get_language_locale(const std::string& code);
// The English name of the row with that code or locale; "" when none.
std::string get_language_name(const std::string& code_or_locale);

// The user's message language from the environment: the first non-empty of
// LC_ALL, LC_MESSAGES and LANG, without its character set and modifier
// ("de_AT.UTF-8@euro" gives "de_AT"). "" when none is set.
std::string environment_language();

// Sets the message language and time locale (see the file comment); true when
// `code` is a row of the table. With `user_language` (a fallback: this tool
// has no catalog for the user's language), the language list is that
// language, then `locale`, so other text domains (GTK's) keep the user's
// language, and the time locale stays the user's.
bool apply_locale(const std::string& locale, const std::string& code,
                  const std::string& user_language = "");

class GuiLanguage {
  public:
    // `locale_folder` must end with a separator. An empty default means "en".
    GuiLanguage(const std::string& domain, const std::string& locale_folder,
                const std::string& default_language = "en");
    virtual ~GuiLanguage() = default;

    // The user's language (environment_language): its row's code when the
    // table has the locale or its language part, else "en".
    void InitFromSystem();
    void SetLanguage(const std::string& code);
    bool HasCatalog(const std::string& language) const;
    // Collects the language folders of the locale folder, once.
    void ScanCatalogs();
    int FindCatalogLanguage(const std::string& text) const;
    const std::string& GetLanguage() const { return current_language_; }
    bool IsRightToLeft() const;
    const std::vector<std::string>& GetCatalogLanguages() const { return catalog_languages_; }

  private:
    std::string domain_;
    std::string locale_folder_;
    std::string current_language_;
    std::string default_language_;
    std::vector<std::string> catalog_languages_;
    bool scanned_ = false;
    int current_row_ = -1;
};

// The walk callback of ScanCatalogs: appends the entry's last path component
// to the std::vector<std::string> given as user data.
bool collect_catalog_folder(const char* path, void* user_data);
