/*
 * Wraps the system's lock, wake-up and thread in raw member storage, once for Windows and once for
 * POSIX, and casts that storage back in each call. Start stores the body and context, then creates
 * a thread that enters ThreadEntry::Run, which calls the body; Join waits for its end, after which
 * the object can start again. started_ has no lock, so Start and Join belong to one controlling
 * thread.
 */
#include "background_thread.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace qmx27sim::platform {

#if defined(_WIN32)
namespace {
struct WakeState {
    HANDLE event;
};
}  // namespace

Lock::Lock() noexcept {
    // The header fixes the size of storage_ without seeing the system type; a type that outgrows
    // it stops the build here instead of overwriting what follows.
    static_assert(sizeof(CRITICAL_SECTION) <= sizeof storage_);
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
Lock::~Lock() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::Acquire() noexcept {
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
void Lock::Release() noexcept {
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

WakeUp::WakeUp() noexcept {
    static_assert(sizeof(WakeState) <= sizeof storage_);
    // Auto-reset: one wait takes the wake-up.
    reinterpret_cast<WakeState*>(storage_)->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}
WakeUp::~WakeUp() {
    const HANDLE event = reinterpret_cast<WakeState*>(storage_)->event;
    if (event != nullptr) CloseHandle(event);
}
void WakeUp::Give() noexcept {
    const HANDLE event = reinterpret_cast<WakeState*>(storage_)->event;
    if (event != nullptr) SetEvent(event);
}
void WakeUp::Wait() noexcept {
    const HANDLE event = reinterpret_cast<WakeState*>(storage_)->event;
    if (event != nullptr) {
        WaitForSingleObject(event, INFINITE);
    } else {
        // Without an event the wait ends after about a millisecond though no wake-up was given, so
        // the caller must check its own condition after each wait.
        Sleep(1);
    }
}

namespace {
struct ThreadState {
    HANDLE thread;
    HMODULE library;  // held while the thread runs; null in a program
};
}  // namespace

struct ThreadEntry {
    static DWORD WINAPI Run(LPVOID parameter) {
        Thread& thread = *static_cast<Thread*>(parameter);
        const HMODULE library = reinterpret_cast<ThreadState*>(thread.storage_)->library;
        thread.body_(thread.context_);
        // Run's own code lies in the library, so dropping the reference and then returning could
        // run unmapped code; this call does both from within the system.
        if (library != nullptr) FreeLibraryAndExitThread(library, 0);
        return 0;
    }
};

bool Thread::Start(void (*body)(void*), void* context) noexcept {
    static_assert(sizeof(ThreadState) <= sizeof storage_);
    // A second Start before Join leaves the first body in place and ignores the new one, yet
    // reports success.
    if (started_) return true;
    body_ = body;
    context_ = context;
    ThreadState& state = *reinterpret_cast<ThreadState*>(storage_);
    // A reference to the library that holds this code, unless that is the program.
    HMODULE library = nullptr;
    // The lookup adds a reference, which the new thread gives back at its end. If the code is in
    // the program itself, the handles are equal and the reference is dropped at once.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(&ThreadEntry::Run), &library) &&
        library == GetModuleHandleA(nullptr)) {
        FreeLibrary(library);
        library = nullptr;
    }
    // Run reads this on entry, so it must be in place before CreateThread; the thread handle,
    // written afterwards, is not read by Run.
    state.library = library;
    state.thread = CreateThread(nullptr, 0, &ThreadEntry::Run, this, 0, nullptr);
    if (state.thread == nullptr) {
        if (library != nullptr) FreeLibrary(library);
        return false;
    }
    started_ = true;
    return true;
}

void Thread::Join() noexcept {
    if (!started_) return;
    ThreadState& state = *reinterpret_cast<ThreadState*>(storage_);
    WaitForSingleObject(state.thread, INFINITE);
    CloseHandle(state.thread);
    started_ = false;
}
#else
namespace {
struct WakeState {
    pthread_mutex_t mutex;
    pthread_cond_t given;
    bool pending;
};
}  // namespace

Lock::Lock() noexcept {
    static_assert(sizeof(pthread_mutex_t) <= sizeof storage_);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), nullptr);
}
Lock::~Lock() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::Acquire() noexcept { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Lock::Release() noexcept {
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

WakeUp::WakeUp() noexcept {
    static_assert(sizeof(WakeState) <= sizeof storage_);
    WakeState& state = *reinterpret_cast<WakeState*>(storage_);
    pthread_mutex_init(&state.mutex, nullptr);
    pthread_cond_init(&state.given, nullptr);
    state.pending = false;
}
WakeUp::~WakeUp() {
    WakeState& state = *reinterpret_cast<WakeState*>(storage_);
    pthread_cond_destroy(&state.given);
    pthread_mutex_destroy(&state.mutex);
}
void WakeUp::Give() noexcept {
    WakeState& state = *reinterpret_cast<WakeState*>(storage_);
    pthread_mutex_lock(&state.mutex);
    // Set under the mutex, so it cannot slip between Wait's test of pending and its sleep, where
    // the signal would be lost.
    state.pending = true;
    pthread_cond_signal(&state.given);
    pthread_mutex_unlock(&state.mutex);
}
// The loop guards against spurious returns of pthread_cond_wait; a wake-up given earlier is found
// in pending, and no sleep follows. Several given before one wait count as one.
void WakeUp::Wait() noexcept {
    WakeState& state = *reinterpret_cast<WakeState*>(storage_);
    pthread_mutex_lock(&state.mutex);
    while (!state.pending) pthread_cond_wait(&state.given, &state.mutex);
    state.pending = false;
    pthread_mutex_unlock(&state.mutex);
}

struct ThreadEntry {
    static void* Run(void* parameter) {
        Thread& thread = *static_cast<Thread*>(parameter);
        // The thread takes no signal a caller's handler expects on its own threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        thread.body_(thread.context_);
        return nullptr;
    }
};

bool Thread::Start(void (*body)(void*), void* context) noexcept {
    static_assert(sizeof(pthread_t) <= sizeof storage_);
    if (started_) return true;
    body_ = body;
    context_ = context;
    if (pthread_create(reinterpret_cast<pthread_t*>(storage_), nullptr, &ThreadEntry::Run, this) !=
        0)
        return false;
    started_ = true;
    return true;
}

// started_ stays true after the body returns, until a Join collects the thread.
void Thread::Join() noexcept {
    if (!started_) return;
    pthread_join(*reinterpret_cast<pthread_t*>(storage_), nullptr);
    started_ = false;
}
#endif

}  // namespace qmx27sim::platform
