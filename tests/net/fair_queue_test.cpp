#include "net/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using IntQueue = FairQueue<int>;

// Pushes item with its own value as its id.
IntQueue::Placed push(IntQueue& queue, const std::string& key, bool preferred, size_t group,
                      int item, int64_t now, bool first = false) {
    return queue.Push(key, preferred, group, static_cast<uint64_t>(item), item, now, first);
}

// One step of a case, and the counts of waiting and held items after it.
struct QueueStep {
    enum Op {
        kWaits,       // push item of key at now: it waits
        kHeld,        // push item of key at now: it is held
        kWaitsFirst,  // the same, pushed first (a resumed request)
        kHeldFirst,
        kRefused,  // push after a stop: refused
        kTake,     // take: item of key, waiting since now
        kDone,     // an item of key is done at now
        kExpire,   // expire at now what waited over 1000 ms: the items out
        kStop,     // stop: the items out
        kRemove,   // remove item: out when it waited or was held, else none
    } op;
    const char* key;
    int item;
    int64_t now;
    std::vector<int> out;
    size_t waiting;
    size_t held;
};

struct QueueCase {
    const char* name;
    size_t cap;
    std::vector<QueueStep> steps;
};

using QS = QueueStep;

// The cases of the test below, each a schedule of steps.
const QueueCase kQueueCases[] = {
    {"round robin over the keys with waiting items",
     3,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kWaits, "a", 2, 0, {}, 2, 0},
         {QS::kWaits, "a", 3, 0, {}, 3, 0},
         {QS::kWaits, "b", 11, 1, {}, 4, 0},
         {QS::kWaits, "b", 12, 1, {}, 5, 0},
         {QS::kWaits, "c", 21, 2, {}, 6, 0},
         {QS::kTake, "a", 1, 0, {}, 5, 0},
         {QS::kTake, "b", 11, 1, {}, 4, 0},
         {QS::kTake, "c", 21, 2, {}, 3, 0},
         {QS::kTake, "a", 2, 0, {}, 2, 0},
         {QS::kTake, "b", 12, 1, {}, 1, 0},
         {QS::kTake, "a", 3, 0, {}, 0, 0},
     }},
    {"a key that comes goes next, then takes its turns by the turns it had",
     3,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kWaits, "a", 2, 0, {}, 2, 0},
         {QS::kWaits, "a", 3, 0, {}, 3, 0},
         {QS::kTake, "a", 1, 0, {}, 2, 0},
         {QS::kWaits, "b", 11, 5, {}, 3, 0},
         {QS::kWaits, "c", 21, 6, {}, 4, 0},
         // b and c come: they go first, in the order they came.
         {QS::kTake, "b", 11, 5, {}, 3, 0},
         {QS::kTake, "c", 21, 6, {}, 2, 0},
         {QS::kTake, "a", 2, 0, {}, 1, 0},
         // b comes again: it had one turn, a two, so b goes first, and
         // no further ahead than that.
         {QS::kWaits, "b", 12, 7, {}, 2, 0},
         {QS::kWaits, "b", 13, 7, {}, 3, 0},
         {QS::kTake, "b", 12, 7, {}, 2, 0},
         {QS::kTake, "a", 3, 0, {}, 1, 0},
         {QS::kTake, "b", 13, 7, {}, 0, 0},
     }},
    {"two keys that come and go in turn leave a third that keeps waiting its share",
     2,
     {
         // p keeps two items waiting; a and b one each, and each sends
         // its next as soon as its last is done, while the other's runs.
         {QS::kWaits, "p", 1, 0, {}, 1, 0},
         {QS::kWaits, "p", 2, 0, {}, 2, 0},
         {QS::kWaits, "a", 11, 0, {}, 3, 0},
         {QS::kWaits, "b", 21, 0, {}, 4, 0},
         {QS::kTake, "p", 1, 0, {}, 3, 0},
         {QS::kDone, "p", 0, 1, {}, 3, 0},
         {QS::kWaits, "p", 3, 1, {}, 4, 0},
         {QS::kTake, "a", 11, 0, {}, 3, 0},
         {QS::kDone, "a", 0, 2, {}, 3, 0},
         {QS::kTake, "b", 21, 0, {}, 2, 0},
         {QS::kWaits, "a", 12, 3, {}, 3, 0},
         {QS::kDone, "b", 0, 3, {}, 3, 0},
         // Each had a turn, as p did: p's comes before theirs.
         {QS::kTake, "p", 2, 0, {}, 2, 0},
         {QS::kWaits, "b", 22, 4, {}, 3, 0},
         {QS::kDone, "p", 0, 4, {}, 3, 0},
         {QS::kWaits, "p", 4, 4, {}, 4, 0},
         {QS::kTake, "a", 12, 3, {}, 3, 0},
         {QS::kDone, "a", 0, 5, {}, 3, 0},
         {QS::kTake, "b", 22, 4, {}, 2, 0},
         {QS::kWaits, "a", 13, 6, {}, 3, 0},
         {QS::kDone, "b", 0, 6, {}, 3, 0},
         {QS::kTake, "p", 3, 1, {}, 2, 0},
         {QS::kTake, "a", 13, 6, {}, 1, 0},
         {QS::kTake, "p", 4, 4, {}, 0, 0},
     }},
    {"past the cap items are held, and each Done lets one in",
     2,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kWaits, "a", 2, 0, {}, 2, 0},
         {QS::kHeld, "a", 3, 0, {}, 2, 1},
         {QS::kHeld, "a", 4, 0, {}, 2, 2},
         {QS::kWaits, "b", 11, 0, {}, 3, 2},  // another key has its own cap
         {QS::kTake, "a", 1, 0, {}, 2, 2},
         {QS::kTake, "b", 11, 0, {}, 1, 2},
         {QS::kTake, "a", 2, 0, {}, 0, 2},
         {QS::kHeld, "a", 5, 0, {}, 0, 3},  // taken ones count until Done
         {QS::kDone, "a", 0, 700, {}, 1, 2},
         {QS::kDone, "b", 0, 710, {}, 1, 2},
         {QS::kTake, "a", 3, 700, {}, 0, 2},  // its wait began when let in
         {QS::kDone, "a", 0, 800, {}, 1, 1},
         {QS::kDone, "a", 0, 900, {}, 2, 0},
         {QS::kHeld, "a", 6, 950, {}, 2, 1},
         {QS::kHeld, "a", 7, 960, {}, 2, 2},
         {QS::kTake, "a", 4, 800, {}, 1, 2},
         {QS::kTake, "a", 5, 900, {}, 0, 2},
         {QS::kDone, "a", 0, 1000, {}, 1, 1},
         {QS::kTake, "a", 6, 1000, {}, 0, 1},
     }},
    {"an item pushed first goes before its key's newer ones",
     2,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kWaitsFirst, "a", 2, 10, {}, 2, 0},
         {QS::kHeld, "a", 3, 20, {}, 2, 1},
         {QS::kHeldFirst, "a", 4, 30, {}, 2, 2},
         {QS::kWaits, "b", 11, 40, {}, 3, 2},
         // The key's turn is its own: b still comes after a's first.
         {QS::kTake, "a", 2, 10, {}, 2, 2},
         {QS::kTake, "b", 11, 40, {}, 1, 2},
         {QS::kTake, "a", 1, 0, {}, 0, 2},
         {QS::kDone, "a", 0, 50, {}, 1, 1},
         {QS::kTake, "a", 4, 30, {}, 0, 1},  // timed from its push
         {QS::kDone, "a", 0, 60, {}, 1, 0},
         {QS::kTake, "a", 3, 60, {}, 0, 0},
     }},
    {"an item pushed first goes before the other keys' turns while its key is due",
     3,
     {
         {QS::kWaits, "b", 11, 0, {}, 1, 0},
         {QS::kWaits, "c", 21, 0, {}, 2, 0},
         {QS::kWaitsFirst, "a", 1, 5, {}, 3, 0},
         {QS::kTake, "a", 1, 5, {}, 2, 0},
         // A turn ahead, it is still due: as far ahead as a key that comes.
         {QS::kWaitsFirst, "a", 2, 6, {}, 3, 0},
         {QS::kTake, "a", 2, 6, {}, 2, 0},
         // Two turns ahead, it waits for the others' turns.
         {QS::kWaitsFirst, "a", 3, 7, {}, 3, 0},
         {QS::kTake, "b", 11, 0, {}, 2, 0},
         {QS::kTake, "c", 21, 0, {}, 1, 0},
         {QS::kTake, "a", 3, 7, {}, 0, 0},
     }},
    {"only waiting items expire, and held ones take their place",
     1,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kHeld, "a", 2, 0, {}, 1, 1},
         {QS::kWaits, "b", 11, 500, {}, 2, 1},
         {QS::kExpire, "", 0, 1000, {}, 2, 1},  // 1000 ms is not over 1000
         {QS::kExpire, "", 0, 1001, {1}, 2, 0},
         {QS::kExpire, "", 0, 2001, {11}, 1, 0},  // 2 waits since 1001
         {QS::kExpire, "", 0, 2002, {2}, 0, 0},
         {QS::kWaits, "c", 21, 3000, {}, 1, 0},
         {QS::kHeld, "c", 22, 3000, {}, 1, 1},
         {QS::kTake, "c", 21, 3000, {}, 0, 1},
         // Held behind one in work, however long: not timed.
         {QS::kExpire, "", 0, 1000000, {}, 0, 1},
         {QS::kDone, "c", 0, 1000001, {}, 1, 0},
         {QS::kTake, "c", 22, 1000001, {}, 0, 0},
     }},
    {"a held item pushed first is timed: what it holds may be waited for",
     1,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kTake, "a", 1, 0, {}, 0, 0},
         {QS::kHeld, "a", 2, 50, {}, 0, 1},
         {QS::kHeldFirst, "a", 3, 100, {}, 0, 2},
         {QS::kExpire, "", 0, 1100, {}, 0, 2},
         {QS::kExpire, "", 0, 1101, {3}, 0, 1},
         {QS::kExpire, "", 0, 1000000, {}, 0, 1},  // the other held one is not timed
         {QS::kHeldFirst, "a", 4, 2000000, {}, 0, 2},
         {QS::kDone, "a", 0, 2000500, {}, 1, 1},    // it waits, timed from its push
         {QS::kExpire, "", 0, 2001001, {4}, 1, 0},  // 2 took its place
         {QS::kTake, "a", 2, 2001001, {}, 0, 0},
     }},
    {"items pushed first keep the order they came in, waiting and held, and expire so",
     3,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kWaitsFirst, "a", 2, 10, {}, 2, 0},
         {QS::kWaitsFirst, "a", 3, 20, {}, 3, 0},
         {QS::kTake, "a", 2, 10, {}, 2, 0},
         {QS::kTake, "a", 3, 20, {}, 1, 0},
         {QS::kHeldFirst, "a", 4, 100, {}, 1, 1},
         {QS::kHeldFirst, "a", 5, 200, {}, 1, 2},
         {QS::kHeld, "a", 6, 300, {}, 1, 3},
         // The older of the two expires first, though pushed before;
         // the other one takes the place it leaves, with its own time.
         {QS::kExpire, "", 0, 1101, {1, 4}, 1, 1},
         {QS::kTake, "a", 5, 200, {}, 0, 1},
         {QS::kExpire, "", 0, 1201, {}, 0, 1},
         {QS::kDone, "a", 0, 1250, {}, 1, 0},
         {QS::kTake, "a", 6, 1250, {}, 0, 0},
     }},
    {"removed: a waiting or held item, and its key's turn goes on",
     1,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kHeld, "a", 2, 0, {}, 1, 1},
         {QS::kHeld, "a", 3, 0, {}, 1, 2},
         {QS::kHeldFirst, "a", 4, 0, {}, 1, 3},  // a resumed one goes first
         {QS::kWaits, "b", 11, 0, {}, 2, 3},
         {QS::kHeld, "b", 12, 0, {}, 2, 4},
         {QS::kRemove, "", 3, 0, {3}, 2, 3},
         {QS::kRemove, "", 3, 0, {}, 2, 3},  // not in the queue any more
         {QS::kTake, "a", 1, 0, {}, 1, 3},
         {QS::kRemove, "", 1, 0, {}, 1, 3},  // taken
         {QS::kDone, "a", 0, 10, {}, 2, 2},  // 4 waits now
         {QS::kRemove, "", 12, 0, {12}, 2, 1},
         // A waiting one goes, and the key's next held one waits in its
         // place from then.
         {QS::kRemove, "", 4, 20, {4}, 2, 0},
         {QS::kTake, "b", 11, 0, {}, 1, 0},
         {QS::kDone, "b", 0, 20, {}, 1, 0},  // b holds nothing now
         {QS::kTake, "a", 2, 20, {}, 0, 0},
         {QS::kDone, "a", 0, 30, {}, 0, 0},
     }},
    {"logged-in keys take three turns to the anonymous ones' one",
     2,
     {
         {QS::kWaits, "peer x", 1, 0, {}, 1, 0},
         {QS::kWaits, "peer x", 2, 0, {}, 2, 0},
         {QS::kWaits, "peer y", 3, 0, {}, 3, 0},
         {QS::kWaits, "peer y", 4, 0, {}, 4, 0},
         {QS::kWaits, "user 1", 11, 1, {}, 5, 0},
         {QS::kWaits, "user 1", 12, 1, {}, 6, 0},
         {QS::kWaits, "user 2", 21, 2, {}, 7, 0},
         {QS::kWaits, "user 2", 22, 2, {}, 8, 0},
         {QS::kWaits, "user 3", 31, 3, {}, 9, 0},
         {QS::kWaits, "user 3", 32, 3, {}, 10, 0},
         // The classes come back together: the logged-in one first, though
         // the anonymous items came first.
         {QS::kTake, "user 1", 11, 1, {}, 9, 0},
         {QS::kTake, "peer x", 1, 0, {}, 8, 0},
         // Then three logged-in turns to one anonymous one.
         {QS::kTake, "user 2", 21, 2, {}, 7, 0},
         {QS::kTake, "user 3", 31, 3, {}, 6, 0},
         {QS::kTake, "user 1", 12, 1, {}, 5, 0},
         {QS::kTake, "peer y", 3, 0, {}, 4, 0},
         {QS::kTake, "user 2", 22, 2, {}, 3, 0},
         {QS::kTake, "user 3", 32, 3, {}, 2, 0},
         // No logged-in item waits: the anonymous ones go on.
         {QS::kTake, "peer x", 2, 0, {}, 1, 0},
         {QS::kTake, "peer y", 4, 0, {}, 0, 0},
     }},
    {"a stop gives back every item and refuses more",
     1,
     {
         {QS::kWaits, "a", 1, 0, {}, 1, 0},
         {QS::kHeld, "a", 2, 0, {}, 1, 1},
         {QS::kWaits, "b", 11, 0, {}, 2, 1},
         {QS::kHeld, "b", 12, 0, {}, 2, 2},
         {QS::kTake, "a", 1, 0, {}, 1, 2},
         {QS::kStop, "", 0, 0, {2, 11, 12}, 0, 0},
         {QS::kRefused, "c", 21, 0, {}, 0, 0},
         {QS::kDone, "a", 0, 10, {}, 0, 0},  // the one taken ends after
         {QS::kExpire, "", 0, 1000000, {}, 0, 0},
     }},
};

