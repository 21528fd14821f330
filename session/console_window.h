// The console window the tool may have to itself: on Windows, started by a
// double click or by dropping recordings on it, it is alone in a window that
// closes with it, so its report would vanish at once.
#pragma once

namespace qmx27session {

// True when the tool is the only program in its console window and all three
// standard streams are that console (never on other systems).
bool AloneInConsoleWindow() noexcept;

// Says "Press Enter to close this window." and waits for the end of a line
// or of the input.
void HoldWindowUntilEnter() noexcept;

}  // namespace qmx27session
