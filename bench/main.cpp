// prefixsum_bench: the scan beside library peers, the cost of its threads and
// the memory limits of its passes, over element counts and thread counts.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_info.h"
#include "detail/team.h"
#include "fixture.h"
#include "prefixsum/caches.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/contract.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"

namespace {

// "1000,20000" -> counts in lo..hi; false if any is not.
bool parseList(const char* text, int64_t lo, int64_t hi, std::vector<int64_t>& out)
{
    out.clear();
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const long long v = strtoll(p, &end, 10);
        if (end == p || v < lo || v > hi || (*end != ',' && *end != '\0'))
            return false;
        out.push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return !out.empty();
}

// The quick look's grid: the goals' sizes at every second power of ten and
// threads 1, 4 and all, each point timed briefly. The full grid stays the
// default.
constexpr const char* QUICK_MIN_TIME = "--benchmark_min_time=0.01";

void quickLookGrid()
{
    gridSizes = {10000, 1000000, 100000000};
    gridThreads.clear();
    for (int64_t t : {1, 4})
        if (t < allCores())
            gridThreads.push_back(t);
    gridThreads.push_back(allCores());
}

// The limit families' trials take the time each point is timed for, within
// bounds ("0.01" or "0.01s"; a count of iterations, "100x", leaves them).
void trialFromMinTime(const char* text)
{
    char* end = nullptr;
    const double s = strtod(text, &end);
    if (end == text || (*end != '\0' && strcmp(end, "s") != 0) || !(s > 0))
        return;
    trialNs = static_cast<int64_t>(std::min(0.04, std::max(0.004, s)) * 1e9);
}

// Takes --sizes=LIST, --threads=LIST and --quick-look out of argv (the
// lists win over the quick look's grid; its time goes back in unless argv
// has one); false after a message when one does not read.
bool gridArguments(int* argc, char** argv)
{
    int kept = 1;
    bool quick = false, sizes = false, threads = false, minTime = false;
    for (int i = 1; i < *argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--quick-look") == 0) {
            quick = true;
            continue;
        }
        if (strncmp(a, "--benchmark_min_time=", 21) == 0) {
            minTime = true;
            trialFromMinTime(a + 21);
        }
        sizes |= strncmp(a, "--sizes=", 8) == 0;
        threads |= strncmp(a, "--threads=", 10) == 0;
        if (strncmp(a, "--sizes=", 8) == 0) {
            if (!parseList(a + 8, 0, MAX_TOTAL_ELEMENTS, gridSizes)) {
                fprintf(stderr, "prefixsum_bench: --sizes takes counts 0..%d, comma-separated\n",
                        MAX_TOTAL_ELEMENTS);
                return false;
            }
        } else if (strncmp(a, "--threads=", 10) == 0) {
            if (!parseList(a + 10, 1, MAX_THREADS - 1, gridThreads)) {
                fprintf(stderr, "prefixsum_bench: --threads takes counts 1..%d, comma-separated\n",
                        MAX_THREADS - 1);
                return false;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    quickLook = quick;
    if (quick) {
        const std::vector<int64_t> givenSizes = gridSizes, givenThreads = gridThreads;
        quickLookGrid();
        if (sizes)
            gridSizes = givenSizes;
        if (threads)
            gridThreads = givenThreads;
        if (!minTime) { // argv has room: --quick-look itself was taken out
            argv[kept++] = const_cast<char*>(QUICK_MIN_TIME);
            trialFromMinTime(QUICK_MIN_TIME + 21);
        }
    }
    *argc = kept;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    startCpus = allowedCpuList();
    const int nCpus = static_cast<int>(startCpus.size());
    if (startCpus.empty())
        startCpus.push_back(0); // the mask cannot be read: one CPU, so the grid is not empty
    gridThreads = defaultThreadCounts();
    if (!gridArguments(&argc, argv))
        return 1;
    // counts the grid asked for beyond the CPUs measure oversubscription
    // (the default grid stops at the CPUs)
    const int64_t most = *std::max_element(gridThreads.begin(), gridThreads.end());
    if (most > static_cast<int64_t>(startCpus.size()))
        fprintf(stderr,
                "prefixsum_bench: warning: --threads goes up to %ld but this process may use %zu "
                "CPUs: the figures above %zu threads measure oversubscription\n",
                most, startCpus.size(), startCpus.size());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    registerScanFamilies();
    registerTeamFamilies();
    registerPeerFamilies();
    registerMemoryFamilies();
    registerTuningFamilies();
    registerPhaseFamilies();
    registerKernelFamilies();
    registerModelFamilies();

    benchmark::AddCustomContext("scan_kernel", scanKernelName());
    // the machine, so that runs on two of them can be told apart
    const CpuIdentity cpu = processCpuIdentity();
    benchmark::AddCustomContext("cpu_model_name", cpu.modelName[0] != '\0' ? cpu.modelName
                                                                            : "unknown");
    benchmark::AddCustomContext("cpu_family", std::to_string(cpu.family));
    benchmark::AddCustomContext("cpu_model", std::to_string(cpu.model));
    benchmark::AddCustomContext("cpu_stepping", std::to_string(cpu.stepping));
    benchmark::AddCustomContext("l1d_cache_bytes", std::to_string(processCacheBytes(1)));
    benchmark::AddCustomContext("l2_cache_bytes", std::to_string(processCacheBytes(2)));
    benchmark::AddCustomContext("l3_cache_bytes", std::to_string(processCacheBytes(3)));
    benchmark::AddCustomContext("cpus_allowed", std::to_string(nCpus));
    benchmark::AddCustomContext("oversubscribed", most > nCpus ? "yes" : "no");
    benchmark::AddCustomContext("cpus_online", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    benchmark::AddCustomContext("last_level_cache_bytes",
                                std::to_string(processLastLevelCacheBytes()));
    benchmark::AddCustomContext("stream_min_elements", std::to_string(scanStreamMinElements));
    benchmark::AddCustomContext("pin_min_elements", std::to_string(scanPinMinElements));
    // the single-pass scan's tile, the L2 share it came from, and its cut-over
    benchmark::AddCustomContext("chained_tile_elements", std::to_string(chainedTileElements));
    benchmark::AddCustomContext("chained_l2_share_bytes", std::to_string(chainedL2Bytes));
    benchmark::AddCustomContext("chained_min_elements", std::to_string(chainedMinElements));
    benchmark::AddCustomContext("chained_cut_over_threads", std::to_string(chainedCutOverThreads));
    // what the other tuning rules chose, read by tools/tuning_goals.py
    benchmark::AddCustomContext("chained_held_tiles", std::to_string(chainedHeldTiles));
    benchmark::AddCustomContext("chained_ahead", std::to_string(static_cast<int>(chainedAhead)));
    benchmark::AddCustomContext("scan_ahead_lines", std::to_string(scanAheadLines));
    benchmark::AddCustomContext("team_tiles_each",
                                std::to_string(prefixsum::detail::defaultTeamPlan().tilesEach));
    benchmark::AddCustomContext(
        "team_ahead", std::to_string(static_cast<int>(prefixsum::detail::defaultTeamPlan().ahead)));
    // host_name is in the library's own context
    benchmark::AddCustomContext("git_commit", PREFIXSUM_GIT_COMMIT);
    benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
    benchmark::AddCustomContext("build_type", PREFIXSUM_BUILD_TYPE);
    benchmark::AddCustomContext("build_flags", PREFIXSUM_BUILD_FLAGS);
    const char* waitPolicy = getenv("OMP_WAIT_POLICY");
    benchmark::AddCustomContext("omp_wait_policy", waitPolicy != nullptr ? waitPolicy : "(unset)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
