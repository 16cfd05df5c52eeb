/*
 * Keeps one turn pointer per thread, so SetCurrent must run on the handler's own thread for
 * checkpoints and waited time to reach it.
 */
#include "foundation/handler_turn.h"

namespace {

thread_local HandlerTurn* current_turn = nullptr;

}  // namespace

HandlerTurn* HandlerTurn::Current() {
    return current_turn;
}

void HandlerTurn::SetCurrent(HandlerTurn* turn) {
    current_turn = turn;
}

void handler_checkpoint() {
    if (current_turn != nullptr) {
        current_turn->Checkpoint();
    }
}

int64_t handler_waited_us() {
    return current_turn != nullptr ? current_turn->WaitedUs() : 0;
}
