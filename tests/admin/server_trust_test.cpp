#include "admin/server_trust.h"

#include <gtest/gtest.h>

#include "foundation/ini_file.h"
#include "tests/support/test_support.h"

namespace {

TEST(ServerTrust, KeepsOneFingerprintPerHostAndPort) {
    qbtest::TempDir dir;
    const std::string path = dir.File("sub/userdb.ini");  // its folder is made on saving
    IniFile settings;
    settings.Load(path.c_str());
    ServerTrust trust(settings);
    const std::string first(95, 'a');
    const std::string second(95, 'b');
    std::string expected;
    EXPECT_EQ(trust.Check("Server.Example", 57201, first, &expected), TrustState::kUnknown);
    ASSERT_TRUE(trust.Trust("Server.Example", 57201, first));
    EXPECT_EQ(trust.Check("server.example", 57201, first, nullptr), TrustState::kTrusted);
    EXPECT_EQ(trust.Check("server.example", 57201, second, &expected), TrustState::kChanged);
    EXPECT_EQ(expected, first);
    EXPECT_EQ(trust.Check("server.example", 57202, second, nullptr), TrustState::kUnknown);

    // Saved at once, and read back by a later run.
    EXPECT_NE(qbtest::read_file(path).find("[TrustedServers]\nserver.example:57201=" + first),
              std::string::npos);
    IniFile later;
    later.Load(path.c_str());
    EXPECT_EQ(ServerTrust(later).Check("SERVER.example", 57201, first, nullptr),
              TrustState::kTrusted);
    // A host that cannot be a key is not kept.
    EXPECT_FALSE(trust.Trust("a=b", 1, first));
}

}  // namespace
