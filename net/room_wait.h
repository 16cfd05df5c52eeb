#pragma once

// How a handler waits for room in a budget (body_budget.h): in line, as a
// body does, with its worker's token given back meanwhile (HandlerWait), until
// the room comes, its request is cancelled, or its deadline passes; at the
// deadline it tries once more. Holders of the room meanwhile are squeezed
// by the budget's rule, so a wait ends while others hold room beyond their
// share; and a waiter whose principal is the one that must yield gives way,
// as a body does, so that those within their shares are not kept behind it.

#include <cstdint>
#include <functional>

#include "net/room_signal.h"

struct RoomWait {
    RoomSignal* signal = nullptr;  // null: one try, no wait
    int64_t deadline_ms = 0;       // steady clock; at or before now: one try
    std::function<bool()> cancelled;
    std::function<bool()> gives_way;  // its principal must yield (Squeezed)
    std::function<void()> waits;      // told once, when the first try failed
};

// Calls try_room until it gives true (then true), the request is cancelled,
// the waiter gives way, or the deadline's last try failed (then false). The caller leaves the line
// it waited in when this gives false.
bool wait_for_room(const RoomWait& wait, const std::function<bool()>& try_room);
