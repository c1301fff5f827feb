// prefixsum_exchange_bench: what the distributed scan's exchange costs, one
// 8-byte MPI_Exscan a call, beside one hop between two ranks, over the ranks
// of an MPI job. Rank 0 prints one line a measurement, fields as key=value:
//   hop ranks=P hosts=H pair=0-Q calls=N repeat=R median_us=.. min_us=.. max_us=..
//   exscan ranks=P hosts=H algorithm=A mode=M calls=N repeat=R median_us=.. min_us=.. max_us=..
// The hop is half a ping-pong round trip between rank 0 and the last rank Q.
// The modes of the scan:
//   path  the critical path of one call: the last rank hands its result back
//         to rank 0 before rank 0 starts the next call; the hop back is taken
//         off, so a chain of P-1 hops reads (P-1) x hop.
//   loop  calls back to back, timed on the slowest rank: consecutive calls of
//         a chain overlap, so this reads far below the path.
//   work  as the program calls it: --work-us of work (the phases), plus up to
//         --jitter-us more drawn per rank and call, before each call; reads
//         the time a call adds to that work.
// Each repetition measures every one of them in turn, so noise spreads over
// all; the figures are over the repetitions (each the mean of N calls).
//
// Options: --algorithm=fixed|linear|recursive_doubling picks Open MPI's exscan
// algorithm through the MPI tool interface before MPI starts (fixed: Open
// MPI's built-in choice; the line names what was in force, "library" where the
// MPI has no such setting); --calls=N (1000), --repeat=R (5), --work-us=W
// (100), --jitter-us=J (0), --modes=hop,path,loop,work (those measured).
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prefixsum/chronometer.h"

namespace {

int rank, nRanks;

struct options_t {
    const char* algorithm = nullptr; // null: leave the library's choice
    long calls = 1000;
    long repeat = 5;
    double workUs = 100;
    double jitterUs = 0;
    bool modes[4] = {true, true, true, true}; // hop, path, loop, work
};

const char* const MODE_NAMES[4] = {"hop", "path", "loop", "work"};

// "path,work" -> the modes named; false if one is not a mode
bool readModes(const char* text, bool modes[4])
{
    bool any = false;
    for (int m = 0; m < 4; m++)
        modes[m] = false;
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        int m = 0;
        while (m < 4 && name != MODE_NAMES[m])
            m++;
        if (m == 4)
            return false;
        modes[m] = any = true;
        start = comma + 1;
    }
    return any;
}

double nowUs()
{
    return static_cast<double>(monotonicNs()) / 1e3;
}

void spinUs(double us)
{
    const double until = nowUs() + us;
    while (nowUs() < until) {
    }
}

bool readNumber(const char* text, double lo, double hi, double* v)
{
    char* end = nullptr;
    *v = strtod(text, &end);
    return end != text && *end == '\0' && *v >= lo && *v <= hi;
}

// false, after a one-line message from rank 0, when an option does not read
bool readOptions(int argc, char** argv, options_t* o)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* eq = strchr(a, '=');
        const std::string name = eq != nullptr ? std::string(a, static_cast<size_t>(eq - a)) : a;
        const char* value = eq != nullptr ? eq + 1 : "";
        double v = 0;
        bool ok = true;
        if (name == "--algorithm") {
            ok = strcmp(value, "fixed") == 0 || strcmp(value, "linear") == 0 ||
                 strcmp(value, "recursive_doubling") == 0;
            o->algorithm = value;
        } else if (name == "--calls" && (ok = readNumber(value, 1, 1e9, &v))) {
            o->calls = static_cast<long>(v);
        } else if (name == "--repeat" && (ok = readNumber(value, 1, 1e6, &v))) {
            o->repeat = static_cast<long>(v);
        } else if (name == "--work-us" && (ok = readNumber(value, 0, 1e7, &v))) {
            o->workUs = v;
        } else if (name == "--jitter-us" && (ok = readNumber(value, 0, 1e7, &v))) {
            o->jitterUs = v;
        } else if (name == "--modes") {
            ok = readModes(value, o->modes);
        } else if (name != "--calls" && name != "--repeat" && name != "--work-us" &&
                   name != "--jitter-us") {
            if (rank == 0)
                fprintf(stderr, "prefixsum_exchange_bench: unknown option %s\n", a);
            return false;
        }
        if (!ok) {
            if (rank == 0)
                fprintf(stderr, "prefixsum_exchange_bench: %s does not take '%s'\n",
                        name.c_str(), value);
            return false;
        }
    }
    return true;
}

