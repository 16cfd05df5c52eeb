/*
 * One loop waits out the interval, then sweeps with the mutex released, so the first sweep comes a
 * full interval after the start.
 */
#include "server/document_sweeper.h"

#include <chrono>
#include <system_error>

#include "foundation/handoff_jitter.h"
#include "server/open_document_table.h"

DocumentSweeper::DocumentSweeper(OpenDocumentTable& table, int64_t interval_ms)
    : table_(table), interval_ms_(interval_ms) {}

DocumentSweeper::~DocumentSweeper() {
    Stop();
}

bool DocumentSweeper::Start() {
    try {
        thread_ = std::thread(&DocumentSweeper::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void DocumentSweeper::Stop() {
    QB_HANDOFF("sweeper stop");
    {
        // Without the lock, the notification could fall between Run's check of stop_ and its wait,
        // and be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // False when no thread started or an earlier Stop joined it, so the destructor can repeat the
    // call.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DocumentSweeper::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (
        !wake_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stop_; })) {
        // The table takes its own locks; stop_ waits meanwhile.
        lock.unlock();
        QB_HANDOFF("sweeper sweep");
        table_.CloseIdle();
        lock.lock();
    }
}
