// `qmx27session follow`: a live view of a recording the tap is writing.
#pragma once

#include <cstdint>
#include <string>

namespace qmx27session {

// Shows each converted portion (the channels whose bit is set in
// `channels`), each failure and the end as they come, until the session
// ends or Ctrl-C; the program's exit status (as check's for the end).
int Follow(const std::string& file, std::uint32_t channels);

}  // namespace qmx27session
