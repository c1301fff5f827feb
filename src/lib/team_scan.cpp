// The team's scans: the public entry points, their argument checks, and the
// three ways a call runs (the caller alone, two passes over one chunk per
// participant, one pass over tiles taken by ticket with decoupled
// look-back), generic over the element type.
#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prefixsum/chained_scan.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"
#include "team_internal.h"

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

constexpr int64_t LINE_BYTES = 64;
// Lines a prefetch runs ahead of the sums of the tile read ahead (as the
// project's kernels do).
constexpr int64_t AHEAD_LINES = 64;

template <typename U> uint64_t toBits(U v)
{
    uint64_t b = 0;
    memcpy(&b, &v, sizeof v);
    return b;
}

template <typename U> U fromBits(uint64_t b)
{
    U v;
    memcpy(&v, &b, sizeof v);
    return v;
}

// --- generic kernels --------------------------------------------------------------

// Sum of p[0..n) in one lane per element of a line, the lanes then added
// pairwise: the order is fixed, so calls over the same data agree.
template <typename U> U sumGeneric(const U* p, int64_t n)
{
    constexpr int64_t L = LINE_BYTES / int64_t{sizeof(U)};
    U acc[static_cast<size_t>(L)] = {};
    int64_t i = 0;
    for (; i + L <= n; i += L)
        for (int64_t j = 0; j < L; j++)
            acc[j] += p[i + j];
    for (int64_t w = L / 2; w > 0; w /= 2)
        for (int64_t j = 0; j < w; j++)
            acc[j] += acc[j + w];
    U s = acc[0];
    for (; i < n; i++)
        s += p[i];
    return s;
}

// One line of running sums from s, the sum after it returned; with STREAM
// stored past the cache (out is line-aligned then).
template <typename U, bool EXCLUSIVE, bool STREAM> U scanLine(const U* in, U* out, U s)
{
    constexpr int64_t L = LINE_BYTES / int64_t{sizeof(U)};
    alignas(64) U line[static_cast<size_t>(L)];
    U* to = STREAM ? line : out;
    for (int64_t j = 0; j < L; j++) {
        const U x = in[j];
        if (EXCLUSIVE) {
            to[j] = s;
            s += x;
        } else {
            s += x;
            to[j] = s;
        }
    }
    if (STREAM)
        for (int64_t b = 0; b < L; b += 16 / int64_t{sizeof(U)})
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + b),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(line + b)));
    return s;
}

// 32-bit integers four lanes at a time: each vector's own prefix by two
// shifted adds, chained through its last lane; an exclusive sum is the
// inclusive one less the element (exact in wrapping arithmetic).
template <bool EXCLUSIVE, bool STREAM> uint32_t scanLine32(const uint32_t* in, uint32_t* out, uint32_t s)
{
    const __m128i carry = _mm_set1_epi32(static_cast<int>(s));
    __m128i x[4], p[4];
    for (int k = 0; k < 4; k++) {
        x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
        p[k] = _mm_add_epi32(x[k], _mm_slli_si128(x[k], 4));
        p[k] = _mm_add_epi32(p[k], _mm_slli_si128(p[k], 8));
        if (k > 0)
            p[k] = _mm_add_epi32(p[k], _mm_shuffle_epi32(p[k - 1], 0xff));
    }
    for (int k = 0; k < 4; k++) {
        __m128i v = _mm_add_epi32(p[k], carry);
        if (EXCLUSIVE)
            v = _mm_sub_epi32(v, x[k]);
        if (STREAM)
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4 * k), v);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), v);
    }
    return s + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(p[3], 0xff)));
}

template <> uint32_t scanLine<uint32_t, false, false>(const uint32_t* in, uint32_t* out, uint32_t s)
{
    return scanLine32<false, false>(in, out, s);
}
template <> uint32_t scanLine<uint32_t, false, true>(const uint32_t* in, uint32_t* out, uint32_t s)
{
    return scanLine32<false, true>(in, out, s);
}
template <> uint32_t scanLine<uint32_t, true, false>(const uint32_t* in, uint32_t* out, uint32_t s)
{
    return scanLine32<true, false>(in, out, s);
}
template <> uint32_t scanLine<uint32_t, true, true>(const uint32_t* in, uint32_t* out, uint32_t s)
{
    return scanLine32<true, true>(in, out, s);
}