TEST(FairQueue, TakesUsersInTurnHoldsWhatPassesTheCapAndGivesHeldItemsBack) {
    for (const QueueCase& c : kQueueCases) {
        SCOPED_TRACE(c.name);
        IntQueue queue(c.cap, 1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const QueueStep& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            std::vector<int> out;
            switch (step.op) {
                case QS::kWaits:
                case QS::kHeld:
                case QS::kWaitsFirst:
                case QS::kHeldFirst:
                case QS::kRefused: {
                    const bool first = step.op == QS::kWaitsFirst || step.op == QS::kHeldFirst;
                    const IntQueue::Placed expected =
                        step.op == QS::kRefused ? IntQueue::Placed::kRefused
                        : step.op == QS::kWaits || step.op == QS::kWaitsFirst
                            ? IntQueue::Placed::kWaiting
                            : IntQueue::Placed::kHeld;
                    const bool preferred = std::string(step.key).rfind("user ", 0) == 0;
                    EXPECT_EQ(push(queue, step.key, preferred, 0, step.item, step.now, first),
                              expected);
                    break;
                }
                case QS::kTake: {
                    // Take waits for an item: the table takes only when one waits.
                    ASSERT_GT(queue.WaitingCount(), 0u);
                    IntQueue::Taken taken;
                    ASSERT_TRUE(queue.Take(taken));
                    EXPECT_EQ(taken.key, step.key);
                    EXPECT_EQ(taken.item, step.item);
                    EXPECT_EQ(taken.since_ms, step.now);
                    break;
                }
                case QS::kDone:
                    queue.Done(step.key, step.now);
                    break;
                case QS::kExpire:
                    out = queue.Expire(step.now, 1000);
                    break;
                case QS::kStop:
                    out = queue.Stop();
                    break;
                case QS::kRemove: {
                    int removed = 0;
                    if (queue.Remove(static_cast<uint64_t>(step.item), step.now, removed)) {
                        out.push_back(removed);
                    }
                    break;
                }
            }
            std::sort(out.begin(), out.end());
            EXPECT_EQ(out, step.out);
            EXPECT_EQ(queue.WaitingCount(), step.waiting);
            EXPECT_EQ(queue.HeldCount(), step.held);
        }
    }
}

