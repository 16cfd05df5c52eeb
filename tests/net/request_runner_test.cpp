// What a request's runner answers when its reply cannot wait for its reader:
// a large reply goes to a scratch file, and a file that fails is answered
// as a request body's is. The failures are real: a small tmpfs that fills
// (ENOSPC), the process's file size limit (EFBIG).

#include "net/request_runner.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <string>

#include "net/http_message.h"
#include "net/user_sessions.h"

#include "tests/support/test_support.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// More than a quarter of the reply budget below: it goes to a scratch file.
constexpr int64_t kReplyBytes = 6 * kMiB;

void large_reply(xSSLSocket&, xHttpRequest&, xHttpResponse& response) {
    response.header.SetStatusCode(200);
    response.SetBody(std::string(static_cast<size_t>(kReplyBytes), 'r'));
}

// A tmpfs of 1 MiB mounted on a folder of its own while the object lives;
// Mounted() is false where the test may not mount.
class SmallDisk {
  public:
    SmallDisk() {
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return mounted_; }
    const std::string& path() const { return dir_.path(); }

  private:
    qbtest::TempDir dir_;
    bool mounted_ = false;
};

// Runs body with the process's files limited to 64 KiB (SIGXFSZ ignored, so
// a write past it fails with EFBIG), then puts the limit back.
template <typename Body>
void with_small_file_limit(Body body) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    body();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
}

// A reply whose scratch file fails for want of room (the disk full, or no
// room in the budgets) is answered 503, one that fails otherwise 500, on a
// worker and on its loop alike; the log names the error, and the room the
// reply held is given back.
TEST(RequestRunner, AReplyWhoseScratchFileFailsIsAnsweredByItsCause) {
    enum class Fault { kFullDisk, kFileTooLarge, kBudgetsFull };
    struct Case {
        const char* name;
        Fault fault;
        bool on_loop;
        int status;
        const char* logged;
    };
    const std::string too_large = "Failed to write a reply of " + std::to_string(kReplyBytes) +
                                  " bytes to a file (errno " + std::to_string(EFBIG) +
                                  "), answering 500";
    const std::string full = "Failed to write a reply of " + std::to_string(kReplyBytes) +
                             " bytes to a file (errno " + std::to_string(ENOSPC) +
                             "), answering 503";
    const Case cases[] = {
        {"a full disk", Fault::kFullDisk, false, 503, full.c_str()},
        {"a full disk, on its loop", Fault::kFullDisk, true, 503, full.c_str()},
        {"a file too large", Fault::kFileTooLarge, false, 500, too_large.c_str()},
        {"a file too large, on its loop", Fault::kFileTooLarge, true, 500, too_large.c_str()},
        {"no room in the budgets", Fault::kBudgetsFull, false, 503,
         "found no room in memory or the temporary folder"},
    };
    bool mounted_all = true;
    for (const Case& c : cases) {
        SmallDisk small_disk;
        qbtest::TempDir plain;
        if (c.fault == Fault::kFullDisk && !small_disk.Mounted()) {
            mounted_all = false;
            continue;
        }
        BodyBudget memory(16 * kMiB);
        BodyBudget disk(64 * kMiB);
        BodyBudget building(64 * kMiB);
        BodyReservation other("other");
        if (c.fault == Fault::kBudgetsFull) {
            ASSERT_TRUE(other.Admit(disk, 60 * kMiB)) << c.name;
        }
        UserSessions sessions;
        RequestRunner runner(
            sessions, [](uint64_t, const ParkTicket&) {}, [](xHttpRequest&, size_t) {});
        runner.SetReplyRoom(
            ReplyRoom{&memory, &disk,
                      c.fault == Fault::kFullDisk ? small_disk.path() : plain.path(), &building});
        ServerRequest r(0, 1, 7, 1);
        r.handler = large_reply;
        r.flags = kRouteQuick;
        r.queue_key = "p";
        r.request.SetOnLoop(c.on_loop);
        ServerReply reply;
        qbtest::LogCapture log;
        RequestRunner::Outcome outcome = RequestRunner::Outcome::kFailed;
        if (c.fault == Fault::kFileTooLarge) {
            with_small_file_limit([&] { outcome = runner.Run(r, reply); });
        } else {
            outcome = runner.Run(r, reply);
        }
        ASSERT_EQ(outcome, RequestRunner::Outcome::kAnswered) << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_NE(reply.head.find(" " + std::to_string(c.status) + " "), std::string::npos)
            << c.name << ": " << reply.head;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << ": " << log.Text();
        EXPECT_EQ(reply.source, nullptr) << c.name;
        EXPECT_TRUE(reply.body.empty()) << c.name;
        EXPECT_EQ(reply.room.Held(), 0) << c.name;
        EXPECT_EQ(memory.Used() + building.Used(), 0) << c.name;
        EXPECT_EQ(disk.Used(), other.Held()) << c.name;
    }
    if (!mounted_all) {
        GTEST_SKIP() << "cannot mount a tmpfs here: the full disk's cases did not run";
    }
}

}  // namespace
