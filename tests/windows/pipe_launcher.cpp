// Runs a program with standard output or standard input a Windows named pipe
// whose other end the launcher holds back, as some launchers hand them over.
//
//   pipe_launcher out|in DELAY_MS PROGRAM
//   pipe_launcher full|fullerr MARKER PROGRAM
//
// out:  standard output is a non-blocking (PIPE_NOWAIT) pipe of 4096 bytes;
//       after DELAY_MS the launcher reads it to its end and writes what came
//       to its own standard output.
// in:   standard input is a non-blocking pipe, empty; after DELAY_MS the
//       launcher writes one line into it and closes it. A program that has
//       ended by then (it did not wait for the line) makes the launcher exit
//       with 124.
// full: standard output is a blocking pipe of 4096 bytes that the launcher
//       reads only once the program has ended; when it is full (the program
//       waits for room), the launcher creates the file MARKER.
// fullerr: standard error is a blocking pipe of 4096 bytes, full from the
//       start, that the launcher empties into its own standard error only
//       once the program has ended (MARKER is not used).
// Then it waits for the program and exits with the program's exit code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "pipe_launcher: %s failed (%lu)\n", what, GetLastError());
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Fail("usage");
    const bool error_full = std::strcmp(argv[1], "fullerr") == 0;
    const bool full = error_full || std::strcmp(argv[1], "full") == 0;
    const bool output = full || std::strcmp(argv[1], "out") == 0;
    const DWORD delay = full ? 0 : static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\qmx27-launcher-%lu", GetCurrentProcessId());

    const HANDLE server = CreateNamedPipeA(
        name, output ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return Fail("CreateNamedPipe");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE client = CreateFileA(
        name, output ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES,
        0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) return Fail("CreateFile");
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!full && !SetNamedPipeHandleState(client, &mode, nullptr, nullptr))
        return Fail("SetNamedPipeHandleState");

    if (error_full) {
        char filler[4096];
        std::memset(filler, 'x', sizeof filler);
        DWORD written = 0;
        if (!WriteFile(client, filler, sizeof filler, &written, nullptr) ||
            written != sizeof filler)
            return Fail("WriteFile of the filler");
    }

    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = output ? GetStdHandle(STD_INPUT_HANDLE) : client;
    start.hStdOutput = output && !error_full ? client : GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = error_full ? client : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, argv[3], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &process)) {
        return Fail("CreateProcess");
    }
    CloseHandle(client);

    Sleep(delay);
    bool waited_badly = false;
    if (!output) waited_badly = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
    if (error_full) {
        WaitForSingleObject(process.hProcess, INFINITE);
    } else if (full) {
        DWORD held = 0;
        while (PeekNamedPipe(server, nullptr, 0, nullptr, &held, nullptr) && held < 4096 &&
               WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
        }
        const HANDLE marker =
            CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (marker == INVALID_HANDLE_VALUE) return Fail("CreateFile of the marker");
        CloseHandle(marker);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    if (output) {
        char chunk[4096];
        DWORD got = 0;
        const HANDLE own_output = GetStdHandle(error_full ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
        while (ReadFile(server, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            DWORD written = 0;
            WriteFile(own_output, chunk, got, &written, nullptr);
        }
    } else {
        DWORD written = 0;
        WriteFile(server, "\n", 1, &written, nullptr);
    }
    CloseHandle(server);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (waited_badly) {
        std::fprintf(stderr, "pipe_launcher: the program did not wait (exit code %lu)\n", code);
        return 124;
    }
    return static_cast<int>(code);
}
