// The real executable, run through the shell as a user would.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "case_name.h"
#include "shell_run.h"

namespace {

const std::string EXE = PREFIXSUM_EXE;
const std::string USAGE = "usage: " + EXE + " <nTotalElements> <nThreads>\n";

// Runs "<prefix> EXE <args>" under sh; a hang ends at the timeout (status 124).
RunResult run(const std::string& args, const std::string& prefix = "", Streams streams = SEPARATE)
{
    return runShell(prefix + " timeout 280 '" + EXE + "' " + args, streams);
}

struct RejectCase {
    const char* name;
    const char* args;
    std::string reason; // printed after the usage line
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, UsageAndReasonWithStatusZero)
{
    const RejectCase& c = GetParam();
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, USAGE + c.reason);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, RejectTest,
    ::testing::Values(
        RejectCase{"NoArguments", "", ""},
        RejectCase{"OneArgument", "10", ""},
        RejectCase{"ThreeArguments", "10 4 1", ""},
        RejectCase{"ZeroThreads", "10 0", "<nThreads> can't be 0\n"},
        RejectCase{"ThreadsWithoutDigits", "10 abc", "<nThreads> can't be 0\n"},
        RejectCase{"SixtyFourThreads", "10 64", "<nThreads> must be less than 64\n"},
        RejectCase{"NegativeThreads", "10 -1", "<nThreads> can't be negative\n"},
        RejectCase{"TooManyElements", "500000001 4", "<nTotalElements> must be up to 500000000\n"},
        RejectCase{"NegativeElements", "-5 4", "<nTotalElements> can't be negative\n"},
        RejectCase{"BothOutOfRange", "500000001 0", "<nThreads> can't be 0\n"},
        RejectCase{"BothNegative", "-5 -1", "<nThreads> can't be negative\n"},
        // strtol clamps to LONG_MAX, whose low 32 bits read as -1
        RejectCase{"HugeThreads", "10 99999999999999999999", "<nThreads> can't be negative\n"}),
    CaseName());

// The whole report, line by line; captures the figures for a consistency check.
std::regex reportPattern(const std::string& threads, const std::string& elements)
{
    return std::regex("Using PREFIX SUM of TYPE long elements \\(8 bytes each\\)\n"
                      "\n\n\n"
                      "will use " + threads + " threads to calculate prefix-sum of " + elements +
                      " total elements\n"
                      "\n"
                      "parallelPrefixSumTime deltaT\\(ns\\): (\\d+) ns for 1 ops \n"
                      "        ==> each op takes (\\d+) ns\n"
                      "total_time_in_seconds: (\\d+\\.\\d{6}) s for 1000 somas de prefixos\n"
                      "Throughput: (\\d+\\.\\d{6}) OP/s\n"
                      "\n"
                      "Prefix Sum verified correctly\\.\n");
}

struct RunCase {
    const char* name;
    const char* args;
    const char* threads;  // as announced
    const char* elements; // as announced
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, FullReportAndVerified)
{
    const RunCase& c = GetParam();
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, reportPattern(c.threads, c.elements))) << r.out;

    const double ns = std::stod(m[1]);
    EXPECT_EQ(m[1], m[2]) << "one op: the time per op is the total";
    const double seconds = std::stod(m[3]);
    EXPECT_NEAR(seconds, ns / 1e9, 1e-6);
    const double expectedThroughput = std::stod(c.elements) * 1000.0 / (ns / 1e9);
    EXPECT_NEAR(std::stod(m[4]), expectedThroughput, 1e-6 * expectedThroughput + 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunTest,
    ::testing::Values(RunCase{"TenOverFour", "10 4", "4", "10"},
                      RunCase{"ZeroElements", "0 4", "4", "0"},
                      RunCase{"OneElement", "1 1", "1", "1"},
                      RunCase{"FewerElementsThanThreads", "3 8", "8", "3"},
                      RunCase{"SixtyThreeThreads", "100 63", "63", "100"},
                      RunCase{"TextAfterDigits", "100abc 2xyz", "2", "100"},
                      RunCase{"LeadingBlanksAndSign", "'  +7' ' +3'", "3", "7"},
                      // only the low 32 bits of the reading count: 2^32 + 12
                      RunCase{"NarrowedToThirtyTwoBits", "4294967308 2", "2", "12"},
                      RunCase{"ManyPages", "1000000 4", "4", "1000000"}),
    CaseName());

