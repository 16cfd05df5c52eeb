/*
 * Drives the server's systemd integration: the readiness and stopping messages, the text of the
 * unit file, and the command-line verbs that install, remove, stop or start the service. A bound
 * datagram socket takes the messages in place of a service manager, and a script that records its
 * arguments takes the systemctl calls. NOTIFY_SOCKET ties the parts together: when it names a
 * listening socket, a start runs the server inside the command-line handler, and when it is unset
 * the run is left to the caller.
 */
#include "server/win_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/paths.h"
#include "server/service_notify.h"
#include "server/systemd_unit.h"
#include "tests/server/server_test_util.h"

namespace {

namespace fs = std::filesystem;
using qbtest::read_file;
using qbtest::run_command;
using qbtest::TempDir;
using qbtest::write_file;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate what getenv returned. An
        // old_ without a value means the variable was unset, which is not the same as set to "".
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Held as a pointer without a copy, so the name must outlive the object, as a string literal
    // does.
    const char* name_;
    std::optional<std::string> old_;
};

// An AF_UNIX datagram socket bound to |name| (a path, or "@" and an abstract
// name), standing in for the service manager's notify socket.
class NotifyListener {
  public:
    // The name must not be empty and must fit in sun_path. Check bound() before relying on the
    // listener, since a failed bind is only recorded.
    explicit NotifyListener(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
        // An abstract address starts with a zero byte in place of "@", and its length counts
        // exactly the name's bytes: "@ab" adds 3. A path also counts its closing zero, so "/ab"
        // adds 4. A wrong length would bind a different abstract name.
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
        } else {
            length += 1;
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
        // A message that never arrives makes Receive return "<nothing>" after five seconds instead
        // of hanging the test.
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifyListener() { close(fd_); }
    bool bound() const { return bound_; }
    // Each call takes one datagram, so two messages are never joined into one string.
    std::string Receive() {
        char buffer[256];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? "<nothing>" : std::string(buffer, static_cast<size_t>(n));
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceNotify, SendsStatesToPathAndAbstractSockets) {
    TempDir dir;
    // The process ID keeps test runs going on at the same time from binding the same abstract
    // name, which has no folder to separate them.
    std::string abstract = "@qb-notify-test-" + std::to_string(getpid());
    for (const std::string& name : {dir.File("notify.sock"), abstract}) {
        NotifyListener listener(name);
        ASSERT_TRUE(listener.bound()) << name;
        ScopedEnv env("NOTIFY_SOCKET", name);
        EXPECT_TRUE(started_by_service_manager());
        EXPECT_TRUE(service_notify_ready());
        EXPECT_EQ(listener.Receive(), "READY=1");
        EXPECT_TRUE(service_notify_stopping());
        EXPECT_EQ(listener.Receive(), "STOPPING=1");
    }
}

TEST(ServiceNotify, DoesNothingWithoutAUsableSocket) {
    TempDir dir;
    // In order: unset, empty, a relative path, an abstract name with nothing after "@", a path too
    // long for sun_path, and a well-formed path with no socket behind it. Each must give false
    // rather than an error that stops the server.
    struct Case {
        std::optional<std::string> value;
    } cases[] = {{std::nullopt},          {""},
                 {"relative.sock"},       {"@"},
                 {std::string(200, '/')}, {dir.File("nobody-listens.sock")}};
    for (const Case& c : cases) {
        ScopedEnv env("NOTIFY_SOCKET", c.value);
        EXPECT_FALSE(service_notify_ready()) << c.value.value_or("<unset>");
    }
}

TEST(SystemdUnit, WritesSystemAndUserUnits) {
    UnitFileSettings settings{"QuillboxPro Sync Server", "/opt/qb/QbSyncServer", "/root", false};
    EXPECT_EQ(build_unit_file(settings),
              "[Unit]\n"
              "Description=QuillboxPro Sync Server\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/qb/QbSyncServer\"\n"
              "Environment=\"QUILLBOXPRO_HOME=/root\"\n"
              "Restart=on-failure\n"
              "LimitNOFILE=65536\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    // A user unit drops the two network-online lines and is wanted by default.target. Escaping
    // differs by line: "%" is doubled in both, quotes and backslashes get a backslash in
    // Environment, and "$" stays as it is in the program path.
    settings.user_unit = true;
    settings.home_dir = "/home/a \"b\" \\c 100%";
    settings.program_path = "/home/a b/50% $bin/QbSyncServer";
    EXPECT_EQ(build_unit_file(settings),
              "[Unit]\n"
              "Description=QuillboxPro Sync Server\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/home/a b/50%% $bin/QbSyncServer\"\n"
              "Environment=\"QUILLBOXPRO_HOME=/home/a \\\"b\\\" \\\\c 100%%\"\n"
              "Restart=on-failure\n"
              "LimitNOFILE=65536\n"
              "\n[Install]\n"
              "WantedBy=default.target\n");
}

// The empty string is the refusal. Quotes and backslashes are refused in the program path, though
// the home folder may hold them because they are escaped there. A line break is refused in all
// three values, as the text after it would become a directive or section of its own.
TEST(SystemdUnit, RefusesValuesNoUnitCanCarry) {
    struct Case {
        const char* program;
        const char* home;
        const char* description;
    } cases[] = {
        {"relative/QbSyncServer", "/root", "d"}, {"", "/root", "d"},
        {"/opt/q\"b/server", "/root", "d"},      {"/opt/q'b/server", "/root", "d"},
        {"/opt/q\\b/server", "/root", "d"},      {"/opt/q\nExecStartPre=/bin/x", "/root", "d"},
        {"/opt/server", "/root\nUser=x", "d"},   {"/opt/server", "/root", "d\n[Service]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_unit_file({c.description, c.program, c.home, false}), "") << c.program;
    }
}

// systemd's own parser reads the unit as meant: the program path with
// spaces, "%" and "$" resolves to the file.
// scripts/install_deps.sh installs it (Debian's "systemd" package; it needs
// no running service manager), so a missing program is a failure, not a skip.
TEST(SystemdUnit, SystemdAnalyzeAcceptsUnit) {
    ASSERT_FALSE(run_command("command -v systemd-analyze").empty())
        << "systemd-analyze is not installed: run scripts/install_deps.sh";
    TempDir dir;
    std::string program = dir.File("my 100% $prog");
    // The file must exist and be executable, because the verifier also checks the command that
    // ExecStart names.
    write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms(0755));
    for (bool user_unit : {false, true}) {
        std::string unit = dir.File(kServiceUnitName);
        write_file(unit, build_unit_file({kServiceDescription, program, "/h \"x\" 5%", user_unit}));
        // Standard error is part of the output, so a mere warning fails the test too.
        EXPECT_EQ(run_command("systemd-analyze verify --man=no '" + unit + "'"), "");
    }
}

// Verbs run with the unit folder overridden and a stand-in systemctl first on
// PATH that records its arguments.
class ServiceVerbsTest : public ::testing::Test {
  protected:
    // The initialisers rely on the order of the members: the paths under dir_ must exist as
    // strings before the ScopedEnv members use them. Destruction runs backwards, so the
    // environment is restored before the folder is deleted. Only the bin folder is made here; the
    // units folder is left for -install to create.
    ServiceVerbsTest()
        : bin_(dir_.File("bin")),
          units_(dir_.File("units")),
          log_(dir_.File("systemctl.log")),
          path_env_("PATH",
                    bin_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          unit_env_(kUnitDirVariable, units_),
          log_env_("QB_TEST_SYSTEMCTL_LOG", log_),
          notify_env_("NOTIFY_SOCKET", std::nullopt) {
        fs::create_directories(bin_);
        SetSystemctlStatus(0);
    }

    // Rewrites the script so that later calls end with the given status. Each call appends one
    // line, its arguments joined by spaces, whatever the status.
    void SetSystemctlStatus(int status) {
        write_file(bin_ + "/systemctl",
                   "#!/bin/sh\necho \"$*\" >> \"$QB_TEST_SYSTEMCTL_LOG\"\nexit " +
                       std::to_string(status) + "\n");
        fs::permissions(bin_ + "/systemctl", fs::perms(0755));
    }

    // Runs the command line; returns whether the program is to end now.
    bool Handle(std::initializer_list<const char*> args) {
        std::vector<char*> argv{const_cast<char*>("QbSyncServer")};
        for (const char* arg : args) {
            argv.push_back(const_cast<char*>(arg));
        }
        // The closing null follows the main() convention and is left out of the count, hence
        // size() - 1.
        argv.push_back(nullptr);
        return service_.HandleCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    }

    // Reading also deletes the log, so each call returns only what was recorded since the last
    // one. With no log the result is "".
    std::string Calls() {
        std::string calls = read_file(log_);
        fs::remove(log_);
        return calls;
    }

    std::string Unit() const { return units_ + "/" + kServiceUnitName; }
    // "--user " where the verbs act on the user's own manager.
    std::string Scope() const { return geteuid() == 0 ? "" : "--user "; }

    TempDir dir_;
    std::string bin_;
    std::string units_;
    std::string log_;
    ScopedEnv path_env_;
    ScopedEnv unit_env_;
    ScopedEnv log_env_;
    ScopedEnv notify_env_;
    int server_runs_ = 0;
    // Stands in for the server's main run. The result 3 differs from the 0 of the other verbs, so
    // a test can see that the exit code came from here.
    CWinServiceSkeleton service_{[this] {
        ++server_runs_;
        service_notify_ready();
        return 3;
    }};
};

TEST_F(ServiceVerbsTest, InstallWritesUnitAndReloadsOnly) {
    EXPECT_TRUE(Handle({"-install"}));
    EXPECT_EQ(service_.ExitCode(), 0);
    std::string text = read_file(Unit());
    // The line breaks around the text make sure a whole line matches, not part of a longer one.
    EXPECT_NE(text.find("\nExecStart=\"" + get_app_path() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nEnvironment=\"QUILLBOXPRO_HOME=" + get_home_dir() + "\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nType=notify\n"), std::string::npos);
    EXPECT_EQ(fs::status(Unit()).permissions(), fs::perms(0644));
    // An exact match: installing neither enables nor starts the service.
    EXPECT_EQ(Calls(), Scope() + "daemon-reload\n");
    EXPECT_EQ(server_runs_, 0);
}

TEST_F(ServiceVerbsTest, RemoveAndUninstallStopDeleteAndReload) {
    for (const char* verb : {"-remove", "-uninstall"}) {
        ASSERT_TRUE(Handle({"-install"}));
        // Drops the daemon-reload line of the install, so that only the calls of the removal are
        // compared.
        Calls();
        EXPECT_TRUE(Handle({verb}));
        EXPECT_EQ(service_.ExitCode(), 0);
        EXPECT_FALSE(fs::exists(Unit())) << verb;
        // The stop must come before the reload, while the manager still knows the unit.
        EXPECT_EQ(Calls(),
                  Scope() + "stop quillboxpro-sync.service\n" + Scope() + "daemon-reload\n");
    }
}

TEST_F(ServiceVerbsTest, StopHelpAndFailuresEndWithoutRunningTheServer) {
    EXPECT_TRUE(Handle({"-stop"}));
    EXPECT_EQ(Calls(), Scope() + "stop quillboxpro-sync.service\n");
    EXPECT_TRUE(Handle({"-help"}));
    EXPECT_TRUE(Handle({"?"}));
    EXPECT_EQ(Calls(), "");
    // A failing systemctl is logged; the verbs still end with exit code 0.
    SetSystemctlStatus(1);
    EXPECT_TRUE(Handle({"-install"}));
    EXPECT_EQ(service_.ExitCode(), 0);
    EXPECT_TRUE(fs::exists(Unit()));
    EXPECT_EQ(server_runs_, 0);
}

TEST_F(ServiceVerbsTest, InstallWithoutSystemctlStillWritesUnit) {
    // Points PATH at a folder that does not exist, which hides the recording script as well. This
    // inner override ends before the fixture's own, so the values are restored in the right order.
    ScopedEnv bare_path("PATH", dir_.File("empty"));
    EXPECT_TRUE(Handle({"-install"}));
    EXPECT_TRUE(fs::exists(Unit()));
    EXPECT_EQ(Calls(), "");
}

// The fixture unset NOTIFY_SOCKET, so false tells the caller to go on and run the server itself,
// even with arguments that are no service verb.
TEST_F(ServiceVerbsTest, ConsoleStartLeavesTheRunToTheCaller) {
    EXPECT_FALSE(Handle({}));
    EXPECT_FALSE(Handle({"-start"}));
    EXPECT_FALSE(Handle({"--port", "6000"}));
    EXPECT_EQ(server_runs_, 0);
    EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceVerbsTest, ServiceStartRunsServerAndNotifies) {
    std::string socket = dir_.File("notify.sock");
    // The listener must be bound before Handle runs, as the readiness message is sent during that
    // call.
    NotifyListener manager(socket);
    ASSERT_TRUE(manager.bound());
    ScopedEnv notify("NOTIFY_SOCKET", socket);
    for (auto args : {std::initializer_list<const char*>{}, {"-start"}, {"--port", "6000"}}) {
        EXPECT_TRUE(Handle(args));
        EXPECT_EQ(service_.ExitCode(), 3);
        EXPECT_EQ(manager.Receive(), "READY=1");
    }
    // One run for each of the three command lines.
    EXPECT_EQ(server_runs_, 3);
}

}  // namespace