// A group's items, waiting or held, leave it when it closes; its pushes are
// refused from then on, the other groups' go on, and held items of its keys
// take the freed turns.
TEST(FairQueue, ClosingAGroupGivesBackItsItemsAndRefusesItsPushes) {
    IntQueue queue(1, 2);
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    EXPECT_EQ(push(queue, "a", false, 1, 2, 0), IntQueue::Placed::kHeld);
    EXPECT_EQ(push(queue, "a", false, 0, 3, 0), IntQueue::Placed::kHeld);
    EXPECT_EQ(push(queue, "b", true, 1, 11, 0), IntQueue::Placed::kWaiting);
    EXPECT_EQ(queue.GroupCount(0), 2u);
    EXPECT_EQ(queue.GroupCount(1), 2u);
    std::vector<int> out = queue.CloseGroup(0, 50);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<int>{1, 3}));
    EXPECT_EQ(queue.GroupCount(0), 0u);
    EXPECT_EQ(push(queue, "c", false, 0, 21, 60), IntQueue::Placed::kRefused);
    // a's held item of group 1 waits in the place of the one that left
    // (its wait starts then), behind the logged-in item that kept waiting:
    // its class comes back level with b's, which goes first.
    EXPECT_EQ(queue.WaitingCount(), 2u);
    EXPECT_EQ(queue.HeldCount(), 0u);
    IntQueue::Taken taken;
    ASSERT_TRUE(queue.Take(taken));
    EXPECT_EQ(taken.item, 11);
    ASSERT_TRUE(queue.Take(taken));
    EXPECT_EQ(taken.item, 2);
    EXPECT_EQ(taken.since_ms, 50);
}