// An integer setting of the MPI library by name, through the tool interface;
// false where the library has no such setting.
bool cvar(const char* name, int* value, bool write)
{
    int index = -1, count = 0;
    MPI_T_cvar_handle handle;
    if (MPI_T_cvar_get_index(name, &index) != MPI_SUCCESS ||
        MPI_T_cvar_handle_alloc(index, nullptr, &handle, &count) != MPI_SUCCESS)
        return false;
    const bool ok = count == 1 && (write ? MPI_T_cvar_write(handle, value)
                                         : MPI_T_cvar_read(handle, value)) == MPI_SUCCESS;
    MPI_T_cvar_handle_free(&handle);
    return ok;
}

// Open MPI's tuned component: its exscan algorithm, forced by name. Its
// switch to dynamic rules cannot be set through the tool interface (it is
// read-only there), so both go in the environment, where Open MPI reads its
// settings as it starts; other libraries ignore them.
void forceAlgorithm(const char* name)
{
    const bool fixed = strcmp(name, "fixed") == 0;
    setenv("OMPI_MCA_coll_tuned_use_dynamic_rules", fixed ? "0" : "1", 1);
    setenv("OMPI_MCA_coll_tuned_exscan_algorithm",
           fixed ? "0" : strcmp(name, "linear") == 0 ? "1" : "2", 1);
}

// The exscan algorithm in force, once MPI runs.
const char* algorithmInForce()
{
    int provided, dynamic = 0, algorithm = 0;
    if (MPI_T_init_thread(MPI_THREAD_SINGLE, &provided) != MPI_SUCCESS)
        return "library";
    const bool known = cvar("coll_tuned_use_dynamic_rules", &dynamic, false) &&
                       cvar("coll_tuned_exscan_algorithm", &algorithm, false);
    MPI_T_finalize();
    if (!known)
        return "library";
    if (dynamic == 0 || algorithm == 0)
        return "fixed";
    return algorithm == 1 ? "linear" : algorithm == 2 ? "recursive_doubling" : "other";
}

int hostCount()
{
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int len = 0;
    MPI_Get_processor_name(name, &len);
    std::vector<char> all(static_cast<size_t>(nRanks) * MPI_MAX_PROCESSOR_NAME);
    MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                  MPI_CHAR, MPI_COMM_WORLD);
    std::vector<std::string> names;
    for (int r = 0; r < nRanks; r++)
        names.emplace_back(&all[static_cast<size_t>(r) * MPI_MAX_PROCESSOR_NAME]);
    std::sort(names.begin(), names.end());
    return static_cast<int>(std::unique(names.begin(), names.end()) - names.begin());
}

