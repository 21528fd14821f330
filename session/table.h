// `qmx27session table`: many recordings side by side, a row each.
#pragma once

#include <string>
#include <vector>

namespace qmx27session {

// A row per file: its start, device library, serial number, firmware,
// calls, failures, ending, duration and per channel the mean frequency;
// aligned text, or CSV with `csv`. The program's exit status: 2 when a
// file could not be read as a recording (its row is left out).
int Table(const std::vector<std::string>& files, bool csv);
// The table's text; `trouble` set when a file's row is left out (the
// reason on standard error).
std::string TableText(const std::vector<std::string>& files, bool csv, bool& trouble);

// The files `args` name, a wildcard pattern (* and ?) as the files it
// matches, sorted. POSIX shells expand patterns before the program starts;
// on Windows the program does. A pattern that matches nothing stays as
// it is.
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& args);

}  // namespace qmx27session