// The running sums of in[0..n) from s into out (inclusive or exclusive),
// the sum after the last element returned. With STREAM the full lines are
// stored past the cache. With an ahead range, a line of it is prefetched
// and one summed (into *aheadSum, which ends holding its whole sum) for each
// line scanned, so that the range is read while this one is written.
template <typename U, bool EXCLUSIVE, bool STREAM>
U scanGeneric(const U* in, U* out, int64_t n, U s, const U* ahead, int64_t nAhead, U* aheadSum)
{
    constexpr int64_t L = LINE_BYTES / int64_t{sizeof(U)};
    auto step = [&s](U x) {
        if (EXCLUSIVE) {
            const U before = s;
            s += x;
            return before;
        }
        s += x;
        return s;
    };
    int64_t i = 0;
    if (STREAM)
        for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & (LINE_BYTES - 1)) != 0; i++)
            out[i] = step(in[i]);
    U acc[static_cast<size_t>(L)] = {};
    int64_t summed = 0;
    const int64_t sumTo = nAhead & ~(L - 1);
    const U* prefetched = ahead;
    const U* const aheadEnd = ahead + nAhead;
    if (ahead != nullptr)
        for (int64_t d = 0; d < AHEAD_LINES && prefetched < aheadEnd; d++, prefetched += L)
            _mm_prefetch(reinterpret_cast<const char*>(prefetched), _MM_HINT_T1);
    for (; i + L <= n; i += L) {
        if (ahead != nullptr) {
            if (prefetched < aheadEnd) {
                _mm_prefetch(reinterpret_cast<const char*>(prefetched), _MM_HINT_T1);
                prefetched += L;
            }
            if (summed < sumTo) {
                for (int64_t j = 0; j < L; j++)
                    acc[j] += ahead[summed + j];
                summed += L;
            }
        }
        s = scanLine<U, EXCLUSIVE, STREAM>(in + i, out + i, s);
    }
    for (; i < n; i++)
        out[i] = step(in[i]);
    if (ahead != nullptr) {
        for (int64_t w = L / 2; w > 0; w /= 2)
            for (int64_t j = 0; j < w; j++)
                acc[j] += acc[j + w];
        *aheadSum = acc[0] + sumGeneric(ahead + summed, nAhead - summed);
    }
    if (STREAM)
        _mm_sfence();
    return s;
}

// What a call runs on a range: its sum, its scan, and its scan while the
// next range is read and summed. 64-bit inclusive scans run the project's
// kernels (the variant the CPU supports); the others the generic ones.
template <typename U, bool EXCLUSIVE> struct Kernels {
    static U sum(const U* in, int64_t first, int64_t last)
    {
        return sumGeneric(in + first, last - first);
    }
    static U scan(const U* in, U* out, int64_t first, int64_t last, U s, bool stream)
    {
        return stream ? scanGeneric<U, EXCLUSIVE, true>(in + first, out + first, last - first, s,
                                                        nullptr, 0, nullptr)
                      : scanGeneric<U, EXCLUSIVE, false>(in + first, out + first, last - first,
                                                         s, nullptr, 0, nullptr);
    }
    static U scanAhead(const U* in, U* out, int64_t first, int64_t last, U s, bool stream,
                       int64_t aheadFirst, int64_t aheadLast)
    {
        U aheadSum{};
        if (stream)
            scanGeneric<U, EXCLUSIVE, true>(in + first, out + first, last - first, s,
                                            in + aheadFirst, aheadLast - aheadFirst, &aheadSum);
        else
            scanGeneric<U, EXCLUSIVE, false>(in + first, out + first, last - first, s,
                                             in + aheadFirst, aheadLast - aheadFirst, &aheadSum);
        return aheadSum;
    }
};

