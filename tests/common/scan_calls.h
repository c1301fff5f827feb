// Calls the scans must refuse, and callers of a scan on two threads at once.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "prefixsum/scan.h"
#include "scan_fixtures.h"

// An exit hook that returns, so that the failing call returns too.
inline void noteExit(int status)
{
    fprintf(stderr, "exit hook returned %d\n", status);
}

// Runs call() (true if it left the output's sentinels in place) in children
// started afresh: with the real exit it must end the child with status 1
// after the one line "prefixsum: <message>: Invalid argument"; with a hook
// that returns, it must return with the output untouched. A signal fails
// both.
template <typename Call> void expectRefused(Call call, const std::string& message)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line = "prefixsum: " + message + ": Invalid argument\n";
    EXPECT_EXIT(call(), ::testing::ExitedWithCode(1), "^" + line + "$") << "the real exit";
    EXPECT_EXIT(
        {
            scanFailureExit = noteExit;
            _exit(call() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "^" + line + "exit hook returned 1\n$")
        << "a returning exit hook";
}

// Whether out holds no element a call wrote.
inline bool untouched(const GuardedOutput& out)
{
    for (const TYPE x : out.buf)
        if (x != SENTINEL)
            return false;
    return true;
}

// scanA and scanB, each a callable (in, out, n), on two threads at once over
// their own arrays of up to maxElements, `calls` times each at sizes that
// vary: every result exact, nothing written past it.
template <typename A, typename B>
void expectExactAtOnce(A scanA, B scanB, int64_t maxElements, int calls)
{
    std::atomic<int> wrong{0};
    auto caller = [&](auto scan, uint64_t seed) {
        std::mt19937_64 gen(seed);
        std::vector<TYPE> input(static_cast<size_t>(maxElements));
        for (auto& x : input)
            x = static_cast<TYPE>(gen());
        const std::vector<TYPE> expected = serialScan(input);
        GuardedOutput out(maxElements);
        for (int i = 0; i < calls; i++) {
            // the whole array a quarter of the time, else a shorter prefix
            const uint64_t cut = gen() % 4 == 0 ? 0 : gen() % static_cast<uint64_t>(maxElements);
            const int64_t n = maxElements - static_cast<int64_t>(cut);
            std::fill(out.buf.begin(), out.buf.end(), SENTINEL);
            scan(input.data(), out.data(), n);
            bool exact = out.guardsIntact() && (n == maxElements || out.data()[n] == SENTINEL);
            for (int64_t j = 0; exact && j < n; j++)
                exact = out.data()[j] == expected[static_cast<size_t>(j)];
            if (!exact)
                wrong++;
        }
    };
    std::thread a(caller, scanA, 1);
    std::thread b(caller, scanB, 2);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0) << "calls of " << 2 * calls << " that were not exact";
}
