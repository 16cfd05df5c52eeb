#include "net/request_park.h"

#include <cassert>
#include <utility>

bool ParkTicket::Grant(std::function<void()> release) {
    Resume resume;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::kWaiting) {
            assert(state_ == State::kCancelled);
            return false;
        }
        state_ = State::kGranted;
        release_ = std::move(release);
        if (let_go_) {
            resume = resume_;
        }
    }
    // With the lock let go: the resume takes the server's locks, one of
    // which is held while a worker lets its ticket go. Granted, the ticket
    // can no longer be cancelled, so nothing else acts on the request.
    if (resume) {
        resume(*this);
    }
    return true;
}

bool ParkTicket::Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kWaiting || !let_go_) {
        return false;
    }
    state_ = State::kCancelled;
    resume_ = nullptr;
    return true;
}

bool ParkTicket::Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::kWaiting;
}

RequestPark::~RequestPark() {
    EndTicket();
}

void RequestPark::EndTicket() {
    if (ticket_ == nullptr) {
        return;
    }
    std::function<void()> release;
    {
        std::lock_guard<std::mutex> lock(ticket_->mutex_);
        switch (ticket_->state_) {
            case ParkTicket::State::kWaiting:
                ticket_->state_ = ParkTicket::State::kCancelled;
                break;
            case ParkTicket::State::kGranted:
                ticket_->state_ = ParkTicket::State::kCancelled;
                release = std::move(ticket_->release_);
                break;
            case ParkTicket::State::kClaimed:
            case ParkTicket::State::kCancelled:
                break;
        }
        ticket_->resume_ = nullptr;
        ticket_->release_ = nullptr;
    }
    ticket_.reset();
    parking_ = nullptr;
    if (release) {
        release();  // with no lock of the ticket held: it may grant others
    }
}

std::shared_ptr<ParkTicket> RequestPark::Park() {
    EndTicket();
    // Not make_shared: the constructor is the ticket's own.
    ticket_ = std::shared_ptr<ParkTicket>(new ParkTicket(resume_));
    parking_ = ticket_.get();
    ++parks_;
    return ticket_;
}

const ParkTicket* RequestPark::Granted() const {
    if (ticket_ == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(ticket_->mutex_);
    return ticket_->state_ == ParkTicket::State::kGranted ? ticket_.get() : nullptr;
}

bool RequestPark::Claim(const ParkTicket* ticket) {
    if (ticket == nullptr || ticket != ticket_.get()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(ticket_->mutex_);
    if (ticket_->state_ != ParkTicket::State::kGranted) {
        return false;
    }
    ticket_->state_ = ParkTicket::State::kClaimed;
    ticket_->release_ = nullptr;
    return true;
}

void RequestPark::GiveBack() {
    if (Granted() != nullptr) {
        EndTicket();
    }
}

bool RequestPark::LetGo() {
    assert(parking_ != nullptr && parking_ == ticket_.get());
    parking_ = nullptr;
    std::lock_guard<std::mutex> lock(ticket_->mutex_);
    ticket_->let_go_ = true;
    if (ticket_->state_ == ParkTicket::State::kGranted) {
        // Granted before the worker let go: the worker goes on with it, so
        // resume_ is never called for this ticket.
        ticket_->resume_ = nullptr;
        return true;
    }
    return false;
}
