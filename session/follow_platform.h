// What `follow` needs of the system: whether a recording's writer still
// has it open, a pause that Ctrl-C cuts short, and Ctrl-C itself.
#pragma once

#include <string>

namespace qmx27session {

// Whether a process still writes the recording at `path`. The tap keeps
// its recording locked while it writes it: on POSIX an exclusive flock, on
// Windows a handle that lets others only read. Neither look changes the
// file or holds up the writer.
class WriterWatch {
  public:
    explicit WriterWatch(const std::string& path);
    ~WriterWatch();
    WriterWatch(const WriterWatch&) = delete;
    WriterWatch& operator=(const WriterWatch&) = delete;
    // True once nobody writes the file any more (or it cannot be looked at).
    bool Gone();

  private:
    std::string path_;
    int fd_ = -1;  // POSIX: the file, read only, for its lock
};

// From now on Ctrl-C (SIGINT, SIGTERM, SIGHUP; on Windows the console's
// Ctrl-C, Ctrl-Break and close) sets Interrupted() instead of ending the
// program.
void CatchInterrupts();
bool Interrupted() noexcept;
// Waits `milliseconds`, less when an interrupt comes.
void Pause(int milliseconds) noexcept;

}  // namespace qmx27session
