// The GUI tests' main: a display (xvfb-run gives one), a home and a working
// folder of their own, GTK and the TLS library set up once.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "net/http_header.h"
#include "net/ssl_socket.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
    qbtest::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("QUILLBOXPRO_HOME", home.path().c_str(), 1);
    const std::string data_home = home.path() + "/.local/share";
    const std::string config_home = home.path() + "/.config";
    g_mkdir_with_parents(data_home.c_str(), 0700);
    g_mkdir_with_parents(config_home.c_str(), 0700);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    // Only local files: no desktop services to wait for.
    setenv("GIO_USE_VFS", "local", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("GTK_MODULES");
    // Save dialogs start in the working folder: the test's downloads go there.
    const std::string downloads = home.path() + "/downloads";
    if (mkdir(downloads.c_str(), 0700) != 0 || chdir(downloads.c_str()) != 0) {
        std::perror("downloads folder");
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run the GUI tests under xvfb-run\n");
        return 1;
    }
    xSSLSocket::InitLibrary();
    xHttpHeader::InitStatusTexts();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    // Leaves the folder before TempDir removes it.
    if (chdir("/") != 0) {
        std::perror("chdir");
    }
    return result;
}
