#include "foundation/thread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

Thread::Thread(bool auto_delete) : autoDelete_(auto_delete) {}

Thread::~Thread() {
    // Does not wait: a thread that was never joined is detached so that its
    // resources go when it ends.
    if (hasHandle_ && !joined_) {
        pthread_detach(handle_);
    }
}

bool Thread::Start() {
    std::unique_lock<std::mutex> guard(lock_);
    if (running_ && !stopped_) {
        return false;
    }
    if (hasHandle_ && !joined_) {
        pthread_detach(handle_);  // a finished earlier run nobody joined
    }
    hasHandle_ = false;
    joined_ = false;
    stopped_ = false;
    running_ = true;
    id_ = 0;
    handedOver_ = false;

    pthread_t handle;
    if (pthread_create(&handle, nullptr, &Thread::Entry, this) != 0) {
        running_ = false;
        stopped_ = true;
        return false;
    }
    handle_ = handle;
    hasHandle_ = true;
    // Handshake: the new thread reports its id, then waits until this call is
    // done with the object, so that even an autoDelete body that returns at
    // once cannot delete the object under it.
    idKnown_.wait(guard, [this] { return id_ != 0; });
    handedOver_ = true;
    idKnown_.notify_all();
    return true;
}

void* Thread::Entry(void* object) {
    ThreadProc(object);
    return nullptr;
}

unsigned Thread::ThreadProc(void* object) {
    if (object == nullptr) {
        return 0;
    }
    Thread* self = static_cast<Thread*>(object);
    {
        std::unique_lock<std::mutex> guard(self->lock_);
        self->id_ = CurrentThreadId();
        self->idKnown_.notify_all();
        self->idKnown_.wait(guard, [self] { return self->handedOver_; });
    }
    self->Run();
    // Declared before the lock, so an autoDelete object ends after the lock is
    // released. Not taken before Run returns: an Exit leaves the object alone.
    std::unique_ptr<Thread> owned_self;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->stopped_ = true;
        self->running_ = false;
        if (self->autoDelete_) {
            owned_self.reset(self);
        }
    }
    return 0;
}

void Thread::Wait() {
    if (hasHandle_ && !joined_) {
        pthread_join(handle_, nullptr);
        joined_ = true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    stopped_ = true;
}

bool Thread::IsRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_ && !stopped_ && id_ != 0;
}

bool Thread::IsStopped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
}

void Thread::Exit() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
    }
    pthread_exit(nullptr);
}

uint32_t Thread::CurrentThreadId() {
    return static_cast<uint32_t>(gettid());
}

void Thread::Sleep(int milliseconds) {
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    struct timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Thread::Sleep() {
    sched_yield();
}