// int64_t and the project's TYPE are both long here: signed and unsigned
// views of the same 64-bit words.
const TYPE* asType(const uint64_t* p)
{
    return reinterpret_cast<const TYPE*>(p);
}
TYPE* asType(uint64_t* p)
{
    return reinterpret_cast<TYPE*>(p);
}

template <> struct Kernels<uint64_t, false> {
    static uint64_t sum(const uint64_t* in, int64_t first, int64_t last)
    {
        return chunkSum(asType(in), first, last);
    }
    static uint64_t scan(const uint64_t* in, uint64_t* out, int64_t first, int64_t last,
                         uint64_t s, bool stream)
    {
        if (last <= first)
            return s;
        chunkScan(asType(in), asType(out), first, last, s, stream);
        return out[last - 1];
    }
    static uint64_t scanAhead(const uint64_t* in, uint64_t* out, int64_t first, int64_t last,
                              uint64_t s, bool stream, int64_t aheadFirst, int64_t aheadLast)
    {
        return chunkScanSumAhead(asType(in), asType(out), first, last, s, stream, aheadFirst,
                                 aheadLast);
    }
};

// --- the call over a team ----------------------------------------------------------

enum : uint64_t { EMPTY = 0, AGGREGATE = 1, PREFIX = 2 };

template <typename U> struct Job {
    const U* in;
    U* out;
    int64_t n;
    U init;
    bool stream;
    // tiles
    int64_t tileElements;
    int64_t nTiles;
    int held;
    int stealSpins;
    uint64_t epoch;
};

template <typename U> void tileBounds(const Job<U>& job, int64_t t, int64_t* first, int64_t* last)
{
    *first = t * job.tileElements;
    const int64_t end = *first + job.tileElements;
    *last = end < job.n ? end : job.n;
}

template <typename U> void publish(TileWord& w, uint64_t epoch, uint64_t state, U v)
{
    if (state == PREFIX)
        w.prefix = toBits(v);
    else
        w.aggregate = toBits(v);
    w.flag.store(epoch << 2 | state, std::memory_order_release);
}

// The state of a tile once its sum or prefix is out; EMPTY after giveUp
// pauses (never when giveUp < 0).
uint64_t awaitTile(const TileWord& w, uint64_t epoch, int giveUp)
{
    for (int spins = 0;; spins++) {
        const uint64_t f = w.flag.load(std::memory_order_acquire);
        if (f >> 2 == epoch && (f & 3) != EMPTY)
            return f & 3;
        if (giveUp >= 0 && spins >= giveUp)
            return EMPTY;
        teamPause(spins);
    }
}

// Tile t's sum as soon as it is known: the first tile's as its prefix (from
// init), the others' as their aggregates.
template <typename U>
void publishSum(prefixsum_team* team, const Job<U>& job, int64_t t, U sum)
{
    if (t == 0)
        publish(team->tiles[0], job.epoch, PREFIX, job.init + sum);
    else
        publish(team->tiles[t], job.epoch, AGGREGATE, sum);
}

// Tile t's offset: init and the tiles before it, back to the nearest
// published prefix; publishes t's own prefix. A tile whose sum is not out
// after job.stealSpins pauses (its taker has lost its CPU, or not reached
// it yet) is summed here from the input, which nobody writes while its sum
// is not out, so that one taker off its CPU does not hold up every
// look-back behind it. Not in place: there its taker writes the input once
// its sum is out, which this read would race.
template <typename U, typename K>
U lookBack(prefixsum_team* team, const Job<U>& job, int64_t t, U sum)
{
    if (t == 0)
        return job.init; // published with its sum
    U offset{};
    const int giveUp = job.in != job.out ? job.stealSpins : -1;
    for (int64_t j = t - 1; j >= 0; j--) {
        const TileWord& before = team->tiles[j];
        const uint64_t state = awaitTile(before, job.epoch, giveUp);
        if (state == EMPTY) {
            int64_t first, last;
            tileBounds(job, j, &first, &last);
            offset = K::sum(job.in, first, last) + offset;
            if (j == 0)
                offset = job.init + offset;
            continue;
        }
        if (state == PREFIX) {
            offset = fromBits<U>(before.prefix) + offset;
            break;
        }
        offset = fromBits<U>(before.aggregate) + offset;
    }
    publish(team->tiles[t], job.epoch, PREFIX, offset + sum);
    return offset;
}

