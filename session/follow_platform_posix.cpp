#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "follow_platform.h"

namespace qmx27session {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) { interrupted = 1; }

}  // namespace

WriterWatch::WriterWatch(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

WriterWatch::~WriterWatch() {
    if (fd_ >= 0) close(fd_);
}

bool WriterWatch::Gone() {
    if (fd_ < 0) return true;
    // A shared lock is refused while the tap holds its exclusive one; when
    // it is granted, nobody writes: it is given back at once.
    if (flock(fd_, LOCK_SH | LOCK_NB) == 0) {
        flock(fd_, LOCK_UN);
        return true;
    }
    return errno != EWOULDBLOCK && errno != EINTR;
}

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool Interrupted() noexcept { return interrupted != 0; }

void Pause(int milliseconds) noexcept {
    if (Interrupted()) return;
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&wait, nullptr);  // a signal ends it early
}

}  // namespace qmx27session
