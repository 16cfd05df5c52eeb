#include "foundation/thread.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

Thread::Thread(bool auto_delete) : auto_delete_(auto_delete) {}

Thread::~Thread() {
    // Does not wait: a thread that was never joined is detached so that its
    // resources go when it ends.
    if (has_handle_ && !joined_) {
        pthread_detach(handle_);
    }
}

bool Thread::Start() {
    std::unique_lock<std::mutex> guard(lock_);
    if (running_ && !stopped_) {
        return false;
    }
    if (has_handle_ && !joined_) {
        pthread_detach(handle_);  // a finished earlier run nobody joined
    }
    has_handle_ = false;
    joined_ = false;
    stopped_ = false;
    running_ = true;
    id_ = 0;
    handed_over_ = false;

    pthread_t handle;
    if (pthread_create(&handle, nullptr, &Thread::Entry, this) != 0) {
        running_ = false;
        stopped_ = true;
        return false;
    }
    handle_ = handle;
    has_handle_ = true;
    // Handshake: the new thread reports its id, then waits until this call is
    // done with the object, so that even an auto_delete body that returns at
    // once cannot delete the object under it.
    id_known_.wait(guard, [this] { return id_ != 0; });
    handed_over_ = true;
    id_known_.notify_all();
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
        self->id_known_.notify_all();
        self->id_known_.wait(guard, [self] { return self->handed_over_; });
    }
    self->Run();
    // Declared before the lock, so an auto_delete object ends after the lock is
    // released. Not taken before Run returns: an Exit leaves the object alone.
    std::unique_ptr<Thread> owned_self;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->stopped_ = true;
        self->running_ = false;
        if (self->auto_delete_) {
            owned_self.reset(self);
        }
    }
    return 0;
}

void Thread::Wait() {
    if (has_handle_ && !joined_) {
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

void Thread::SetCurrentName(const char* name) {
    if (CurrentThreadId() == static_cast<uint32_t>(getpid())) {
        return;
    }
    char shown[16] = {};
    snprintf(shown, sizeof shown, "%s", name);
    pthread_setname_np(pthread_self(), shown);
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