// Workers block in Take: a push wakes one, and a stop wakes them all with
// nothing.
TEST(FairQueue, TakeWaitsForAnItemOrTheStop) {
    IntQueue queue(1, 1);
    std::atomic<int> got{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&] {
            IntQueue::Taken taken;
            while (queue.Take(taken)) {
                got += taken.item;
            }
            ++ended;
        });
    }
    auto wait_for = [](const std::atomic<int>& value, int expected) {
        for (int i = 0; i < 6000 && value.load() != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return value.load() == expected;
    };
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    EXPECT_TRUE(wait_for(got, 1));
    // a's one place is taken until Done: 10 is held. b has a place of its own.
    EXPECT_EQ(push(queue, "a", false, 0, 10, 0), IntQueue::Placed::kHeld);
    EXPECT_EQ(push(queue, "b", false, 0, 100, 0), IntQueue::Placed::kWaiting);
    EXPECT_TRUE(wait_for(got, 101));
    EXPECT_EQ(queue.HeldCount(), 1u);
    // Done wakes nobody (the worker that calls it takes again next); here
    // the three sleep, and a push of another key wakes one, which takes
    // both.
    queue.Done("a", 5);
    EXPECT_EQ(queue.HeldCount(), 0u);
    EXPECT_EQ(push(queue, "c", false, 0, 1000, 7), IntQueue::Placed::kWaiting);
    EXPECT_TRUE(wait_for(got, 1111));
    EXPECT_EQ(ended.load(), 0);
    EXPECT_TRUE(queue.Stop().empty());
    EXPECT_TRUE(wait_for(ended, 3));
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// Workers over a queue whose handlers the test drives: an item below 10 is
// a long handler, which reaches a checkpoint each time the test lets it
// and yields there when another waits for a token; others end at once.
// What happened, in order, and how many handlers ran at once at most.
class DrivenWorkers {
  public:
    DrivenWorkers(IntQueue& queue, int workers) : queue_(queue) {
        for (int i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    }
    ~DrivenWorkers() {
        queue_.Stop();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            steps_ = 1000;
            changed_.notify_all();
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    // Lets the long handlers reach one more checkpoint each.
    void Step() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++steps_;
        changed_.notify_all();
    }
    // Waits (bounded) until count events happened; the events.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
        return events_;
    }
    int MostAtOnce() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

  private:
    void Note(const std::string& event, int running) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        running_ += running;
        most_ = std::max(most_, running_);
        changed_.notify_all();
    }
    void Work() {
        IntQueue::Taken taken;
        while (queue_.Take(taken)) {
            const std::string name = std::to_string(taken.item);
            Note("start " + name, 1);
            for (int step = 0; taken.item < 10 && step < 2; ++step) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    const int reached = ++reached_;
                    changed_.wait(lock, [&] { return steps_ >= reached; });
                }
                if (queue_.Contended()) {
                    Note("yield " + name, -1);
                    queue_.Yield(taken.key);
                    Note("resume " + name, 1);
                }
            }
            Note("end " + name, -1);
            queue_.Done(taken.key, 0);
        }
    }

    IntQueue& queue_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<std::string> events_;
    int steps_ = 0;    // checkpoints the test let the long handlers reach
    int reached_ = 0;  // checkpoints reached
    int running_ = 0;
    int most_ = 0;
    std::vector<std::thread> threads_;
};