// Half the round trip of an 8-byte ping-pong between rank 0 and the last
// rank, in microseconds, on rank 0.
double hopUs(long calls)
{
    const int other = nRanks - 1;
    uint64_t v = 0;
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = nowUs();
    for (long i = 0; i < calls && other > 0; i++) {
        if (rank == 0) {
            MPI_Send(&v, 1, MPI_UINT64_T, other, 0, MPI_COMM_WORLD);
            MPI_Recv(&v, 1, MPI_UINT64_T, other, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        } else if (rank == other) {
            MPI_Recv(&v, 1, MPI_UINT64_T, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            v++;
            MPI_Send(&v, 1, MPI_UINT64_T, 0, 0, MPI_COMM_WORLD);
        }
    }
    return (nowUs() - t0) / static_cast<double>(calls) / 2;
}

uint64_t exscan(uint64_t mine)
{
    uint64_t before = 0;
    MPI_Exscan(&mine, &before, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    return rank == 0 ? 0 : before;
}

// Each call starts on rank 0 only once the previous one reached the last
// rank: microseconds a call, with the hop back included, on rank 0.
double pathUs(long calls)
{
    const int last = nRanks - 1;
    uint64_t token = 0;
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = nowUs();
    for (long i = 0; i < calls; i++) {
        if (rank == 0 && i > 0 && last > 0)
            MPI_Recv(&token, 1, MPI_UINT64_T, last, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        const uint64_t before = exscan(token + static_cast<uint64_t>(rank) + 1);
        if (rank == last && last > 0)
            MPI_Send(&before, 1, MPI_UINT64_T, 0, 1, MPI_COMM_WORLD);
    }
    if (rank == 0 && last > 0)
        MPI_Recv(&token, 1, MPI_UINT64_T, last, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return (nowUs() - t0) / static_cast<double>(calls);
}

// Calls after workUs (+ jitter) each: microseconds a call on the slowest
// rank, on rank 0.
double loopUs(long calls, double workUs, double jitterUs, uint64_t* seed)
{
    uint64_t v = 1;
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = nowUs();
    for (long i = 0; i < calls; i++) {
        if (workUs > 0 || jitterUs > 0) {
            *seed = *seed * 6364136223846793005u + 1442695040888963407u;
            spinUs(workUs + jitterUs * static_cast<double>(*seed >> 11) / 9007199254740992.0);
        }
        v = exscan(v) + 1;
    }
    const double mine = (nowUs() - t0) / static_cast<double>(calls);
    double slowest = mine;
    MPI_Reduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    return slowest;
}

struct series_t {
    std::vector<double> us;
    void print(const char* head, const options_t& o) const
    {
        const auto [least, most] = std::minmax_element(us.begin(), us.end());
        printf("%s calls=%ld repeat=%ld median_us=%.3f min_us=%.3f max_us=%.3f\n", head, o.calls,
               o.repeat, medianOf(us), *least, *most);
    }
};

} // namespace

int main(int argc, char* argv[])
{
    options_t o;
    // the algorithm is read before MPI starts; rank 0 checks the options again below
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--algorithm=", 12) == 0)
            o.algorithm = argv[i] + 12;
    if (o.algorithm != nullptr)
        forceAlgorithm(o.algorithm);
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided) != MPI_SUCCESS) {
        fprintf(stderr, "prefixsum_exchange_bench: MPI could not be started\n");
        return 1;
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nRanks);
    if (!readOptions(argc, argv, &o)) {
        MPI_Finalize();
        return 2;
    }
    const int hosts = hostCount();
    const char* algorithm = algorithmInForce();
    if (o.algorithm != nullptr && strcmp(algorithm, o.algorithm) != 0 && rank == 0)
        fprintf(stderr, "prefixsum_exchange_bench: warning: %s asked for, %s in force\n",
                o.algorithm, algorithm);

    uint64_t seed = 0x9e3779b97f4a7c15u * static_cast<uint64_t>(rank + 1);
    series_t hop, path, loop, work;
    // the path takes off one hop: measured with it when not asked for
    const bool hopNeeded = o.modes[0] || o.modes[1];
    for (long r = 0; r < o.repeat; r++) {
        const double h = hopNeeded ? hopUs(o.calls) : 0;
        hop.us.push_back(h);
        if (o.modes[1])
            path.us.push_back(pathUs(o.calls) - (nRanks > 1 ? h : 0));
        if (o.modes[2])
            loop.us.push_back(loopUs(o.calls, 0, 0, &seed));
        if (o.modes[3])
            work.us.push_back(loopUs(o.calls, o.workUs, o.jitterUs, &seed) - o.workUs -
                              o.jitterUs / 2);
    }
    if (rank == 0) {
        char head[256];
        snprintf(head, sizeof head, "hop ranks=%d hosts=%d pair=0-%d", nRanks, hosts, nRanks - 1);
        if (o.modes[0])
            hop.print(head, o);
        const series_t* series[] = {&hop, &path, &loop, &work};
        for (int m = 1; m < 4; m++) {
            if (!o.modes[m])
                continue;
            snprintf(head, sizeof head, "exscan ranks=%d hosts=%d algorithm=%s mode=%s", nRanks,
                     hosts, algorithm, MODE_NAMES[m]);
            if (m == 3)
                snprintf(head + strlen(head), sizeof head - strlen(head),
                         " work_us=%g jitter_us=%g", o.workUs, o.jitterUs);
            series[m]->print(head, o);
        }
    }
    MPI_Finalize();
    return 0;
}
