#pragma once

// Trust on first use of the servers' certificates. The servers make their own
// self-signed certificates, so no authority can vouch for them: the user
// compares the SHA-256 fingerprint the tool shows with the one in the server's
// start-up log once, and the tool remembers the certificate from then on. A
// later certificate with another fingerprint for the same host and port is
// refused, since it is what a party in between would present.
//
// Trusted fingerprints live in the settings, section "TrustedServers", one key
// per server ("host:port", the host in lower case) holding the fingerprint as
// "aa:bb:..." (95 characters). A new entry is saved to the file at once.

#include <string>

class IniFile;

enum class TrustState {
    kTrusted,  // the fingerprint kept for this server
    kUnknown,  // nothing kept for this server yet
    kChanged,  // another fingerprint is kept for this server
};

class ServerTrust {
  public:
    explicit ServerTrust(IniFile& settings) : settings_(settings) {}

    // `expected`, when given, receives the fingerprint kept for the server.
    TrustState Check(const std::string& host, int port, const std::string& fingerprint,
                     std::string* expected) const;
    // Keeps `fingerprint` for the server and saves the settings file. False
    // when it could not be kept (it then holds for this run at most).
    bool Trust(const std::string& host, int port, const std::string& fingerprint);

  private:
    IniFile& settings_;
};

inline constexpr char kTrustSection[] = "TrustedServers";

// The settings key of a server: "host:port" with the host in lower case.
std::string trust_key(const std::string& host, int port);
