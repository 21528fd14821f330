// A program run to its end by a test, as a user runs it from a shell: its
// standard input empty, its standard output and error captured.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct CommandRun {
    std::string out, err;
    int status = -1;  // the exit status, or 128 + the signal that ended it
};

// Runs `argv` (its first word found on PATH when it names no folder), with
// `environment` (NAME=VALUE) added to the test's.
CommandRun RunCommand(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {});

}  // namespace test_support
