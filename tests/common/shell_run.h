// Runs a command line under sh as a user would, capturing what it prints.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

struct RunResult {
    int status; // exit status; -1 if it did not exit normally
    std::string out;
    std::string err;
};

enum Streams { SEPARATE, MERGED };

// MERGED sends standard error into standard output, as 2>&1 | cat would.
inline RunResult runShell(const std::string& command, Streams streams = SEPARATE)
{
    char errPath[] = "/tmp/prefixsum-test-XXXXXX";
    const int fd = mkstemp(errPath);
    if (fd < 0)
        return {-1, "", "mkstemp failed"};
    close(fd);
    const std::string redirect = streams == MERGED ? " 2>&1" : std::string(" 2>") + errPath;
    RunResult r{-1, "", ""};
    FILE* p = popen(("{ " + command + "; }" + redirect).c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, got);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::ifstream errFile(errPath);
    std::stringstream ss;
    ss << errFile.rdbuf();
    r.err = ss.str();
    unlink(errPath);
    return r;
}
