// The vector kernels, written once over the primitives of one instruction
// set. Included inside an anonymous namespace of the file that defines them:
//   KT                             the target attribute of every function
//   R, VEC_BYTES, SUM_VECS         the vector type, its bytes, the sum's accumulators
//   loadV, storeV, streamV, zeroV  whole-vector moves
//   vadd<C>, vsub<C> (integers),   lane arithmetic; fill is the identity of the add
//   set1<C>, lane0<C>, fill<C>     (-0.0 for floats, so that zeros keep their sign)
//   alignr<C, K>(hi, lo)           lanes K.. of the pair (lo first), as a vector
//   lastToAll<C>                   the last lane in every lane
// No include here: the including file has them all.

constexpr int64_t LINE_VECS = LINE_BYTES / VEC_BYTES;
constexpr int64_t BLOCK_LINES = SUM_VECS / LINE_VECS;
static_assert(BLOCK_LINES >= 1 && SUM_VECS % LINE_VECS == 0, "a block is whole lines");

template <typename C> constexpr int64_t LANES = VEC_BYTES / int64_t{sizeof(C)};

// [v0, v1, ..] -> [v0, v0 + v1, ..], with fill shifted in
template <typename C> KT inline R prefixV(R v)
{
    const R f = fill<C>();
    if constexpr (LANES<C> >= 2)
        v = vadd<C>(v, alignr<C, LANES<C> - 1>(v, f));
    if constexpr (LANES<C> >= 4)
        v = vadd<C>(v, alignr<C, LANES<C> - 2>(v, f));
    if constexpr (LANES<C> >= 8)
        v = vadd<C>(v, alignr<C, LANES<C> - 4>(v, f));
    if constexpr (LANES<C> >= 16)
        v = vadd<C>(v, alignr<C, LANES<C> - 8>(v, f));
    return v;
}

// lane j += lane j + half, halving down to lane 0
template <typename C> KT inline C reduceV(R v)
{
    const R z = zeroV();
    if constexpr (LANES<C> >= 16)
        v = vadd<C>(v, alignr<C, 8>(z, v));
    if constexpr (LANES<C> >= 8)
        v = vadd<C>(v, alignr<C, 4>(z, v));
    if constexpr (LANES<C> >= 4)
        v = vadd<C>(v, alignr<C, 2>(z, v));
    if constexpr (LANES<C> >= 2)
        v = vadd<C>(v, alignr<C, 1>(z, v));
    return lane0<C>(v);
}

// The sum's accumulators: vector k holds lanes k * LANES .. of a block.
struct Accumulators {
    R v[SUM_VECS];
};

template <typename C> KT inline void addBlock(Accumulators& a, const C* p)
{
#pragma GCC unroll 8
    for (int64_t k = 0; k < SUM_VECS; k++)
        a.v[k] = vadd<C>(a.v[k], loadV(p + k * LANES<C>));
}

// The same from the block's end, for a sum that runs backwards.
template <typename C> KT inline void addBlockDown(Accumulators& a, const C* p)
{
#pragma GCC unroll 8
    for (int64_t k = SUM_VECS - 1; k >= 0; k--)
        a.v[k] = vadd<C>(a.v[k], loadV(p + k * LANES<C>));
}

template <typename C> KT inline C finish(Accumulators& a, const C* rest, int64_t nRest)
{
#pragma GCC unroll 8
    for (int64_t w = SUM_VECS / 2; w >= 1; w /= 2)
#pragma GCC unroll 8
        for (int64_t k = 0; k < w; k++)
            a.v[k] = vadd<C>(a.v[k], a.v[k + w]);
    C s = reduceV<C>(a.v[0]);
    for (int64_t i = 0; i < nRest; i++)
        s += rest[i];
    return s;
}

template <typename C> KT inline Accumulators zeroAccumulators()
{
    Accumulators a;
#pragma GCC unroll 8
    for (int64_t k = 0; k < SUM_VECS; k++)
        a.v[k] = zeroV();
    return a;
}

template <bool STREAM> KT inline void put(void* p, R v)
{
    if constexpr (STREAM)
        streamV(p, v);
    else
        storeV(p, v);
}

template <typename C, bool EXCLUSIVE> inline C scanScalar(const C* in, C* out, int64_t n, C carry)
{
    for (int64_t i = 0; i < n; i++) {
        const C x = in[i];
        if (EXCLUSIVE) {
            out[i] = carry;
            carry += x;
        } else {
            carry += x;
            out[i] = carry;
        }
    }
    return carry;
}