// One token: handlers run one at a time. A long handler that reaches a
// checkpoint while others wait gives its token to the next in turn (the
// keys that came run first) and goes on at its own next turn; with nobody
// waiting it goes on without yielding.
TEST(FairQueue, ALongHandlerYieldsItsTokenToTheNextTurnAtACheckpoint) {
    IntQueue queue(4, 1, 1);
    DrivenWorkers workers(queue, 3);
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_EQ(workers.WaitFor(1), std::vector<std::string>{"start 1"});
    EXPECT_EQ(push(queue, "b", false, 0, 11, 0), IntQueue::Placed::kWaiting);
    EXPECT_EQ(push(queue, "c", false, 0, 21, 0), IntQueue::Placed::kWaiting);
    EXPECT_TRUE(queue.Contended());
    EXPECT_EQ(queue.Running(), 1u);
    // The other two workers wait for a token (one that has not come to
    // Take yet cannot take an item, and the token would go back at once).
    for (int i = 0; i < 6000 && queue.Idle() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(queue.Idle(), 2u);
    workers.Step();
    EXPECT_EQ(workers.WaitFor(7),
              (std::vector<std::string>{"start 1", "yield 1", "start 11", "end 11", "start 21",
                                        "end 21", "resume 1"}));
    EXPECT_FALSE(queue.Contended());
    workers.Step();
    EXPECT_EQ(workers.WaitFor(8).back(), "end 1");
    EXPECT_EQ(workers.MostAtOnce(), 1);
    // Its handler ended; its worker gives the token back just after.
    for (int i = 0; i < 6000 && queue.Running() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(queue.Running(), 0u);
    EXPECT_EQ(queue.Resuming(), 0u);
}

// A handler's push (a grant it hands on) wakes a sleeping worker when a
// token is free: the grant runs beside the handler, not after it.
TEST(FairQueue, AHandlersPushWakesAWorkerWhenATokenIsFree) {
    IntQueue queue(4, 1, 2);
    IntQueue::Taken mine;
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(mine));
    std::atomic<int> slept_took{0};
    std::thread sleeper([&] {
        IntQueue::Taken taken;
        while (queue.Take(taken)) {
            slept_took = taken.item;
            queue.Done(taken.key, 0);
        }
    });
    ASSERT_TRUE(qbtest::wait_for([&] { return queue.Idle() == 1; }));
    EXPECT_EQ(push(queue, "b", false, 0, 11, 0, true), IntQueue::Placed::kWaiting);
    // Taken while the pushing handler still holds its token.
    EXPECT_TRUE(qbtest::wait_for([&] { return slept_took == 11; }));
    EXPECT_EQ(queue.Running(), 1u);
    queue.Done(mine.key, 0);
    queue.Stop();
    sleeper.join();
}

// Closing a group hands a token on: a handler waiting to take one again,
// behind an item of the closed group whose worker never comes, gets it
// (it waited until the next event of the queue).
TEST(FairQueue, ClosingAGroupHandsAFreeTokenToAWaitingHandler) {
    IntQueue queue(4, 2, 2);
    IntQueue::Taken a;
    IntQueue::Taken c;
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(a));
    EXPECT_EQ(push(queue, "c", false, 0, 21, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(c));
    EXPECT_EQ(push(queue, "b", false, 1, 11, 0), IntQueue::Placed::kWaiting);
    queue.Done(c.key, 0);  // its worker is on its way back to Take: b's
    queue.Release(a.key);  // a's handler waits for something
    std::atomic<bool> retook{false};
    std::thread resumer([&] {
        queue.Retake(a.key);
        retook = true;
    });
    // b's turn is next, and a worker comes for it: a's handler waits.
    ASSERT_TRUE(qbtest::wait_for([&] { return queue.Resuming() == 1; }));
    ASSERT_EQ(queue.Running(), 0u);
    EXPECT_EQ(queue.CloseGroup(1, 0), std::vector<int>{11});
    const bool handed = qbtest::wait_for([&] { return retook.load(); });
    EXPECT_TRUE(handed) << "a token is free, and nothing else waits for it";
    EXPECT_EQ(queue.Running(), handed ? 1u : 0u);
    if (!handed) {
        queue.Stop();  // it goes on without a token
    }
    resumer.join();
    queue.Done(a.key, 0);
}

// A long handler's charge reaches its key however far the other key's short
// turns moved the time meanwhile: two tokens, a's handler holds one for 25
// slices while b's 60 short handlers run on the other. a's next request
// then waits behind b's (its charge was dropped once a was forgotten).
TEST(FairQueue, ALongTurnIsChargedWhatItUsedAfterManyShortOnes) {
    constexpr int64_t kSlice = 2000;
    IntQueue queue(8, 1, 2, kSlice);
    IntQueue::Taken a;
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(a));
    for (int i = 0; i < 60; ++i) {
        IntQueue::Taken b;
        EXPECT_EQ(push(queue, "b", false, 0, 100 + i, 0), IntQueue::Placed::kWaiting);
        ASSERT_TRUE(queue.Take(b));
        queue.Done(b.key, 0, true, kSlice / 20);
    }
    queue.Done(a.key, 0, true, 25 * kSlice);
    EXPECT_EQ(push(queue, "a", false, 0, 2, 0), IntQueue::Placed::kWaiting);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(push(queue, "b", false, 0, 200 + i, 0), IntQueue::Placed::kWaiting);
    }
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
        IntQueue::Taken next;
        ASSERT_TRUE(queue.Take(next));
        order.push_back(next.item);
        queue.Done(next.key, 0, true, kSlice / 20);
    }
    EXPECT_EQ(order, (std::vector<int>{200, 201, 202, 203, 204, 2}));
}

