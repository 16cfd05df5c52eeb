#pragma once

// Thread: base class of worker threads. A derived class puts its work in Run;
// Start runs it on a new thread, Wait joins it. States:
//   made      stopped=false running=false   the constructor
//   running   stopped=false running=true    Start
//   finished  stopped=true  running=false   the body returned, Wait returned,
//                                           or Start failed
//   ended     stopped unchanged, running=false   Exit on the thread itself
// Destroying a Thread does not stop or join its thread: owners Wait first.
// An object made with auto_delete deletes itself when its body returns; its
// owner must not touch it after a successful Start.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

class Thread {
  public:
    explicit Thread(bool auto_delete = false);
    virtual ~Thread();  // detaches a thread that was not joined

    // A thread object names one thread, which can be joined only once.
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts Run on a new thread and returns once the thread is running (its id
    // known). False when the thread cannot be created (the object is then
    // finished and, even with auto_delete, still owned by the caller) or when
    // this object's thread is still running.
    bool Start();
    virtual void Run() = 0;
    // The body of the new thread: Run, then the finished state, then the
    // self-deletion of an auto_delete object. Result 0.
    static unsigned ThreadProc(void* object);
    // Joins the thread (returns at once when none was started) and sets the
    // finished state. Called by the owner, never by the thread itself.
    void Wait();

    bool IsRunning() const;  // running, not stopped, id known
    bool IsStopped() const;
    // Called on the thread itself: clears running and ends the thread (its
    // stack is unwound); the finished state is not set.
    void Exit();

    // The calling thread's kernel thread id (gettid).
    static uint32_t CurrentThreadId();
    // Names the calling thread for the system's tools (ps, top, perf); the
    // first 15 bytes count. The process's main thread keeps the program's
    // name, by which the tools find the process.
    static void SetCurrentName(const char* name);
    static void Sleep(int milliseconds);
    static void Sleep();  // gives up the rest of the time slice

  private:
    static void* Entry(void* object);

    mutable std::mutex lock_;  // guards stopped_, running_, id_ and handed_over_
    // Start's handshake with the new thread: signalled when the new thread has
    // set id_, and when Start has set handed_over_ (it no longer uses the object).
    std::condition_variable id_known_;
    bool handed_over_ = false;
    bool stopped_ = false;
    bool running_ = false;
    const bool auto_delete_;
    // The handle is written by Start and read by the owner only.
    pthread_t handle_{};
    bool has_handle_ = false;
    bool joined_ = false;
    uint32_t id_ = 0;
};
