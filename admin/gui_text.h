#pragma once

// Every text the tool shows passes through its gettext domain, with the
// English text as the message key. Without a catalog for the user's language
// the texts show as written.

#include <libintl.h>

inline constexpr char kTextDomain[] = "quillbox_pro";

inline const char* tr(const char* text) {
    return dgettext(kTextDomain, text);
}
