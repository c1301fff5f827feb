/*
 * Turns the CPU lists the kernel publishes in sysfs into a core and a NUMA node for each CPU, and
 * divides CPUs among the ranks started on them. cpuPlaces reads the files, and its result goes to
 * placeRanks, which groups ranks with equal masks and has splitMask divide each group's mask. The
 * division works on whole cores ordered by node and falls back to single CPUs only where ranks
 * outnumber a node's cores. Nothing is kept between calls, and the division touches no files, so
 * it can be run on made-up places.
 */
#include "prefixsum/topology.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

namespace {

// A small sysfs file whole; false if unreadable.
bool readFile(const std::string& path, std::string* text)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[4096];
    const size_t got = fread(buf, 1, sizeof buf - 1, f);
    // The stream's error flag has to be read before fclose ends the stream's life.
    const bool ok = !ferror(f);
    fclose(f);
    if (ok)
        text->assign(buf, got);
    return ok;
}

// CPU -> NUMA node, from every node/nodeK/cpulist under root.
std::map<int, int> nodeOfCpus(const std::string& root)
{
    std::map<int, int> nodeOf;
    DIR* dir = opendir((root + "/node").c_str());
    if (dir == nullptr)
        return nodeOf;
    while (const dirent* e = readdir(dir)) {
        int node = -1;
        char tail = '\0';
        // Exactly one conversion means the name is "node" and a number with nothing after it:
        // "node1" gives 1, "node1x" fills tail too and gives 2, and "possible" gives 0.
        if (sscanf(e->d_name, "node%d%c", &node, &tail) != 1 || node < 0)
            continue;
        std::string text;
        std::vector<int> cpus;
        if (readFile(root + "/node/" + e->d_name + "/cpulist", &text) && parseCpuList(text, &cpus))
            for (int c : cpus)
                nodeOf[c] = node;
    }
    closedir(dir);
    return nodeOf;
}

// The first list that reads, parses and is not empty decides. parseCpuList sorts, so front() is
// the lowest sibling, and all siblings of a core get the same number.
int coreOf(const std::string& root, int cpu)
{
    const std::string dir = root + "/cpu/cpu" + std::to_string(cpu) + "/topology/";
    for (const char* name : {"core_cpus_list", "thread_siblings_list"}) {
        std::string text;
        std::vector<int> siblings;
        if (readFile(dir + name, &text) && parseCpuList(text, &siblings) && !siblings.empty())
            return siblings.front();
    }
    return cpu;
}

struct Core {
    int node;
    std::vector<int> cpus; // those of the mask, increasing
};

