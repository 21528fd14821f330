#include "table.h"

namespace qmx27session {

// The shell has expanded them.
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& args) { return args; }

}  // namespace qmx27session
