/*
 * Replaces each argument with * or ? in its last path component by the files it matches, sorted
 * within that argument, while the arguments keep their order.
 */
#include <windows.h>

#include <algorithm>

#include "table.h"

namespace qmx27session {

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        // In "logs\*.csv" name_at is 5 and only "*.csv" is tested; a wildcard in the directory
        // part alone expands nothing.
        const std::size_t name_at = arg.find_last_of("\\/:") + 1;  // npos + 1 == 0
        if (arg.find_first_of("*?", name_at) == std::string::npos) {
            files.push_back(arg);
            continue;
        }
        std::vector<std::string> matched;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(arg.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                // cFileName comes without its directory, so the argument's prefix goes back in
                // front.
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    matched.push_back(arg.substr(0, name_at) + found.cFileName);
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        if (matched.empty()) {
            files.push_back(arg);
            continue;
        }
        std::sort(matched.begin(), matched.end());
        files.insert(files.end(), matched.begin(), matched.end());
    }
    return files;
}

}  // namespace qmx27session