// One line: each vector's prefix off the carry's chain, chained within the
// line, then the carry added. The exclusive form, all in registers, where
// the scan cannot store shifted (in place): for integers the inclusive one
// less the input, for floats the inclusive one moved up a lane (the lane
// before it from the previous vector), the values the shifted stores give.
template <typename C, bool EXCLUSIVE, bool STREAM>
KT inline void scanLine(const C* in, C* out, R& carry)
{
    R v[LINE_VECS], x[LINE_VECS];
#pragma GCC unroll 8
    for (int64_t k = 0; k < LINE_VECS; k++) {
        v[k] = loadV(in + k * LANES<C>);
        x[k] = prefixV<C>(v[k]);
    }
#pragma GCC unroll 8
    for (int64_t k = 1; k < LINE_VECS; k++)
        x[k] = vadd<C>(x[k], lastToAll<C>(x[k - 1]));
#pragma GCC unroll 8
    for (int64_t k = 0; k < LINE_VECS; k++) {
        if constexpr (!EXCLUSIVE)
            put<STREAM>(out + k * LANES<C>, vadd<C>(carry, x[k]));
        else if constexpr (std::is_integral_v<C>) // exact: a subtraction, not a shuffle
            put<STREAM>(out + k * LANES<C>, vsub<C>(vadd<C>(carry, x[k]), v[k]));
        else
            put<STREAM>(out + k * LANES<C>,
                        vadd<C>(carry, alignr<C, LANES<C> - 1>(x[k], k > 0 ? x[k - 1]
                                                                           : fill<C>())));
    }
    carry = vadd<C>(carry, lastToAll<C>(x[LINE_VECS - 1]));
}

enum AheadWork { NOTHING, PREFETCH, SUM };

struct VecKernels {
    template <typename C> KT static C sum(const C* in, int64_t n)
    {
        constexpr int64_t BLOCK = SUM_VECS * LANES<C>;
        Accumulators a = zeroAccumulators<C>();
        if constexpr (std::is_integral_v<C>) {
            // any order: from the end, so that the start, where the scan
            // begins, is the warmest in cache
            int64_t i = n;
            for (; i >= BLOCK; i -= BLOCK)
                addBlockDown<C>(a, in + i - BLOCK);
            return finish<C>(a, in, i);
        } else {
            int64_t i = 0;
            for (; i + BLOCK <= n; i += BLOCK)
                addBlock<C>(a, in + i);
            return finish<C>(a, in + i, n - i);
        }
    }

    // With SHIFTED, the exclusive scan as the inclusive one stored one element
    // on (out[i + 1] = carry + in[0] + .. + in[i], out[0] = carry): the same
    // work as the inclusive scan. Its last whole line, whose store would pass
    // the end, is stored as an exclusive line, which gives the same values.
    template <typename C, bool EXCLUSIVE, bool STREAM, AheadWork AHEAD, bool SHIFTED = false>
    KT static C body(const C* in, C* out, int64_t n, C carry, const C* ahead, int64_t nAhead,
                     C* aheadSum)
    {
        constexpr int64_t LINE = LINE_BYTES / int64_t{sizeof(C)};
        constexpr int64_t BLOCK = SUM_VECS * LANES<C>;
        constexpr bool EXCLUSIVE_LINES = EXCLUSIVE && !SHIFTED;
        C* const dst = SHIFTED ? out + 1 : out; // where the lines are stored
        const int64_t end = SHIFTED ? n - 1 : n; // the elements stored there
        const C first = carry;
        AheadLines a(ahead, AHEAD != NOTHING ? nAhead * int64_t{sizeof(C)} : 0);
        int64_t i = 0;
        if constexpr (STREAM && std::is_floating_point_v<C>) {
            // The lines start at in[0] whatever out is, so that the order of
            // the additions is fixed: floats stream only to whole vectors.
            if ((reinterpret_cast<uintptr_t>(dst) & uintptr_t{VEC_BYTES - 1}) != 0)
                return body<C, EXCLUSIVE, false, AHEAD, SHIFTED>(in, out, n, carry, ahead,
                                                                 nAhead, aheadSum);
        } else if constexpr (STREAM || (SHIFTED && std::is_integral_v<C>)) {
            // whole lines stored, so that each fills a write-combining buffer
            // (or one line of the cache, not two)
            int64_t head = 0;
            while (head < end &&
                   (reinterpret_cast<uintptr_t>(dst + head) & uintptr_t{LINE_BYTES - 1}) != 0)
                head++;
            carry = scanScalar<C, EXCLUSIVE_LINES>(in, dst, head, carry);
            i = head;
        }
        Accumulators acc = zeroAccumulators<C>();
        int64_t j = 0;
        const int64_t sumTo = AHEAD == SUM ? nAhead / BLOCK * BLOCK : 0;
        if constexpr (AHEAD == SUM)
            for (int64_t d = scanKernelAheadLines; d > 0; d--)
                a.line();
        R cv = set1<C>(carry);
        for (; i + BLOCK_LINES * LINE <= end; i += BLOCK_LINES * LINE) {
#pragma GCC unroll 4
            for (int64_t b = 0; b < BLOCK_LINES; b++) {
                if constexpr (AHEAD != NOTHING)
                    a.line();
                scanLine<C, EXCLUSIVE_LINES, STREAM>(in + i + b * LINE, dst + i + b * LINE, cv);
            }
            if constexpr (AHEAD == SUM)
                if (j < sumTo) {
                    addBlock<C>(acc, ahead + j);
                    j += BLOCK;
                }
        }
        for (; i + LINE <= end; i += LINE) {
            if constexpr (AHEAD != NOTHING)
                a.line();
            scanLine<C, EXCLUSIVE_LINES, STREAM>(in + i, dst + i, cv);
        }
        if constexpr (SHIFTED) {
            if (i + LINE == n) {
                if constexpr (AHEAD != NOTHING)
                    a.line();
                scanLine<C, true, false>(in + i, out + i, cv);
                i += LINE;
            }
            carry = lane0<C>(cv);
            for (; i < n; i++) {
                carry += in[i];
                if (i < end)
                    dst[i] = carry;
            }
        } else {
            carry = scanScalar<C, EXCLUSIVE>(in + i, out + i, n - i, lane0<C>(cv));
        }
        if constexpr (AHEAD != NOTHING)
            a.rest();
        if constexpr (AHEAD == SUM) {
            for (; j < sumTo; j += BLOCK)
                addBlock<C>(acc, ahead + j);
            *aheadSum = finish<C>(acc, ahead + sumTo, nAhead - sumTo);
        }
        if constexpr (SHIFTED)
            out[0] = first;
        if constexpr (STREAM)
            _mm_sfence();
        return carry;
    }

