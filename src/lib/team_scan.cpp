// The team's scans: the public entry points, their argument checks, and the
// three ways a call runs (the caller alone, two passes over one chunk per
// participant, one pass over tiles taken by ticket with decoupled
// look-back), generic over the element type.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "detail/chunk_scan.h"
#include "detail/scan_kernels.h"
#include "detail/team.h"
#include "detail/tile_scan.h"

using namespace prefixsum::detail;

namespace {

// Integers are added as the unsigned type of their width (wrapping is
// defined there, and signed and unsigned share their bits); floats as
// themselves.
template <typename T> struct AccumulatorOf;
template <> struct AccumulatorOf<int32_t> { using type = uint32_t; };
template <> struct AccumulatorOf<uint32_t> { using type = uint32_t; };
template <> struct AccumulatorOf<int64_t> { using type = uint64_t; };
template <> struct AccumulatorOf<uint64_t> { using type = uint64_t; };
template <> struct AccumulatorOf<float> { using type = float; };
template <> struct AccumulatorOf<double> { using type = double; };


// A call by tiles: the tile engine on the call's participants, its ticket
// and count of tiles done in the call's slot.
template <typename U> void runTilesJob(prefixsum_team*, TeamCall* call, int)
{
    TileJob<U> job;
    memcpy(&job, call->job, sizeof job);
    job.ticket = &call->ticket;
    job.tilesDone = &call->tilesDone;
    runTiles<U, false>(job, nullptr);
}

// A call by chunks: the chunk engine, one chunk per planned participant
// whoever wakes, so that the partition and the order of additions depend on
// n and the team alone.
template <typename U> void runChunksJob(prefixsum_team* team, TeamCall* call, int p)
{
    ChunkJob<U> job;
    memcpy(&job, call->job, sizeof job);
    job.sums = team->sums;
    runChunks(job, p, call->participants, [call] { teamBarrier(call); });
}

template <typename U>
U scanOnTeam(prefixsum_team* team, const U* in, U* out, int64_t n, U init, bool exclusive)
{
    const TeamPlan& plan = team->plan;
    const TeamChoice choice = teamChoice(team, n, int64_t{sizeof(U)});
    const ScanKernels<U>* kernels = &bestScanKernels<U>();
    const int64_t bytes = n * int64_t{sizeof(U)};
    const bool stream = bytes >= plan.streamBytes;
    static_assert(sizeof(TileJob<U>) <= sizeof(TeamCall::job), "the call holds a copy of the job");
    static_assert(sizeof(ChunkJob<U>) <= sizeof(TeamCall::job), "the call holds a copy of the job");
    if (choice.tileElements > 0) {
        TileJob<U> job{};
        job.in = in;
        job.out = out;
        job.n = n;
        job.init = init;
        job.tileElements = choice.tileElements;
        job.nTiles = (n + job.tileElements - 1) / job.tileElements;
        job.kernels = kernels;
        // Held tiles hide the look-backs' waits on memory; in cache a held
        // tile is only one more a taker off its CPU keeps from the others.
        const int held = bytes >= plan.chainedBytes ? plan.heldTiles : 1;
        job.held = held < 1 ? 1 : held > MAX_HELD_TILES ? MAX_HELD_TILES : held;
        job.stealSpins = plan.stealSpins;
        job.ahead = plan.ahead;
        job.exclusive = exclusive;
        job.stream = stream;
        job.ordered = std::is_floating_point_v<U>;
        // no room for the status words: two passes need none
        if (teamReserveTiles(team, job.nTiles)) {
            job.words = team->tiles;
            job.epoch = ++team->epoch;
            TeamCall* call = teamStart(team, runTilesJob<U>, &job, sizeof job, choice.participants);
            runTilesJob<U>(team, call, 0);
            // done when every tile is: workers that have not woken yet find
            // none left, and leave the arrays alone
            for (int spins = 0; call->tilesDone.load(std::memory_order_acquire) < job.nTiles; spins++)
                teamPause(spins);
            return tilesTotal(job);
        }
    }
    if (choice.participants >= 2) {
        const ChunkJob<U> job{in, out, n, init, kernels, nullptr, choice.participants, exclusive,
                              stream};
        TeamCall* call = teamStart(team, runChunksJob<U>, &job, sizeof job, choice.participants);
        runChunksJob<U>(team, call, 0);
        teamSettle(team, call); // every chunk is written
        ChunkJob<U> done = job;
        done.sums = team->sums;
        return chunksTotal(done);
    }
    return kernels->scan[exclusive ? 1 : 0](in, out, n, init, stream);
}

bool overlapsUnequal(const void* in, const void* out, int64_t bytes)
{
    const auto a = reinterpret_cast<uintptr_t>(in);
    const auto b = reinterpret_cast<uintptr_t>(out);
    const auto len = static_cast<uintptr_t>(bytes);
    return a != b && a < b + len && b < a + len;
}

// The top of the user address space: 128 TiB with 4-level paging; where
// an array lies above it the kernel maps 5-level, up to 64 PiB.
constexpr uintptr_t USER_TOP_4LEVEL = uintptr_t{1} << 47;
constexpr uintptr_t USER_TOP_5LEVEL = uintptr_t{1} << 56;

// Whether bytes from p fit below the top of the address space.
bool fitsAddressSpace(const void* p, uintptr_t bytes)
{
    const auto a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t top = a >= USER_TOP_4LEVEL ? USER_TOP_5LEVEL : USER_TOP_4LEVEL;
    return a <= top && bytes <= top - a;
}

template <typename T, bool EXCLUSIVE>
int scanCall(prefixsum_team* team, const T* in, T* out, int64_t n, T init, T* total)
{
    using U = typename AccumulatorOf<T>::type;
    if (team == nullptr)
        return PREFIXSUM_E_TEAM;
    if (n < 0 || n > INT64_MAX / int64_t{sizeof(T)})
        return PREFIXSUM_E_COUNT;
    const auto bytes = static_cast<uintptr_t>(n) * sizeof(T);
    if (n > 0 && ((in != nullptr && !fitsAddressSpace(in, bytes)) ||
                  (out != nullptr && !fitsAddressSpace(out, bytes))))
        return PREFIXSUM_E_COUNT;
    if (n > 0 && (in == nullptr || out == nullptr ||
                  overlapsUnequal(in, out, n * int64_t{sizeof(T)})))
        return PREFIXSUM_E_ARG;
    U sum = fromBits<U>(toBits(init));
    if (n > 0) {
        if (teamForked(team))
            teamAdopt(team); // the workers stayed in the parent
        if (teamLock(&team->lock) != 0)
            return PREFIXSUM_E_REENTRY; // its own thread holds it
        sum = scanOnTeam<U>(team, reinterpret_cast<const U*>(in), reinterpret_cast<U*>(out), n,
                            sum, EXCLUSIVE);
        teamUnlock(&team->lock);
    }
    if (total != nullptr)
        *total = fromBits<T>(toBits(sum));
    return PREFIXSUM_OK;
}

} // namespace


#define PREFIXSUM_PAIR(SUFFIX, T)                                                                 \
    int prefixsum_inclusive_##SUFFIX(prefixsum_team* team, const T* in, T* out, int64_t n,        \
                                     T* total)                                                    \
    {                                                                                             \
        return scanCall<T, false>(team, in, out, n, T{0}, total);                                 \
    }                                                                                             \
    int prefixsum_exclusive_##SUFFIX(prefixsum_team* team, const T* in, T* out, int64_t n,        \
                                     T init, T* total)                                            \
    {                                                                                             \
        return scanCall<T, true>(team, in, out, n, init, total);                                  \
    }

extern "C" {
PREFIXSUM_PAIR(i64, int64_t)
PREFIXSUM_PAIR(u64, uint64_t)
PREFIXSUM_PAIR(i32, int32_t)
PREFIXSUM_PAIR(u32, uint32_t)
PREFIXSUM_PAIR(f32, float)
PREFIXSUM_PAIR(f64, double)
}
