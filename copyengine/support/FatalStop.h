#pragma once
// A fatal error ends the whole program, but the walk and the workers run on
// threads of their own: the thread that reports the error first stops every
// other one where it stands, so that nothing more is written to the target and
// no line follows the error's. The walk and each worker enrol for their
// lifetime; their waits end early when a stop is called, and their steps pass
// `stopIfFatal()`, where a stopped thread stays until the program ends.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mlcopy {

// True once a thread has begun to end the program.
bool fatalStopRequested();

// Called by the thread that ends the program: the first caller stops every
// enrolled thread (bounded: a thread stuck in the kernel is not waited for
// long) and returns; any other caller stays here for the end.
void requestFatalStop();

// A step boundary: returns at once unless another thread is ending the
// program, in which case the caller never returns from here.
void stopIfFatal();

// Enrols the current thread as one that must stop before the program ends.
class StopEnrolment {
public:
    StopEnrolment();
    ~StopEnrolment();
    StopEnrolment(const StopEnrolment&) = delete;
    StopEnrolment& operator=(const StopEnrolment&) = delete;
};

// Wakes waits that a stop must end (each under its own mutex, so that no
// waiter misses the wake between its test and its sleep).
class StopWaker {
public:
    StopWaker(std::mutex& mutex, std::condition_variable& cv);
    ~StopWaker();
    StopWaker(const StopWaker&) = delete;
    StopWaker& operator=(const StopWaker&) = delete;

private:
    friend void requestFatalStop();
    std::mutex& mutex_;
    std::condition_variable& cv_;
};

// Waits on `cv` until `ready()` holds, or stops the thread when the program is
// being ended (the lock is given up first).
template <class Ready>
void waitUnlessStopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready) {
    cv.wait(lock, [&] { return fatalStopRequested() || ready(); });
    if (!ready()) {
        lock.unlock();
        stopIfFatal();
        lock.lock();
    }
}

}  // namespace mlcopy
