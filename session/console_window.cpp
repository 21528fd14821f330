#include "console_window.h"

#include <cstdio>
#include <initializer_list>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qmx27session {

#if defined(_WIN32)
bool AloneInConsoleWindow() noexcept {
    // Redirected streams, or a console shared with cmd or a script: the
    // window stays after the tool anyway.
    DWORD mode = 0;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
            GetConsoleMode(handle, &mode) == 0)
            return false;
    }
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}
#else
bool AloneInConsoleWindow() noexcept { return false; }
#endif

void HoldWindowUntilEnter() noexcept {
    std::fflush(stdout);
    std::fputs("\nPress Enter to close this window.\n", stderr);
    std::fflush(stderr);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

}  // namespace qmx27session
