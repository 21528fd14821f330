// The lock, wake-up and thread that the module's background acquisition
// runs on, one small implementation per platform in background_thread.cpp.
#pragma once

namespace qmx27sim::platform {

// Each object holds the system's own in storage of its own, so that this
// header needs no system header.

// A lock.
class Lock {
  public:
    Lock() noexcept;
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void Acquire() noexcept;
    void Release() noexcept;

  private:
    alignas(8) unsigned char storage_[64];
};

// A wake-up that one thread waits for and another gives: a wake-up given
// while none waits is kept for the next wait.
class WakeUp {
  public:
    WakeUp() noexcept;
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
    void Give() noexcept;
    void Wait() noexcept;

  private:
    alignas(8) unsigned char storage_[128];
};

// A thread running body(context). On Windows it holds the library loaded
// while it runs (a FreeLibrary meanwhile leaves it loaded until the thread
// ends), so that its code is never unmapped under it.
class Thread {
  public:
    Thread() noexcept = default;
    ~Thread() { Join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // False if the system made no thread.
    bool Start(void (*body)(void*), void* context) noexcept;
    bool running() const noexcept { return started_; }
    // Waits until the thread has ended (at once if none runs).
    void Join() noexcept;

  private:
    bool started_ = false;
    alignas(8) unsigned char storage_[16];
    void (*body_)(void*) = nullptr;
    void* context_ = nullptr;
    friend struct ThreadEntry;
};

}  // namespace qmx27sim::platform