// The backstop: a handler that holds its token too long has it handed off
// while others wait, and goes on without it; at most as many go on so as
// there are tokens. Its use, told later, ends its turn; it then takes a
// token again in its turn.
TEST(FairQueue, AHandedOffTokenGoesToTheNextAndItsHolderRetakesInTurn) {
    IntQueue queue(4, 1, 1);
    IntQueue::Taken a;
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(a));
    EXPECT_FALSE(queue.HandOff(a.key)) << "nobody waits for a token";
    EXPECT_EQ(push(queue, "b", false, 0, 11, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.HandOff(a.key));
    EXPECT_EQ(queue.Overrunning(), 1u);
    IntQueue::Taken b;
    ASSERT_TRUE(queue.Take(b));
    EXPECT_EQ(b.item, 11);
    EXPECT_EQ(push(queue, "c", false, 0, 21, 0), IntQueue::Placed::kWaiting);
    EXPECT_FALSE(queue.HandOff(b.key)) << "as many go on without a token as there are";
    // a reaches a safe point: it tells what it used and waits for its turn.
    queue.Overran(a.key, 3);
    EXPECT_EQ(queue.Overrunning(), 0u);
    std::atomic<bool> retook{false};
    std::thread resumer([&] {
        queue.Retake(a.key);
        retook = true;
    });
    ASSERT_TRUE(qbtest::wait_for([&] { return queue.Resuming() == 1; }));
    EXPECT_FALSE(retook.load());
    queue.Done(b.key, 0);
    IntQueue::Taken c;
    ASSERT_TRUE(queue.Take(c)) << "c's turn comes before a's, which used its turn";
    EXPECT_EQ(c.item, 21);
    EXPECT_FALSE(retook.load());
    queue.Done(c.key, 0);
    resumer.join();
    EXPECT_EQ(queue.Running(), 1u);
    queue.Done(a.key, 0);
    EXPECT_EQ(queue.Running(), 0u);
}

