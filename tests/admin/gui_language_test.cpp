#include "admin/gui_language.h"

#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <vector>

#include "admin/gui_text.h"
#include "tests/support/test_support.h"

namespace {

TEST(GuiLanguage, TableLookups) {
    EXPECT_EQ(language_table().size(), 67u);
    EXPECT_EQ(get_language_locale("de"), "de_DE");
    EXPECT_EQ(get_language_locale("xx"), "");
    EXPECT_EQ(find_language("pt_BR"), 52);
    EXPECT_EQ(language_table()[find_language("nb_NO")].code, std::string("nb"));
    EXPECT_EQ(language_table()[find_language("en_GB")].code, std::string("en"));
    EXPECT_EQ(language_table()[find_language_by_langid(0x9 | (2 << 10))].code, std::string("en"));
    EXPECT_EQ(language_table()[find_language_by_langid(0x9 | (1 << 10))].code,
              std::string("en_US"));
    EXPECT_EQ(language_table()[find_language_by_langid(0x45 | (1 << 10))].code, std::string("bn"));
    EXPECT_EQ(get_language_name("fr_CA"), "French (Canadian)");
    EXPECT_EQ(get_language_name("sr_CS"), "Serbian (Latin)");
}

// Saves and restores the environment the language set-up changes.
class LanguageEnvironment {
  public:
    LanguageEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(
                name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~LanguageEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        setlocale(LC_ALL, "C");
    }

  private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES",
                                             "LC_TIME"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(GuiLanguage, EnvironmentLanguageDropsCharsetAndModifier) {
    LanguageEnvironment keep;
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "de_AT.UTF-8@euro", 1);
    EXPECT_EQ(environment_language(), "de_AT");
    setenv("LC_MESSAGES", "fr_CA.utf8", 1);
    EXPECT_EQ(environment_language(), "fr_CA");
    setenv("LC_ALL", "pt_BR", 1);
    EXPECT_EQ(environment_language(), "pt_BR");
}

// Compiles a one-message catalog with gettext's msgfmt into
// <folder><language>/LC_MESSAGES/<domain>.mo.
void make_catalog(const std::string& folder, const std::string& language, const std::string& login,
                  const std::string& domain = kTextDomain) {
    const std::string messages = folder + language + "/LC_MESSAGES/";
    ASSERT_EQ(std::system(("mkdir -p '" + messages + "'").c_str()), 0);
    const std::string po = folder + language + ".po";
    qbtest::write_file(po,
                       "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                       "msgid \"Login\"\nmsgstr \"" +
                           login + "\"\n");
    ASSERT_EQ(std::system(("msgfmt -o '" + messages + domain + ".mo' '" + po + "'").c_str()), 0);
}

TEST(GuiLanguage, BindsTheCatalogOfTheUsersLanguage) {
    LanguageEnvironment keep;
    qbtest::TempDir dir;
    const std::string folder = dir.path() + "/";
    make_catalog(folder, "fr_FR", "Connexion");
    make_catalog(folder, "he", "Login-he");
    // C.UTF-8 exists on every system, and gettext honours LANGUAGE under it.
    setenv("LC_ALL", "C.UTF-8", 1);

    GuiLanguage language(kTextDomain, folder);
    EXPECT_FALSE(language.IsRightToLeft());  // nothing set yet

    // The user's language: the row "fr_CA" has no catalog under its code, its
    // locale or its language part: the default language.
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    language.InitFromSystem();
    EXPECT_EQ(language.GetLanguage(), "en");
    // Only this tool's texts fall back: another domain (GTK's own texts)
    // still finds its catalog of the user's language.
    EXPECT_STREQ(std::getenv("LANGUAGE"), "fr_CA:en_GB");
    qbtest::TempDir other;
    make_catalog(other.path() + "/", "fr", "Connexion (GTK)", "other_domain");
    bindtextdomain("other_domain", (other.path() + "/").c_str());
    setenv("LC_ALL", "C.UTF-8", 1);
    setlocale(LC_ALL, "");
    EXPECT_STREQ(dgettext("other_domain", "Login"), "Connexion (GTK)");
    EXPECT_STREQ(tr("Login"), "Login");

    setenv("LC_ALL", "C.UTF-8", 1);
    language.SetLanguage("fr");  // its locale fr_FR has the catalog
    EXPECT_EQ(language.GetLanguage(), "fr");
    EXPECT_STREQ(std::getenv("LANGUAGE"), "fr_FR");
    EXPECT_STREQ(tr("Login"), "Connexion");
    EXPECT_STREQ(tr("Port:"), "Port:");  // not in the catalog

    language.SetLanguage("he");
    EXPECT_TRUE(language.IsRightToLeft());
    EXPECT_STREQ(tr("Login"), "Login-he");
    language.SetLanguage("ar");  // no catalog: English
    EXPECT_EQ(language.GetLanguage(), "en");
    EXPECT_FALSE(language.IsRightToLeft());

    language.SetLanguage("xx");  // not in the table: the texts as written
    EXPECT_STREQ(std::getenv("LANGUAGE"), "C");
    EXPECT_STREQ(tr("Login"), "Login");

    language.ScanCatalogs();
    // Folder names the table knows, in table order: French before Hebrew.
    const std::vector<std::string> expected = {"fr_FR", "he"};
    EXPECT_EQ(language.GetCatalogLanguages(), expected);
    EXPECT_EQ(language.FindCatalogLanguage("he"), 1);
    EXPECT_EQ(language.FindCatalogLanguage("de"), -1);
}

}  // namespace