// The CPUs of the given cores: one of each while there are enough cores for
// the workers, else all of them.
std::vector<int> cpusOf(const std::vector<const Core*>& cores, int nWorkers)
{
    std::vector<int> cpus;
    // With 4 cores of two CPUs each, 4 workers get 4 CPUs, one a core, while 5 workers get all 8.
    const bool onePerCore = static_cast<int>(cores.size()) >= nWorkers;
    for (const Core* c : cores) {
        if (onePerCore)
            cpus.push_back(c->cpus.front());
        else
            cpus.insert(cpus.end(), c->cpus.begin(), c->cpus.end());
    }
    // Cores {0,4} and {1,5} are appended as 0,4,1,5; sorting restores the increasing order that
    // the masks have.
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

// items split into r contiguous parts whose sizes differ by at most one, the
// longer ones last; with fewer items than parts, neighbouring parts share one.
template <typename T> std::vector<std::vector<T>> splitEvenly(const std::vector<T>& items, int64_t r)
{
    const int64_t c = static_cast<int64_t>(items.size());
    std::vector<std::vector<T>> parts(static_cast<size_t>(r));
    for (int64_t i = 0; i < r && c > 0; i++) {
        // 5 items in 3 parts give the ranges 0-1, 1-3 and 3-5 (end excluded), so sizes 1, 2, 2.
        int64_t lo = i * c / r, hi = (i + 1) * c / r;
        // 2 items in 4 parts would leave parts 0 and 2 empty; widened, the parts hold items 0, 0,
        // 1, 1. As i < r, lo is below c and lo + 1 stays in range.
        if (hi == lo)
            hi = lo + 1;
        parts[static_cast<size_t>(i)].assign(items.begin() + lo, items.begin() + hi);
    }
    return parts;
}

// The shares of the g ranks that were started with one mask.
std::vector<std::vector<int>> splitMask(const std::vector<int>& mask,
                                        const std::map<int, cpuPlace_t>& placeOf, int g,
                                        int nWorkers)
{
    // The key order puts the cores of a node next to each other, which the node numbering below
    // relies on. The pointers taken into this map stay valid because nothing is inserted after
    // them.
    std::map<std::pair<int, int>, Core> byPlace; // ordered by node, then core
    for (int cpu : mask) {
        const auto it = placeOf.find(cpu);
        // A CPU that has no known place counts as a core of its own in node 0.
        const cpuPlace_t p = it != placeOf.end() ? it->second : cpuPlace_t{cpu, cpu, 0};
        Core& c = byPlace[{p.node, p.core}];
        c.node = p.node;
        c.cpus.push_back(cpu);
    }
    std::vector<const Core*> cores;
    std::vector<int> nodes; // distinct, in order
    std::vector<int> nodeIndex; // of each core
    for (const auto& entry : byPlace) {
        const Core& c = entry.second;
        if (nodes.empty() || nodes.back() != c.node)
            nodes.push_back(c.node);
        cores.push_back(&c);
        nodeIndex.push_back(static_cast<int>(nodes.size()) - 1);
    }
    const int nCores = static_cast<int>(cores.size());
    const int nNodes = static_cast<int>(nodes.size());
    // An empty mask gives g empty shares; going on would index nodeIndex, which has no entries
    // then.
    if (nCores == 0)
        return std::vector<std::vector<int>>(static_cast<size_t>(g));
    std::vector<std::vector<int>> shares(static_cast<size_t>(g));
    if (g <= nNodes) {
        // whole nodes to each rank
        std::vector<std::vector<const Core*>> got(static_cast<size_t>(g));
        // Node n goes to rank n * g / nNodes: with 4 nodes and 3 ranks, nodes 0 and 1 go to rank
        // 0, node 2 to rank 1, node 3 to rank 2. As g <= nNodes, no rank is left without a node. A
        // rank alone with its mask also comes through here and gets every core.
        for (int k = 0; k < nCores; k++)
            got[static_cast<size_t>(nodeIndex[static_cast<size_t>(k)] * g / nNodes)].push_back(
                cores[static_cast<size_t>(k)]);
        for (int m = 0; m < g; m++)
            shares[static_cast<size_t>(m)] = cpusOf(got[static_cast<size_t>(m)], nWorkers);
        return shares;
    }
    // each rank to the node of the core at its centre, then each node's cores
    // split among its ranks; where they outnumber the cores, its CPUs
    std::vector<std::vector<int>> ranksOf(static_cast<size_t>(nNodes));
    for (int m = 0; m < g; m++) {
        // With 8 cores in two nodes of 4 and 3 ranks, the centres are cores 1, 4 and 6, so rank 0
        // goes to node 0 and ranks 1 and 2 to node 1. 2m + 1 < 2g keeps the centre below nCores.
        const int64_t centre = (2 * int64_t{m} + 1) * nCores / (2 * int64_t{g});
        ranksOf[static_cast<size_t>(nodeIndex[static_cast<size_t>(centre)])].push_back(m);
    }
    for (int n = 0; n < nNodes; n++) {
        std::vector<const Core*> own;
        std::vector<int> threads;
        for (int k = 0; k < nCores; k++)
            if (nodeIndex[static_cast<size_t>(k)] == n) {
                own.push_back(cores[static_cast<size_t>(k)]);
                // CPUs are listed core by core, so a contiguous part takes siblings together where
                // it can.
                threads.insert(threads.end(), own.back()->cpus.begin(), own.back()->cpus.end());
            }
        const std::vector<int>& ranks = ranksOf[static_cast<size_t>(n)];
        const int64_t r = static_cast<int64_t>(ranks.size());
        // A node that holds no rank's centre has r = 0 and takes this branch, where both loops run
        // zero times and nothing is divided by r.
        if (r <= static_cast<int64_t>(own.size())) {
            const auto parts = splitEvenly(own, r);
            for (int64_t i = 0; i < r; i++)
                shares[static_cast<size_t>(ranks[static_cast<size_t>(i)])] =
                    cpusOf(parts[static_cast<size_t>(i)], nWorkers);
        } else {
            auto parts = splitEvenly(threads, r);
            for (int64_t i = 0; i < r; i++) {
                std::vector<int>& mine = parts[static_cast<size_t>(i)];
                // Cores {0,3}, {1,4}, {2,5} split among 4 ranks give {0}, {3,1}, {4}, {2,5}; the
                // second part needs sorting.
                std::sort(mine.begin(), mine.end());
                shares[static_cast<size_t>(ranks[static_cast<size_t>(i)])] = mine;
            }
        }
    }
    return shares;
}

} // namespace