struct Held {
    int64_t tile;
    uint64_t sum;
};

// A participant's share of a call by tiles, as the single-pass scan takes
// them: job.held tiles summed and published ahead of the one it scans, the
// next ticket's tile read and summed during each scan.
template <typename U, bool EXCLUSIVE> void runTiles(prefixsum_team* team, TeamCall* call, int)
{
    using K = Kernels<U, EXCLUSIVE>;
    const Job<U>& job = *reinterpret_cast<const Job<U>*>(call->job);
    auto take = [call] { return call->ticket.fetch_add(1, std::memory_order_relaxed); };
    const int depth = job.held;
    Held ring[MAX_HELD_TILES];
    int head = 0, held = 0;
    bool more = true;
    while (held < depth) {
        const int64_t t = take();
        if (t >= job.nTiles) {
            more = false;
            break;
        }
        int64_t first, last;
        tileBounds(job, t, &first, &last);
        const U s = K::sum(job.in, first, last);
        ring[held] = Held{t, toBits(s)};
        publishSum(team, job, t, s);
        held++;
    }
    while (held > 0) {
        const Held cur = ring[head];
        const U offset = lookBack<U, K>(team, job, cur.tile, fromBits<U>(cur.sum));
        int64_t ahead = -1;
        if (more) {
            ahead = take();
            if (ahead >= job.nTiles) {
                ahead = -1;
                more = false;
            }
        }
        int64_t first, last;
        tileBounds(job, cur.tile, &first, &last);
        U aheadSum{};
        if (ahead < 0) {
            K::scan(job.in, job.out, first, last, offset, job.stream);
        } else {
            int64_t aFirst, aLast;
            tileBounds(job, ahead, &aFirst, &aLast);
            aheadSum = K::scanAhead(job.in, job.out, first, last, offset, job.stream, aFirst,
                                    aLast);
        }
        // the tile's output is complete (streamed stores fenced)
        call->tilesDone.fetch_add(1, std::memory_order_release);
        head = (head + 1) % depth;
        held--;
        if (ahead >= 0) {
            publishSum(team, job, ahead, aheadSum);
            ring[(head + held) % depth] = Held{ahead, toBits(aheadSum)};
            held++;
        }
    }
}

// A participant's share of a call by chunks: its chunk's sum, the barrier,
// then its chunk's scan from init and the sums before it.
template <typename U, bool EXCLUSIVE> void runChunks(prefixsum_team* team, TeamCall* call, int p)
{
    using K = Kernels<U, EXCLUSIVE>;
    const Job<U>& job = *reinterpret_cast<const Job<U>*>(call->job);
    const int m = call->participants;
    int64_t first, last;
    chunkBounds(job.n, m, p, &first, &last);
    team->sums[p].bits = toBits(K::sum(job.in, first, last));
    teamBarrier(call);
    U offset = job.init;
    for (int q = 0; q < p; q++)
        offset += fromBits<U>(team->sums[q].bits);
    K::scan(job.in, job.out, first, last, offset, job.stream);
}

