#pragma once

// Three principals taking turns at something one of them holds at a time
// (a document's lock, the workers' one token), as an attacker would play
// them: A and B each keep one request at a time and send the next as soon
// as theirs is answered, so each comes back while the other is served; P
// keeps two requests waiting. The holder's handler holds until the test
// lets it go, and the test lets it go only once every other request waits
// for its turn (a state it waits for, never a time), so who goes next is
// the server's rule alone.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/net/net_test_support.h"
#include "tests/net/python_tls_client.h"

namespace qbtest {

class HandOffs {
  public:
    // The addresses of the three principals.
    static constexpr const char* kP = "127.0.0.2";
    static constexpr const char* kA = "127.0.0.3";
    static constexpr const char* kB = "127.0.0.4";
    // Requests the three keep at once: P two, A and B one each.
    static constexpr int kRequests = 4;

    // The handler's side: principal holds now, until the test lets it go
    // (or the hand-offs are over).
    void Hold(const std::string& principal) {
        std::unique_lock<std::mutex> lock(mutex_);
        holder_ = principal;
        changed_.notify_all();
        changed_.wait(lock, [this] { return release_ || over_; });
        release_ = false;
        holder_.clear();
        changed_.notify_all();
    }

    // Starts the principals' clients on port, lets count hand-offs happen,
    // each once waiting(), the requests waiting for their turn, is
    // kRequests - 1; the holders in order (empty when a state never came).
    std::vector<std::string> Run(int port, int count, const std::function<int()>& waiting) {
        std::vector<std::unique_ptr<ChildProcess>> clients;
        for (const auto& [source, connections] :
             std::map<std::string, int>{{kP, 2}, {kA, 1}, {kB, 1}}) {
            clients.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
                "python3", "-c", kPythonTlsClient, std::to_string(port), "any", "keep", source,
                std::to_string(connections), "/turn"}));
        }
        std::vector<std::string> holders;
        for (int i = 0; i < count; ++i) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Bounded, so a failing test still ends; the state is polled,
            // as the waiting requests are counted elsewhere.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (holder_.empty() || waiting() != kRequests - 1) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ADD_FAILURE() << "hand-off " << i << ": holder '" << holder_ << "', "
                                  << waiting() << " waiting";
                    over_ = true;
                    changed_.notify_all();
                    return holders;
                }
                changed_.wait_for(lock, std::chrono::milliseconds(5));
            }
            holders.push_back(holder_);
            release_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !release_; });
        }
        std::lock_guard<std::mutex> lock(mutex_);
        over_ = true;
        changed_.notify_all();
        return holders;
    }

  private:
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::string holder_;
    bool release_ = false;
    bool over_ = false;
};

}  // namespace qbtest
