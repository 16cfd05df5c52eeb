#include "net/room_wait.h"

#include <algorithm>

#include "foundation/handler_turn.h"
#include "net/socket_bio.h"

namespace {

// The longest a waiter sleeps between tries: a budget of files gains room
// as its disk does, which no signal tells.
constexpr int64_t kRoomWaitSliceMs = 100;

}  // namespace

bool wait_for_room(const RoomWait& wait, const std::function<bool()>& try_room) {
    uint64_t seen = wait.signal != nullptr ? wait.signal->Count() : 0;
    if (try_room()) {
        return true;
    }
    if (wait.signal == nullptr || steady_now_ms() >= wait.deadline_ms) {
        return false;
    }
    if (wait.waits) {
        wait.waits();
    }
    HandlerWait waits;  // no worker's token while it waits
    for (;;) {
        const int64_t left = wait.deadline_ms - steady_now_ms();
        if ((wait.cancelled && wait.cancelled()) || (wait.gives_way && wait.gives_way())) {
            return false;
        }
        if (left <= 0) {
            return try_room();  // the last try
        }
        wait.signal->WaitPast(seen, std::min(left, kRoomWaitSliceMs));
        seen = wait.signal->Count();
        if (try_room()) {
            return true;
        }
    }
}
