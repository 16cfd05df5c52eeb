/*
 * Looks up and stores the fingerprint kept for a server, with host and port forming the key. Check
 * only reads; Trust replaces whatever is kept, so it belongs after a kUnknown answer that the user
 * accepted.
 */
#include "admin/server_trust.h"

#include <glib.h>

#include "foundation/debug_log.h"
#include "foundation/ini_file.h"
#include "foundation/paths.h"

// "NAS" with port 443 gives "nas:443". Lowering ASCII letters alone keeps the key independent of
// the locale.
std::string trust_key(const std::string& host, int port) {
    std::string key = host;
    for (char& c : key) {
        c = g_ascii_tolower(c);
    }
    return key + ":" + std::to_string(port);
}

TrustState ServerTrust::Check(const std::string& host, int port, const std::string& fingerprint,
                              std::string* expected) const {
    const IniEntry* entry = settings_.FindKey(kTrustSection, trust_key(host, port).c_str());
    // An entry with an empty value counts as no entry.
    if (entry == nullptr || entry->value.empty()) {
        return TrustState::kUnknown;
    }
    if (expected != nullptr) {
        *expected = entry->value;
    }
    // Case is ignored, so "AA:BB" matches "aa:bb".
    return g_ascii_strcasecmp(entry->value.c_str(), fingerprint.c_str()) == 0
               ? TrustState::kTrusted
               : TrustState::kChanged;
}

bool ServerTrust::Trust(const std::string& host, int port, const std::string& fingerprint) {
    const std::string key = trust_key(host, port);
    if (!settings_.SetValue(kTrustSection, key.c_str(), fingerprint.c_str())) {
        return false;
    }
    debug_log(4, "Trusting the certificate of %s (SHA-256 %s)\n", key.c_str(), fingerprint.c_str());
    const std::string& path = settings_.GetPath();
    make_dirs(get_parent_dir(path.c_str()));
    return settings_.Save();
}