// A report that cannot be written is a failure, not a success.
struct WriteFailCase {
    const char* name;
    const char* redirect;
    const char* reason;
};

class WriteFailTest : public ::testing::TestWithParam<WriteFailCase> {};

TEST_P(WriteFailTest, StatusOneAndReason)
{
    const WriteFailCase& c = GetParam();
    const RunResult r = run(std::string("100000 4 ") + c.redirect);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("prefixsum: the report could not be written to standard output: ") +
                         c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, WriteFailTest,
                         ::testing::Values(WriteFailCase{"DeviceFull", ">/dev/full",
                                                         "No space left on device"},
                                           WriteFailCase{"Closed", ">&-", "Bad file descriptor"}),
                         CaseName());

// With PREFIXSUM_PHASES=1 both streams carry something asked for: a failed
// write of either fails the run, with the reason on the other where it can be
// written (the report's on stderr, the phase lines' after the report).
struct PhasesStreamCase {
    const char* name;
    const char* redirect;
    const char* outEnd; // how standard output ends
    const char* errEnd; // how standard error ends
};

class PhasesStreamTest : public ::testing::TestWithParam<PhasesStreamCase> {};

TEST_P(PhasesStreamTest, StatusOneAndTheReasonOnTheOtherStream)
{
    const PhasesStreamCase& c = GetParam();
    const RunResult r = run(std::string("100000 4 ") + c.redirect, "PREFIXSUM_PHASES=1");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(endsWith(r.out, c.outEnd)) << r.out;
    EXPECT_TRUE(endsWith(r.err, c.errEnd)) << r.err;
    if (*c.outEnd == '\0') {
        EXPECT_EQ(r.out, "");
    }
    if (*c.errEnd == '\0') {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, PhasesStreamTest,
    ::testing::Values(
        PhasesStreamCase{"ReportDeviceFull", ">/dev/full", "",
                         " us\nprefixsum: the report could not be written to standard output: No "
                         "space left on device\n"},
        PhasesStreamCase{"ReportClosed", ">&-", "",
                         " us\nprefixsum: the report could not be written to standard output: Bad "
                         "file descriptor\n"},
        PhasesStreamCase{"PhasesDeviceFull", "2>/dev/full",
                         "\nPrefix Sum verified correctly.\nprefixsum: the phase lines could not "
                         "be written to standard error: No space left on device\n",
                         ""},
        PhasesStreamCase{"PhasesClosed", "2>&-",
                         "\nPrefix Sum verified correctly.\nprefixsum: the phase lines could not "
                         "be written to standard error: Bad file descriptor\n",
                         ""},
        PhasesStreamCase{"BothDeviceFull", ">/dev/full 2>/dev/full", "", ""}),
    CaseName());

// What a run prints with standard error on a terminal and standard output
// on a pipe.
struct TerminalRun {
    int status = -1;
    std::string out;      // standard output
    std::string terminal; // what reached the terminal
};

// Runs the program with standard error on a terminal. Once the banner is on
// standard output (it is flushed before the fill), the program is paused
// (SIGSTOP) for longer than a redraw interval, each pause after a short run
// (1, 2, 4 then 5 ms), until drawnUntil appears on the terminal or, without
// it, maxPauses times: a pause inside the timed loop makes a line due at the
// next scan, however fast or loaded the machine, since 1000 calls that each
// start and join their workers run far longer than 5 ms.
TerminalRun runWithTerminalStderr(const std::string& elements, const std::string& threads,
                                  const char* progressSetting, const std::regex* drawnUntil,
                                  int maxPauses = 0)
{
    TerminalRun r;
    int master = -1, slave = -1, pipeFds[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(pipeFds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        close(pipeFds[0]);
        close(master);
        if (progressSetting != nullptr)
            setenv("PREFIXSUM_PROGRESS", progressSetting, 1);
        execl(EXE.c_str(), EXE.c_str(), elements.c_str(), threads.c_str(), nullptr);
        _exit(127);
    }
    close(pipeFds[1]);
    close(slave);
    // both at once, so that neither fills while the other is read
    std::mutex seen;
    std::string terminal;
    std::thread reader([&] { // ends with EIO at the close
        char buf[4096];
        ssize_t got;
        while ((got = read(master, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> hold(seen);
            terminal.append(buf, static_cast<size_t>(got));
        }
    });
    std::string out;
    std::thread outReader([&] {
        char buf[4096];
        ssize_t got;
        while ((got = read(pipeFds[0], buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> hold(seen);
            out.append(buf, static_cast<size_t>(got));
        }
    });
    const auto drawn = [&] {
        std::lock_guard<std::mutex> hold(seen);
        return drawnUntil != nullptr && std::regex_search(terminal, *drawnUntil);
    };
    const auto bannered = [&] {
        std::lock_guard<std::mutex> hold(seen);
        return out.find("Using PREFIX SUM") != std::string::npos;
    };
    int st = 0;
    int pauses = 0;
    // a child not yet waited for stays a zombie, so its pid is never another's
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (!bannered()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (drawnUntil != nullptr ? !drawn() : pauses < maxPauses) {
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // REDRAW_NS is 250 ms
            kill(pid, SIGCONT);
            pauses++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(pauses, 3), 5)));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    outReader.join();
    reader.join();
    close(pipeFds[0]);
    close(master);
    r.out = out;
    r.terminal = terminal;
    return r;
}

TEST(ProgressTest, DrawnOnATerminalThenErasedAndTheReportUnchanged)
{
    const std::regex scansLine("\\rscans: \\d+ of 1000, \\d+ s left");
    const TerminalRun r = runWithTerminalStderr("100000", "2", nullptr, &scansLine);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, reportPattern("2", "100000"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.terminal, scansLine)) << r.terminal;
    EXPECT_TRUE(std::regex_search(r.terminal, std::regex("\\r +\\r$"))) << "not erased: " << r.terminal;
}

// Paused past a redraw interval, so that lines are due, had they been wanted.
TEST(ProgressTest, TurnedOffOnATerminal)
{
    const TerminalRun r = runWithTerminalStderr("100000", "2", "0", nullptr, 8);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, reportPattern("2", "100000"))) << r.out;
    EXPECT_EQ(r.terminal, "");
}

#ifndef PREFIXSUM_SANITIZED

// Real allocation and thread-creation failures under a virtual-memory limit.
struct LimitCase {
    const char* name;
    const char* limitKb;
    const char* args;
    std::string out;       // exact standard output, or empty to match errPattern only
    const char* errPattern;
};

class MemoryLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimitTest, FailsWithStatusOne)
{
    const LimitCase& c = GetParam();
    const RunResult r = run(c.args, std::string("ulimit -s 8192; ulimit -v ") + c.limitKb + ";");
    EXPECT_EQ(r.status, 1) << "124 means it hung";
    if (!c.out.empty()) {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.errPattern))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ulimit, MemoryLimitTest,
    ::testing::Values(
        // 500000000 is accepted: it gets as far as the allocations, sized in 64 bits
        LimitCase{"BothArrays", "1000000", "500000000 4",
                  "Error allocating InputVector of 500000000 elements (size=4000000000 Bytes)\n"
                  "Error allocating OutputVector of 500000000 elements (size=4000000000 Bytes)\n",
                  ""},
        LimitCase{"OnlyOutputArray", "1600000", "125000000 4",
                  "Error allocating OutputVector of 125000000 elements (size=1000000000 Bytes)\n",
                  ""},
        // 8 MiB stacks: 63 of them cannot fit in 200 MB
        LimitCase{"WorkerThreads", "200000", "1000 63", "",
                  "prefixsum: cannot create worker thread \\d+ of 63: .+\n"}),
    CaseName());

// In a merged stream the announcement comes before the failure it led to.
TEST(OutputOrderTest, ThreadFailureAfterTheAnnouncement)
{
    const RunResult r = run("1000 63", "ulimit -s 8192; ulimit -v 200000;", MERGED);
    EXPECT_EQ(r.status, 1);
    const size_t announced = r.out.find("will use 63 threads");
    const size_t failed = r.out.find("prefixsum: cannot create worker thread");
    ASSERT_NE(announced, std::string::npos) << r.out;
    ASSERT_NE(failed, std::string::npos) << r.out;
    EXPECT_LT(announced, failed) << r.out;
}

#endif

} // namespace
