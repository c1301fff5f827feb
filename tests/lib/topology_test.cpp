// Where the CPUs sit, read from sysfs trees, and how ranks split them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "fake_sysfs.h"
#include "prefixsum/topology.h"

namespace {

using Cpus = std::vector<int>;

// Where the kernel names a CPU's siblings and a node's CPUs, with root as
// /sys/devices/system.
void siblings(const FakeSysfs& sys, int cpu, const char* list, const char* file = "core_cpus_list")
{
    // The older kernels' name for the same list goes in through file. Each call writes one CPU's
    // file, so a core of two threads needs two calls with the same list.
    sys.write("cpu/cpu" + std::to_string(cpu) + "/topology/" + file, list);
}

void node(const FakeSysfs& sys, int n, const char* list)
{
    sys.write("node/node" + std::to_string(n) + "/cpulist", list);
}

// The fake root takes the place of the real sysfs tree, so the places depend on the files a test
// wrote and not on the machine it runs on.
std::vector<cpuPlace_t> placesOf(const FakeSysfs& sys, const Cpus& cpus)
{
    return cpuPlaces(sys.root.c_str(), cpus);
}

TEST(CpuPlacesTest, SiblingsAndNodesAsSysfsNamesThem)
{
    FakeSysfs sys;
    // two nodes of two cores, each with two threads numbered apart (0 and 4)
    for (int c = 0; c < 8; c++) {
        // CPU 5 gives 5 % 4 = 1, hence "1,5", and CPU 1 gets the same text. Both threads of a core
        // have to name the same list, as the core is taken from it.
        const std::string pair = std::to_string(c % 4) + "," + std::to_string(c % 4 + 4);
        siblings(sys, c, pair.c_str());
    }
    // The lists follow the cores: node 0 holds both threads of cores 0 and 1, which makes it two
    // ranges instead of one.
    node(sys, 0, "0-1,4-5");
    node(sys, 1, "2-3,6-7");
    sys.write("node/online", "0-1"); // not a node folder
    // Only some CPUs are asked for, and they come back in the order asked. Core 3 is expected for
    // CPU 7 although CPU 3 is not in the request.
    const std::vector<cpuPlace_t> p = placesOf(sys, {1, 2, 5, 7});
    ASSERT_EQ(p.size(), 4u);
    // Rows are cpu, core, node. A core goes by the lowest CPU of its list and is no running index:
    // CPU 7 reads "3,7", so its core is 3, and "2-3,6-7" puts it on node 1.
    const int expected[4][3] = {{1, 1, 0}, {2, 2, 1}, {5, 1, 0}, {7, 3, 1}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(p[i].cpu, expected[i][0]);
        EXPECT_EQ(p[i].core, expected[i][1]) << "cpu " << p[i].cpu;
        EXPECT_EQ(p[i].node, expected[i][2]) << "cpu " << p[i].cpu;
    }
}

TEST(CpuPlacesTest, OlderKernelsAndMissingFiles)
{
    FakeSysfs sys;
    siblings(sys, 0, "0-1", "thread_siblings_list");
    siblings(sys, 1, "0-1", "thread_siblings_list");
    siblings(sys, 2, "garbage");
    // cpu3 has no files at all, and there is no node folder
    const std::vector<cpuPlace_t> p = placesOf(sys, {0, 1, 2, 3});
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[1].core, 0) << "thread_siblings_list where core_cpus_list is missing";
    EXPECT_EQ(p[2].core, 2) << "an unreadable list leaves the CPU its own core";
    // Without files a CPU still gets a place, as a core of its own on node 0.
    EXPECT_EQ(p[3].core, 3);
    for (const cpuPlace_t& c : p)
        EXPECT_EQ(c.node, 0);
}

// One text for the parser. The cpus are compared only where parses is true; rejected texts leave
// them empty.
struct ListCase {
    const char* name;
    const char* text;
    bool parses;
    Cpus cpus;
};

class CpuListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(CpuListTest, ReadAsTheKernelWritesIt)
{
    const ListCase& c = GetParam();
    // The -1 is a marker no list here yields. A rejected text must leave it in place, and an
    // accepted one must replace it, not append to it: "\n" has to end in an empty vector.
    Cpus got = {-1};
    EXPECT_EQ(parseCpuList(c.text, &got), c.parses);
    EXPECT_EQ(got, c.parses ? c.cpus : Cpus{-1});
    // The empty list is kept out of the round trip, since it is written as "" while the text
    // parsed for it is "\n". "4,1-2,2" comes back sorted and without the repeat, as "1-2,4" or an
    // equal list.
    if (c.parses && !c.cpus.empty()) {
        EXPECT_TRUE(parseCpuList(cpuListText(c.cpus), &got));
        EXPECT_EQ(got, c.cpus) << "written back as " << cpuListText(c.cpus);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CpuListTest,
    ::testing::Values(ListCase{"RangesAndSingles", "0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
                      ListCase{"One", "5", true, {5}},
                      ListCase{"EmptyNode", "\n", true, {}},
                      ListCase{"UnorderedAndRepeated", "4,1-2,2", true, {1, 2, 4}},
                      ListCase{"BackwardsRange", "3-1", false, {}},
                      ListCase{"OpenRange", "0-", false, {}},
                      ListCase{"DoubleComma", "1,,2", false, {}},
                      ListCase{"Words", "cpu0", false, {}}),
    CaseName());

TEST(CpuListTest, RunsAreJoined)
{
    // Two neighbours already make a range, 10-11, while a CPU on its own stays a single number.
    EXPECT_EQ(cpuListText({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
    EXPECT_EQ(cpuListText({5}), "5");
    EXPECT_EQ(cpuListText({}), "");
}

// A machine for the layouts: nCpus CPUs, threadsPerCore of them a core
// (numbered side by side, or apart: 0 and nCpus/2), nNodes nodes of
// contiguous cores (or of alternating CPUs).
struct Machine {
    int nCpus;
    int threadsPerCore;
    bool siblingsApart;
    int nNodes;
    bool nodesAlternate;
};

// Builds the places by arithmetic, without sysfs, so a layout can be tested on a machine that
// doesn't exist. nCpus has to be a multiple of threadsPerCore, or the cores don't come out whole.
std::vector<cpuPlace_t> machinePlaces(const Machine& m)
{
    std::vector<cpuPlace_t> places;
    const int nCores = m.nCpus / m.threadsPerCore;
    for (int c = 0; c < m.nCpus; c++) {
        // As in sysfs, a core is named by its lowest CPU. With 8 CPUs and 2 threads a core, CPU 5
        // is on core 5 % 4 = 1 when siblings sit apart, and on core 5 / 2 * 2 = 4 when side by
        // side.
        const int core = m.siblingsApart ? c % nCores : c / m.threadsPerCore * m.threadsPerCore;
        // Side by side, the core names have gaps (0, 2, 4, 6); the node split below needs them
        // counted 0, 1, 2, 3.
        const int coreIndex = m.siblingsApart ? core : core / m.threadsPerCore;
        // Multiplying before dividing keeps the blocks contiguous: with 8 cores and 2 nodes, core
        // 3 gives 6 / 8 = 0 and core 4 gives 8 / 8 = 1. The alternating form goes by CPU and would
        // tear side-by-side siblings apart, so the machine using it has one thread a core.
        const int node = m.nodesAlternate ? c % m.nNodes : coreIndex * m.nNodes / nCores;
        places.push_back({c, core, node});
    }
    return places;
}

// Both ends are included, as in a kernel list.
Cpus range(int lo, int hi)
{
    Cpus r;
    for (int c = lo; c <= hi; c++)
        r.push_back(c);
    return r;
}

// masks and placed run in parallel, one entry a rank; nWorkers is the count of each rank, not of
// the job.
struct LayoutCase {
    const char* name;
    Machine machine;
    std::vector<Cpus> masks;
    int nWorkers;
    std::vector<Cpus> placed;
};

class PlaceRanksTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PlaceRanksTest, EachRankGetsItsShare)
{
    const LayoutCase& c = GetParam();
    EXPECT_EQ(placeRanks(c.masks, machinePlaces(c.machine), c.nWorkers), c.placed);
}

const Machine FLAT8 = {8, 1, false, 1, false};
const Machine SMT_SIDE_BY_SIDE = {8, 2, false, 1, false};
const Machine SMT_APART = {8, 2, true, 1, false};
const Machine TWO_NODES = {8, 1, false, 2, false};
const Machine ALTERNATING_NODES = {8, 1, false, 2, true};

// The uneven shares fit cuts at rank * CPUs / ranks: 8 CPUs among 3 ranks are cut at 0, 2, 5 and
// 8. On TWO_NODES the ranks are dealt to nodes first, one to node 0 and two to node 1. Threads of
// a core are thinned to one only if the share has enough cores: two cores serve 2 workers as {0,
// 2}, but 3 workers keep all of 0-3.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PlaceRanksTest,
    ::testing::Values(
        LayoutCase{"AllTheSame", FLAT8, {range(0, 7), range(0, 7), range(0, 7), range(0, 7)}, 2,
                   {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
        LayoutCase{"PairsSharing", FLAT8, {range(0, 3), range(0, 3), range(4, 7), range(4, 7)}, 2,
                   {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
        LayoutCase{"PairsSharingUnevenly", FLAT8, {range(0, 2), range(0, 2), range(4, 7)}, 1,
                   {{0}, {1, 2}, {4, 5, 6, 7}}},
        LayoutCase{"AllDisjoint", FLAT8, {{0, 1}, {2, 3}, {4, 5}}, 2, {{0, 1}, {2, 3}, {4, 5}}},
        LayoutCase{"FewerCpusThanWorkers", FLAT8, {range(0, 7), range(0, 7), range(0, 7)}, 4,
                   {{0, 1}, {2, 3, 4}, {5, 6, 7}}},
        LayoutCase{"MoreRanksThanCpus", FLAT8, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 1,
                   {{0}, {0}, {1}, {1}}},
        LayoutCase{"PartialOverlapIsKept", FLAT8, {range(0, 3), range(2, 5)}, 2,
                   {range(0, 3), range(2, 5)}},
        LayoutCase{"OneCpuOfEachCore", SMT_SIDE_BY_SIDE, {range(0, 7), range(0, 7)}, 2,
                   {{0, 2}, {4, 6}}},
        LayoutCase{"SiblingsWhenCoresRunShort", SMT_SIDE_BY_SIDE, {range(0, 7), range(0, 7)}, 3,
                   {range(0, 3), range(4, 7)}},
        LayoutCase{"RanksOutnumberingCoresSplitTheirThreads", SMT_SIDE_BY_SIDE,
                   std::vector<Cpus>(5, range(0, 7)), 1, {{0}, {1, 2}, {3}, {4, 5}, {6, 7}}},
        LayoutCase{"SiblingsNumberedApart", SMT_APART, {range(0, 7), range(0, 7)}, 2,
                   {{0, 1}, {2, 3}}},
        LayoutCase{"ALoneRankOnDistinctCores", SMT_SIDE_BY_SIDE, {range(0, 7)}, 4,
                   {{0, 2, 4, 6}}},
        LayoutCase{"ANodeEach", TWO_NODES, {range(0, 7), range(0, 7)}, 2,
                   {range(0, 3), range(4, 7)}},
        LayoutCase{"RanksNeverStraddleNodes", TWO_NODES, {range(0, 7), range(0, 7), range(0, 7)}, 1,
                   {range(0, 3), {4, 5}, {6, 7}}},
        LayoutCase{"NodesOfAlternateCpus", ALTERNATING_NODES, {range(0, 7), range(0, 7)}, 2,
                   {{0, 2, 4, 6}, {1, 3, 5, 7}}},
        LayoutCase{"EmptyMask", FLAT8, {{}, {}}, 1, {{}, {}}}),
    CaseName());

TEST(PlaceRanksTest, WorkersOfRanksThatShareAMaskNeverMeet)
{
    // every count of ranks that the CPUs can hold apart, on every machine
    for (const Machine& m : {FLAT8, SMT_SIDE_BY_SIDE, SMT_APART, TWO_NODES, ALTERNATING_NODES})
        for (int workers = 1; workers <= 8; workers++)
            for (int ranks = 1; ranks * workers <= 8; ranks++) {
                const auto placed =
                    placeRanks(std::vector<Cpus>(static_cast<size_t>(ranks), range(0, 7)),
                               machinePlaces(m), workers);
                std::vector<int> users(8, 0);
                for (const Cpus& cpus : placed) {
                    // Without this check a list that is too short would pass the overlap count
                    // below.
                    EXPECT_EQ(workerCpus(cpus, workers).size(), static_cast<size_t>(workers));
                    for (int c : workerCpus(cpus, workers))
                        users[static_cast<size_t>(c)]++;
                }
                // At most one, not exactly one: 3 ranks of 2 workers leave two of the 8 CPUs idle.
                for (int c = 0; c < 8; c++)
                    EXPECT_LE(users[static_cast<size_t>(c)], 1)
                        << ranks << " ranks x " << workers << " on machine of "
                        << m.threadsPerCore << " threads a core, " << m.nNodes << " nodes, cpu "
                        << c;
            }
}

TEST(WorkerCpusTest, TheFirstOnesAsTheScanPinsThem)
{
    // Order in the share decides who is pinned where. With more workers than CPUs the list is not
    // padded or repeated, so callers can't index it by worker without checking its size.
    EXPECT_EQ(workerCpus({2, 5, 9}, 2), (Cpus{2, 5}));
    EXPECT_EQ(workerCpus({2, 5, 9}, 4), (Cpus{2, 5, 9}));
    EXPECT_EQ(workerCpus({}, 3), Cpus{});
}

} // namespace