// Numbers gather in a local list that is handed over only at the end, so a failure halfway leaves
// the caller's vector as it was. Empty text is a valid, empty list, and a comma at the end is
// accepted.
bool parseCpuList(const std::string& text, std::vector<int>* cpus)
{
    std::vector<int> found;
    const char* p = text.c_str();
    auto skipSpace = [&p] {
        while (*p == ' ' || *p == '\n' || *p == '\t')
            p++;
    };
    skipSpace();
    while (*p != '\0') {
        char* end = nullptr;
        const long lo = strtol(p, &end, 10);
        // No digits, a negative number or one above the bound ends the parse. The bound keeps the
        // values within int and limits how many CPUs a single range can add.
        if (end == p || lo < 0 || lo > (1 << 22))
            return false;
        long hi = lo;
        p = end;
        if (*p == '-') {
            hi = strtol(p + 1, &end, 10);
            if (end == p + 1 || hi < lo || hi > (1 << 22))
                return false;
            p = end;
        }
        for (long c = lo; c <= hi; c++)
            found.push_back(static_cast<int>(c));
        skipSpace();
        if (*p == ',')
            p++;
        else if (*p != '\0')
            return false;
        skipSpace();
    }
    // Ranges may come in any order and overlap: "8,0-3,2" becomes 0,1,2,3,8.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    *cpus = found;
    return true;
}

std::string cpuListText(const std::vector<int>& cpus)
{
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        // Extends j to the end of the run that starts at i: for 0,1,2,3,8 it stops at index 3,
        // giving "0-3", and the next round starts at 8.
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            j++;
        if (!text.empty())
            text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) {
            text += '-';
            text += std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

std::vector<cpuPlace_t> cpuPlaces(const char* root, const std::vector<int>& cpus)
{
    // The node lists are read once for all CPUs, the core files once for each CPU.
    const std::map<int, int> nodeOf = nodeOfCpus(root);
    std::vector<cpuPlace_t> places;
    for (int cpu : cpus) {
        const auto it = nodeOf.find(cpu);
        places.push_back({cpu, coreOf(root, cpu), it != nodeOf.end() ? it->second : 0});
    }
    return places;
}

std::vector<std::vector<int>> placeRanks(const std::vector<std::vector<int>>& masks,
                                         const std::vector<cpuPlace_t>& places, int nWorkers)
{
    std::map<int, cpuPlace_t> placeOf;
    for (const cpuPlace_t& p : places)
        placeOf[p.cpu] = p;
    std::vector<std::vector<int>> placed(masks.size());
    std::vector<bool> done(masks.size(), false);
    for (size_t i = 0; i < masks.size(); i++) {
        if (done[i])
            continue;
        std::vector<size_t> group;
        // Masks match only if equal element by element. Ranks join the group in increasing order,
        // and since share m goes to the group's m-th member, lower ranks get the lower shares.
        for (size_t j = i; j < masks.size(); j++)
            if (!done[j] && masks[j] == masks[i]) {
                group.push_back(j);
                done[j] = true;
            }
        const std::vector<std::vector<int>> shares =
            splitMask(masks[i], placeOf, static_cast<int>(group.size()), nWorkers);
        for (size_t m = 0; m < group.size(); m++)
            placed[group[m]] = shares[m];
    }
    return placed;
}

std::vector<int> workerCpus(const std::vector<int>& cpus, int nWorkers)
{
    // A count of zero or less gives no CPUs; a negative one cast straight to size_t would become
    // huge and select them all.
    const size_t n = std::min(cpus.size(), static_cast<size_t>(nWorkers > 0 ? nWorkers : 0));
    return std::vector<int>(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(n));
}
