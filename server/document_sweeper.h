#pragma once

// Closes the documents that have been idle too long (OpenDocumentTable::
// CloseIdle) every |interval_ms|, on a thread of its own, from Start until
// Stop or its destruction.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class OpenDocumentTable;

// How often the server looks for idle documents.
constexpr int64_t kIdleSweepMs = 30 * 1000;

class DocumentSweeper {
  public:
    DocumentSweeper(OpenDocumentTable& table, int64_t interval_ms);
    ~DocumentSweeper();
    DocumentSweeper(const DocumentSweeper&) = delete;
    DocumentSweeper& operator=(const DocumentSweeper&) = delete;

    // False when the thread cannot be started.
    bool Start();
    // Ends the thread once a sweep in progress is done.
    void Stop();

  private:
    void Run();

    OpenDocumentTable& table_;
    const int64_t interval_ms_;
    // Guards stop_; wake_ ends the wait between sweeps early.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
