#include "command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "scratch.h"

namespace test_support {

CommandRun RunCommand(const std::vector<std::string>& argv_text,
                      const std::vector<std::string>& environment) {
    static int serial = 0;
    const std::string base =
        (std::filesystem::temp_directory_path() /
         ("qmx27-command-" + std::to_string(getpid()) + "-" + std::to_string(++serial)))
            .string();
    const std::string out = base + ".out", err = base + ".err";
    std::vector<std::string> copy = argv_text;
    std::vector<char*> argv;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings = environment;
    const pid_t pid = fork();
    if (pid == 0) {
        for (std::string& setting : settings) putenv(setting.data());
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    CommandRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::remove(err, ignored);
    return run;
}

}  // namespace test_support