// A handler that waits for something else gives its token back, so another
// runs meanwhile, and takes one again in its turn.
TEST(FairQueue, AHandlerThatWaitsGivesItsTokenBackAndRetakesItInTurn) {
    IntQueue queue(4, 1, 1);
    IntQueue::Taken first;
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(first));
    EXPECT_EQ(push(queue, "b", false, 0, 11, 0), IntQueue::Placed::kWaiting);
    queue.Release(first.key);  // a waits for something
    IntQueue::Taken second;
    ASSERT_TRUE(queue.Take(second));
    EXPECT_EQ(second.item, 11);
    std::atomic<bool> retook{false};
    std::thread waiter([&] {
        queue.Retake(first.key);
        retook = true;
    });
    // b holds the one token: a's handler waits for its turn until b is done.
    for (int i = 0; i < 6000 && queue.Resuming() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(queue.Resuming(), 1u);
    EXPECT_FALSE(retook.load());
    queue.Done(second.key, 0);
    waiter.join();
    EXPECT_TRUE(retook.load());
    EXPECT_EQ(queue.Running(), 1u);
    queue.Done(first.key, 0);
    EXPECT_EQ(queue.Running(), 0u);
}

// One token. A handler that ends while an item's turn is next leaves its
// token to that item, which its worker takes once back in Take; a handler
// waiting for its turn behind the item waits on (it used to get the token
// out of turn, as no worker slept, and the item waited for a handler to
// end). Each token given back is charged what it was used for.
TEST(FairQueue, AnEndingHandlersTokenWaitsForTheItemWhoseTurnIsNext) {
    IntQueue queue(4, 1, 1);
    IntQueue::Taken a;
    EXPECT_EQ(push(queue, "a", false, 0, 1, 0), IntQueue::Placed::kWaiting);
    ASSERT_TRUE(queue.Take(a));
    EXPECT_EQ(push(queue, "c", false, 0, 21, 0), IntQueue::Placed::kWaiting);
    queue.Release(a.key, 1);  // a's handler waits for something
    IntQueue::Taken c;
    ASSERT_TRUE(queue.Take(c));
    EXPECT_EQ(c.item, 21);
    std::thread resumer([&] { queue.Retake(a.key); });
    ASSERT_TRUE(qbtest::wait_for([&] { return queue.Resuming() == 1; }));
    // A newcomer's item: its turn comes before a's resumed handler's.
    EXPECT_EQ(push(queue, "d", false, 0, 31, 0), IntQueue::Placed::kWaiting);
    queue.Done(c.key, 0, true, 1);
    EXPECT_EQ(queue.Running(), 0u) << "the token went to a handler out of turn";
    EXPECT_EQ(queue.Resuming(), 1u);
    IntQueue::Taken d;
    ASSERT_TRUE(queue.Take(d));  // the worker back from Done
    EXPECT_EQ(d.item, 31);
    queue.Done(d.key, 0, true, 1);
    resumer.join();  // a's turn now
    EXPECT_EQ(queue.Running(), 1u);
    queue.Done(a.key, 0, true, 1);
    EXPECT_EQ(queue.Running(), 0u);
}

}  // namespace
