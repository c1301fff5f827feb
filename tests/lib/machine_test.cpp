// Reading the machine: the CPUs the process may use and the caches they share.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_sysfs.h"
#include "prefixsum/caches.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"

namespace {

// What one CPU of the machine of record reports: L1d, L1i, L2, and an L3
// shared by `shared`.
void zen3Cpu(const FakeSysfs& sys, int cpu, const char* shared, const char* l3 = "32768K")
{
    // The L1 and L2 entries name this CPU as their only sharer; just the L3 takes the caller's
    // list.
    const std::string self = std::to_string(cpu);
    sys.cache(cpu, 0, "1", "Data", "32K", self.c_str());
    sys.cache(cpu, 1, "1", "Instruction", "32K", self.c_str());
    sys.cache(cpu, 2, "2", "Unified", "512K", self.c_str());
    sys.cache(cpu, 3, "3", "Unified", l3, shared);
}

TEST(CacheInfoTest, DistinctLastLevelCachesOfTheListedCpusAreSummed)
{
    FakeSysfs sys;
    // Two L3 domains of 32 MiB each: CPUs 0-1 and CPUs 2-3.
    for (int c = 0; c < 4; c++)
        zen3Cpu(sys, c, c < 2 ? "0-1" : "2-3");
    // firstDomain and oneOfEach both list two CPUs, but the first pair shares a cache, counted
    // once as 32 MiB, while CPUs 1 and 2 reach different ones, 32 + 32 = 64 MiB.
    const int all[] = {0, 1, 2, 3}, firstDomain[] = {0, 1}, oneOfEach[] = {1, 2};
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), all, 4), int64_t{64} << 20);
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), firstDomain, 2), int64_t{32} << 20);
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), oneOfEach, 2), int64_t{64} << 20);
}

TEST(CacheInfoTest, MissingFilesFallBackOrGiveZero)
{
    FakeSysfs sys;
    // cpu0's L3 has no size: its L2 is the last level it reports
    sys.cache(0, 0, "1", "Data", "32K", "0");
    sys.cache(0, 1, "1", "Instruction", "32K", "0");
    sys.cache(0, 2, "2", "Unified", "512K", "0");
    // The null size stands for a cache entry without a size, the case that has to fall back to the
    // 512K of the L2.
    sys.cache(0, 3, "3", "Unified", nullptr, "0-1");
    const int cpu0[] = {0}, absent[] = {7};
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), cpu0, 1), int64_t{512} << 10);
    // A CPU with no entries and a root that doesn't exist both give 0, the value for an unknown
    // size.
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), absent, 1), 0);
    EXPECT_EQ(lastLevelCacheBytes("/nonexistent", cpu0, 1), 0);
}

TEST(CacheInfoTest, SizesInEveryUnit)
{
    FakeSysfs sys;
    zen3Cpu(sys, 0, "0", "8M");
    zen3Cpu(sys, 1, "1", "1G");
    // No suffix means plain bytes, hence the 4096 expected below.
    zen3Cpu(sys, 2, "2", "4096");
    zen3Cpu(sys, 3, "3", "lots");
    const int c0[] = {0}, c1[] = {1}, c2[] = {2}, c3[] = {3};
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), c0, 1), int64_t{8} << 20);
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), c1, 1), int64_t{1} << 30);
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), c2, 1), 4096);
    EXPECT_EQ(lastLevelCacheBytes(sys.root.c_str(), c3, 1), int64_t{512} << 10)
        << "an unreadable L3 size leaves the L2";
}

TEST(StreamThresholdTest, InputAndOutputNoLongerFitTheCache)
{
    // Each element takes 8 bytes of input and 8 of output, so 32 MiB / 16 = 2^21 elements fill the
    // cache, and 8 MiB / 16 = 2^19.
    EXPECT_EQ(streamMinElementsFor(int64_t{32} << 20), int64_t{1} << 21);
    EXPECT_EQ(streamMinElementsFor(int64_t{8} << 20), int64_t{1} << 19);
    // An unknown cache size must not become a threshold of 0, which would stream at every length.
    EXPECT_EQ(streamMinElementsFor(0), FALLBACK_STREAM_MIN_ELEMENTS);
    EXPECT_EQ(scanStreamMinElements, streamMinElementsFor(processLastLevelCacheBytes()));
}

