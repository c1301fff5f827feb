/*
 * A stopwatch is checked that adds up start/stop pairs and prints the total with an average per
 * operation. Each test resets the chronometer_t before its first start, because the struct is an
 * uninitialised local. The expected time is worked out from the clock readings left in the struct,
 * and the report text is captured and compared with the accumulated total.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "prefixsum/chronometer.h"

namespace {

// Both readings become nanoseconds before the subtraction, so no borrow is needed: 1 s 900000000
// ns to 2 s 100000000 ns gives 200000000.
int64_t spanNs(const chronometer_t& c)
{
    return (static_cast<int64_t>(c.stopTime.tv_sec) * 1000000000 + c.stopTime.tv_nsec) -
           (static_cast<int64_t>(c.startTime.tv_sec) * 1000000000 + c.startTime.tv_nsec);
}

// The parameter is a plain function pointer, so a lambda passed here can't capture; labels and
// loop counts are written inside it as constants.
std::string captured(void (*report)(const chronometer_t*), const chronometer_t& c)
{
    ::testing::internal::CaptureStdout();
    report(&c);
    return ::testing::internal::GetCapturedStdout();
}

// Spins for about 20000 ns so that a measured span can't be zero. A change of second also ends the
// loop, since tv_nsec starts again there and the difference could be negative.
void busyWait()
{
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t0);
    do
        clock_gettime(CLOCK_MONOTONIC_RAW, &t1);
    while (t1.tv_sec == t0.tv_sec && t1.tv_nsec - t0.tv_nsec < 20000);
}

TEST(ChronometerTest, OnePairReportsOneOp)
{
    chronometer_t c;
    chrono_reset(&c);
    chrono_start(&c);
    busyWait();
    chrono_stop(&c);
    EXPECT_EQ(c.nOps, 1);
    EXPECT_EQ(c.deltaT_ns, spanNs(c));
    EXPECT_GT(c.deltaT_ns, 0);

    const std::string out = captured([](const chronometer_t* p) { chrono_reportTime(p, "lap"); }, c);
    const std::string total = std::to_string(c.deltaT_ns);
    EXPECT_EQ(out, "\nlap deltaT(ns): " + total + " ns for 1 ops \n        ==> each op takes " + total +
                       " ns\n");
}

TEST(ChronometerTest, TwoPairsAccumulate)
{
    chronometer_t c;
    chrono_reset(&c);
    chrono_start(&c);
    busyWait();
    chrono_stop(&c);
    // Saved now, because the second pair overwrites both clock readings.
    const int64_t first = spanNs(c);
    chrono_start(&c);
    busyWait();
    chrono_stop(&c);
    EXPECT_EQ(c.nOps, 2);
    EXPECT_EQ(c.deltaT_ns, first + spanNs(c));

    const std::string out = captured([](const chronometer_t* p) { chrono_reportTime(p, "two"); }, c);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("\ntwo deltaT\\(ns\\): (\\d+) ns for 2 ops \n"
                                            "        ==> each op takes (\\d+) ns\n")))
        << out;
    EXPECT_EQ(std::stoll(m[1]), c.deltaT_ns);
    // The average is an integer division, so an odd total loses its half nanosecond.
    EXPECT_EQ(std::stoll(m[2]), c.deltaT_ns / 2);
}

TEST(ChronometerTest, LoopReportDividesByLoopsTimesStops)
{
    chronometer_t c;
    chrono_reset(&c);
    chrono_start(&c);
    chrono_stop(&c);
    // A fixed total makes the text predictable: 123456789 / (1000 loops * 1 stop) = 123456, the
    // remainder dropped.
    c.deltaT_ns = 123456789;
    const std::string out = captured(
        [](const chronometer_t* p) { chrono_report_TimeInLoop(p, "loop", 1000); }, c);
    EXPECT_EQ(out, "\nloop deltaT(ns): 123456789 ns for 1000 ops \n        ==> each op takes 123456 ns\n");
}

TEST(ChronometerTest, ResetKeepsClockReadings)
{
    chronometer_t c;
    chrono_reset(&c);
    chrono_start(&c);
    busyWait();
    chrono_stop(&c);
    const timespec start = c.startTime;
    const timespec stop = c.stopTime;
    chrono_reset(&c);
    EXPECT_EQ(c.deltaT_ns, 0);
    EXPECT_EQ(c.nOps, 0);
    EXPECT_EQ(memcmp(&start, &c.startTime, sizeof start), 0);
    EXPECT_EQ(memcmp(&stop, &c.stopTime, sizeof stop), 0);
}

} // namespace