    // The exclusive scan stored shifted where its stores cannot overwrite
    // input not yet read (out and in apart), and floats there only where
    // that streams as well as the unshifted form would. Streamed integers
    // there only where the shift leaves loads and stores no worse aligned to
    // each other: with in and out aligned alike, the shifted lines' loads
    // each span two cache lines, and one worker streaming beyond the cache
    // ran slower so than with the subtraction of the unshifted form. In
    // cache the shifted form ran faster even so. Both give the same bits.
    template <typename C, bool EXCLUSIVE, bool STREAM, AheadWork AHEAD>
    KT static C run(const C* in, C* out, int64_t n, C carry, const C* ahead, int64_t nAhead,
                    C* aheadSum)
    {
        if constexpr (EXCLUSIVE) {
            bool shifted = n > 0 && (out + n <= in || in + n <= out);
            if constexpr (STREAM && std::is_integral_v<C>) {
                const auto skew = [in](const C* to) {
                    return (reinterpret_cast<uintptr_t>(in) - reinterpret_cast<uintptr_t>(to)) &
                           uintptr_t{VEC_BYTES - 1};
                };
                shifted = shifted && (skew(out + 1) == 0 || skew(out) != 0);
            }
            if constexpr (STREAM && std::is_floating_point_v<C>)
                shifted = shifted &&
                          ((reinterpret_cast<uintptr_t>(out + 1) & uintptr_t{VEC_BYTES - 1}) == 0 ||
                           (reinterpret_cast<uintptr_t>(out) & uintptr_t{VEC_BYTES - 1}) != 0);
            if (shifted)
                return body<C, true, STREAM, AHEAD, true>(in, out, n, carry, ahead, nAhead,
                                                          aheadSum);
        }
        return body<C, EXCLUSIVE, STREAM, AHEAD>(in, out, n, carry, ahead, nAhead, aheadSum);
    }

    template <typename C, bool EXCLUSIVE>
    KT static C scan(const C* in, C* out, int64_t n, C carry, bool stream)
    {
        return stream ? run<C, EXCLUSIVE, true, NOTHING>(in, out, n, carry, nullptr, 0, nullptr)
                      : run<C, EXCLUSIVE, false, NOTHING>(in, out, n, carry, nullptr, 0, nullptr);
    }

    template <typename C, bool EXCLUSIVE, bool SUMS>
    KT static C scanAhead(const C* in, C* out, int64_t n, C carry, bool stream, const C* ahead,
                          int64_t nAhead, C* aheadSum)
    {
        constexpr AheadWork W = SUMS ? SUM : PREFETCH;
        return stream ? run<C, EXCLUSIVE, true, W>(in, out, n, carry, ahead, nAhead, aheadSum)
                      : run<C, EXCLUSIVE, false, W>(in, out, n, carry, ahead, nAhead, aheadSum);
    }
};
