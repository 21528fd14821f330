#include <windows.h>

#include "follow_platform.h"

namespace qmx27session {
namespace {

volatile LONG interrupted = 0;
HANDLE wake = nullptr;  // set by an interrupt, so that a pause ends at once

BOOL WINAPI OnConsoleEvent(DWORD) {
    InterlockedExchange(&interrupted, 1);
    if (wake != nullptr) SetEvent(wake);
    return TRUE;
}

}  // namespace

WriterWatch::WriterWatch(const std::string& path) : path_(path) {}

WriterWatch::~WriterWatch() = default;

bool WriterWatch::Gone() {
    // The tap opens its recording for writing and lets others only read:
    // an open that lets nobody else write fails while it has it open.
    HANDLE probe = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_SHARING_VIOLATION;
    CloseHandle(probe);
    return true;
}

void CatchInterrupts() {
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() noexcept { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

void Pause(int milliseconds) noexcept {
    if (Interrupted()) return;
    if (wake != nullptr) {
        WaitForSingleObject(wake, static_cast<DWORD>(milliseconds));
    } else {
        Sleep(static_cast<DWORD>(milliseconds));
    }
}

}  // namespace qmx27session
