// A document's lock through the whole server, with Python's ssl as the
// peers: P, A and B (tests/net/hand_offs.h) ask for one document, whose
// lock a request holds until the test lets it go, and every other request
// parks for it meanwhile. A and B come back each time while the other holds
// it, and gain nothing by it: P, which keeps waiting, is handed the lock a
// third of the time (once in a thousand when a principal that came back
// started ahead). The lock's turns are charged the time each held it, by a
// clock that moves on by one step each time a holder lets go: the holds are
// alike, so the three alternate, whatever the machine's load.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_message.h"
#include "net/request_park.h"
#include "net/sync_server.h"
#include "server/open_document_table.h"
#include "tests/net/hand_offs.h"

namespace {

struct LockTurns {
    OpenDocumentTable table;
    qbtest::HandOffs hand_offs;
    std::mutex mutex;                    // guards parked
    int parked = 0;                      // requests parked for the document now
    std::atomic<int64_t> turn_clock{0};  // microseconds, a step a hold
};
LockTurns* lock_turns = nullptr;

int parked_now() {
    std::lock_guard<std::mutex> lock(lock_turns->mutex);
    return lock_turns->parked;
}

// Takes document 1's lock and holds it until the test lets it go; parks
// while another request holds it.
void hold_document(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestPark& park = *request.GetPark();
    const bool resumed = park.Parks() > 0;
    DocumentLease lease(lock_turns->table, 1, &park);
    {
        std::lock_guard<std::mutex> lock(lock_turns->mutex);
        lock_turns->parked += (lease.parked() ? 1 : 0) - (resumed ? 1 : 0);
    }
    if (lease.parked()) {
        return;
    }
    lock_turns->hand_offs.Hold(park.Principal());
    lock_turns->turn_clock += 1000;
    reply.SetBody("held");
}

TEST(DocumentTurns, APrincipalThatComesAndGoesGainsNothingOnOneThatKeepsWaiting) {
    constexpr int kHandOffs = 60;
    LockTurns turns;
    lock_turns = &turns;
    turns.table.SetTurnClock([&turns] { return turns.turn_clock.load(); });
    xServerUrlDispatcher dispatcher;
    dispatcher.AddRoute(hold_document, "/turn", kHttpGet, kRouteOpen);
    {
        qbtest::RunningServer<SyncServer> server(&dispatcher, ServerTimeouts{}, TLS1_VERSION, 1);
        const std::vector<std::string> holders =
            turns.hand_offs.Run(server.port(), kHandOffs, parked_now);
        ASSERT_EQ(holders.size(), static_cast<size_t>(kHandOffs));
        std::map<std::string, int> counts;
        for (const std::string& holder : holders) {
            ++counts[holder];
        }
        // Each a third, give or take the first round (who came first).
        for (const char* address :
             {qbtest::HandOffs::kP, qbtest::HandOffs::kA, qbtest::HandOffs::kB}) {
            EXPECT_NEAR(counts[std::string("peer ") + address], kHandOffs / 3, 1) << address;
        }
        // In turn: never twice in a row while the others wait, after the
        // first round (the first holder took the lock free, out of turn).
        for (size_t i = qbtest::HandOffs::kRequests; i < holders.size(); ++i) {
            EXPECT_NE(holders[i], holders[i - 1]) << "hand-off " << i;
        }
    }
    lock_turns = nullptr;
}

}  // namespace