template <typename U, bool EXCLUSIVE>
U scanOnTeam(prefixsum_team* team, const U* in, U* out, int64_t n, U init)
{
    using K = Kernels<U, EXCLUSIVE>;
    const TeamPlan& plan = team->plan;
    const TeamChoice choice = teamChoice(team, n, int64_t{sizeof(U)});
    static_assert(sizeof(Job<U>) <= sizeof(TeamCall::job), "the call holds a copy of the job");
    Job<U> job{in, out, n, init, n * int64_t{sizeof(U)} >= plan.streamBytes, 0, 0, 0,
               plan.stealSpins, 0};
    if (choice.tileElements > 0) {
        job.tileElements = choice.tileElements;
        job.nTiles = (n + job.tileElements - 1) / job.tileElements;
        // Held tiles hide the look-backs' waits on memory; in cache a held
        // tile is only one more a taker off its CPU keeps from the others.
        const int held = n * int64_t{sizeof(U)} >= plan.chainedBytes ? plan.heldTiles : 1;
        job.held = held < 1 ? 1 : held > MAX_HELD_TILES ? MAX_HELD_TILES : held;
        // no room for the status words: two passes need none
        if (teamReserveTiles(team, job.nTiles)) {
            job.epoch = ++team->epoch;
            TeamCall* call = teamStart(team, runTiles<U, EXCLUSIVE>, &job, sizeof job,
                                       choice.participants);
            runTiles<U, EXCLUSIVE>(team, call, 0);
            // done when every tile is: workers that have not woken yet find
            // none left, and leave the arrays alone
            for (int spins = 0; call->tilesDone.load(std::memory_order_acquire) < job.nTiles; spins++)
                teamPause(spins);
            return fromBits<U>(team->tiles[job.nTiles - 1].prefix);
        }
    }
    if (choice.participants >= 2) {
        TeamCall* call = teamStart(team, runChunks<U, EXCLUSIVE>, &job, sizeof job,
                                   choice.participants);
        runChunks<U, EXCLUSIVE>(team, call, 0);
        teamSettle(team, call); // every chunk is written
        U total = init;
        for (int q = 0; q < call->participants; q++)
            total += fromBits<U>(team->sums[q].bits);
        return total;
    }
    return K::scan(in, out, 0, n, init, job.stream);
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
    if (n > 0 && teamForked(team)) {
        // the workers stayed in the parent: the caller alone, on nothing
        // of the team's but its plan
        sum = Kernels<U, EXCLUSIVE>::scan(reinterpret_cast<const U*>(in), reinterpret_cast<U*>(out),
                                          0, n, sum, n * int64_t{sizeof(U)} >= team->plan.streamBytes);
    } else if (n > 0) {
        if (pthread_mutex_lock(&team->lock) != 0)
            return PREFIXSUM_E_REENTRY; // its own thread holds it
        sum = scanOnTeam<U, EXCLUSIVE>(team, reinterpret_cast<const U*>(in),
                                       reinterpret_cast<U*>(out), n, sum);
        pthread_mutex_unlock(&team->lock);
    }
    if (total != nullptr)
        *total = fromBits<T>(toBits(sum));
    return PREFIXSUM_OK;
}

} // namespace

// A participant for each workerBytes of input, up to the team; tiles from
// chainedBytes on, as many participants as tiles at most.
TeamChoice teamChoice(const prefixsum_team* team, int64_t n, int64_t elemBytes)
{
    const TeamPlan& plan = team->plan;
    const int64_t bytes = n * elemBytes;
    const int64_t worth = plan.workerBytes > 0 ? bytes / plan.workerBytes : team->workers;
    TeamChoice c{worth < team->workers ? static_cast<int>(worth) : team->workers, 0};
    if (c.participants < 2)
        return TeamChoice{1, 0};
    const int64_t perLine = LINE_BYTES / elemBytes;
    int64_t tile = plan.tileBytes / elemBytes & ~(perLine - 1);
    if (bytes < plan.chainedBytes) {
        if (plan.tilesEach <= 0)
            return c;
        const int64_t want = n / (int64_t{c.participants} * plan.tilesEach);
        const int64_t small = (want + perLine - 1) & ~(perLine - 1);
        tile = small < tile ? small : tile;
    }
    c.tileElements = tile > 0 ? tile : 1;
    const int64_t nTiles = (n + c.tileElements - 1) / c.tileElements;
    if (nTiles < c.participants)
        c.participants = static_cast<int>(nTiles);
    if (c.participants < 2)
        return TeamChoice{1, 0};
    return c;
}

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