TEST(CpusTest, AllowedCpusMatchTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // CPU_SETSIZE entries have room for each CPU the mask can hold.
    std::vector<int> cpus(CPU_SETSIZE);
    const int n = allowedCpus(cpus.data(), CPU_SETSIZE);
    ASSERT_EQ(n, CPU_COUNT(&set));
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(CPU_ISSET(static_cast<size_t>(cpus[static_cast<size_t>(i)]), &set));
    int first = -1;
    // The second argument limits what is written, not what is returned, so a caller can detect a
    // list that was cut short.
    EXPECT_EQ(allowedCpus(&first, 1), n) << "the count is of all of them, however few fit";
    EXPECT_EQ(first, cpus[0]);
}

TEST(CpusTest, WorkerKRunsOnTheKthCpuWrapping)
{
    std::vector<int> cpus(CPU_SETSIZE);
    const int n = allowedCpus(cpus.data(), CPU_SETSIZE);
    ASSERT_GT(n, 0);
    // Workers count from 1: worker 1 gets cpus[0], and worker n + 1 wraps to (n + 1 - 1) % n = 0.
    // With a single CPU, worker 2 wraps as well.
    for (int k : {1, 2, n + 1}) {
        int seen = -1, count = -1;
        // Affinity belongs to a thread, so the pinning is done in a short-lived one; pinning the
        // test's own thread would narrow the mask for the tests after it. The join comes before
        // seen and count are read.
        std::thread([&] {
            pinWorker(k, cpus.data(), n);
            count = allowedCpus(&seen, 1);
        }).join();
        EXPECT_EQ(count, 1) << "worker " << k;
        EXPECT_EQ(seen, cpus[static_cast<size_t>((k - 1) % n)]) << "worker " << k;
    }
}

// /proc/cpuinfo as guests write it: the first processor's block is read, a
// missing field stays unknown.
TEST(CpuIdentityTest, FirstProcessorOfACpuinfoText)
{
    struct Case {
        const char* text;
        bool found;
        const char* name;
        int family, model, stepping;
    };
    // The second processor in the first text has other values, which must not replace the first's.
    // "model" is also the start of "model name", so the two keys have to be told apart. In the
    // second text a name alone counts as found, and a stepping that isn't a number stays -1.
    const Case cases[] = {
        {"processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\nmodel\t\t: 2\n"
         "model name\t: AMD EPYC\nstepping\t: 1\nflags\t\t: fpu avx512f\n\n"
         "processor\t: 1\ncpu family\t: 25\nmodel\t\t: 1\nmodel name\t: Other\nstepping\t: 0\n",
         true, "AMD EPYC", 26, 2, 1},
        {"processor\t: 0\nmodel name\t: Some CPU @ 2.00GHz\nstepping\t: unknown\n", true,
         "Some CPU @ 2.00GHz", -1, -1, -1},
        {"processor\t: 0\nBogoMIPS\t: 50.00\n", false, "", -1, -1, -1},
        {"", false, "", -1, -1, -1},
    };
    for (const Case& c : cases) {
        // Used here just as a directory for one file, a new one for each text.
        FakeSysfs sys;
        sys.write("cpuinfo", c.text);
        CpuIdentity id;
        EXPECT_EQ(readCpuIdentity((sys.root + "/cpuinfo").c_str(), &id), c.found) << c.text;
        // The fields are compared even when nothing was found: an empty name and -1 mean unknown.
        EXPECT_STREQ(id.modelName, c.name) << c.text;
        EXPECT_EQ(id.family, c.family) << c.text;
        EXPECT_EQ(id.model, c.model) << c.text;
        EXPECT_EQ(id.stepping, c.stepping) << c.text;
    }
    CpuIdentity id;
    EXPECT_FALSE(readCpuIdentity("/nonexistent/cpuinfo", &id));
    EXPECT_EQ(id.family, -1);
    // this machine's own: cpuid fills what the file lacks
    const CpuIdentity here = processCpuIdentity();
    // The real values depend on the host, so it is checked only that they are known.
    EXPECT_GT(here.family, 0);
    EXPECT_NE(here.modelName[0], '\0');
}

} // namespace
