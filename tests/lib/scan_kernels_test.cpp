// Every element type's kernels on every instruction set this CPU has, against
// a serial loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "detail/scan_kernels.h"

namespace {

using prefixsum::detail::KernelIsa;
using prefixsum::detail::ScanKernels;

// The values index ELEMENT_NAMES, so both lists must keep the same order; a name moved in one of
// them alone would label the wrong element type in the test names.
enum Element { I64, U64, I32, U32, F64, F32 };
const char* const ELEMENT_NAMES[] = {"i64", "u64", "i32", "u32", "f64", "f32"};

using Param = std::tuple<Element, KernelIsa>;

// a + b, integers wrapping
template <typename T> T plus(T a, T b)
{
    // Signed overflow is undefined in C++, so integers are added in the unsigned type, which
    // wraps, and cast back: for int64_t, INT64_MAX + 1 gives INT64_MIN.
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
        return a + b;
    }
}

// Starts from zero, so an empty range sums to 0, which is what the kernels must give for it too.
template <typename T> T serialSum(const T* in, int64_t n)
{
    T s{};
    for (int64_t i = 0; i < n; i++)
        s = plus(s, in[i]);
    return s;
}

// An exclusive scan writes the carry before adding the element, an inclusive one after, and both
// return the carry plus all elements. With {1, 2, 3} and carry 5, inclusive writes 6, 8, 11 and
// exclusive writes 5, 6, 8; both return 11.
template <typename T> T serialScan(const T* in, T* out, int64_t n, T carry, bool exclusive)
{
    for (int64_t i = 0; i < n; i++) {
        // Read before out[i] is written, so the loop also holds when out is in.
        const T x = in[i];
        if (exclusive)
            out[i] = carry;
        carry = plus(carry, x);
        if (!exclusive)
            out[i] = carry;
    }
    return carry;
}

// Compares the bytes, where == would call 0.0 and -0.0 equal and a NaN different from itself.
template <typename T> bool sameBits(T a, T b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Integers over their whole range, so that sums wrap; floats small whole
// numbers, so that every order of additions gives the serial loop's bits.
template <typename T> std::vector<T> values(int64_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::vector<T> v(static_cast<size_t>(n));
    for (T& x : v) {
        // gen() % 17 is 0 to 16, so the floats are whole numbers from -8 to 8. Even 3038 of them,
        // the longest range summed here, stay within 24304 in magnitude, far below the 2^24 up to
        // which a float holds every whole number, so no addition rounds.
        if constexpr (std::is_floating_point_v<T>)
            x = static_cast<T>(static_cast<int>(gen() % 17) - 8);
        else
            x = static_cast<T>(gen());
    }
    return v;
}

// For integers this is the type's top bit and its lowest bit, a carry that wraps easily. The shift
// drops the low bit for narrower types, so | 1 puts it back: 8 bytes shift by 0 and keep
// 0x8000000000000001, 4 bytes shift by 32 to 0x80000000 and become 0x80000001.
template <typename T> T carryFor()
{
    if constexpr (std::is_floating_point_v<T>)
        return T(5);
    else
        return static_cast<T>(0x8000000000000001u >> (64 - 8 * sizeof(T)) | 1);
}

// The values index MODE_NAMES, and the tests loop from PLAIN to SUM_AHEAD, so they must stay
// consecutive with these two at the ends.
enum Mode { PLAIN, PREFETCH, SUM_AHEAD };
const char* const MODE_NAMES[] = {"plain", "prefetch", "sumAhead"};

// A buffer of 64-byte lines with guard lines on both sides, filled with a
// byte no result has by chance in its every byte.
struct Guarded {
    // In bytes, and a multiple of 64, so that adding it to an aligned address keeps base on a
    // line.
    static constexpr int64_t GUARD = 128;
    std::vector<unsigned char> bytes;
    unsigned char* base;

    // The extra 64 bytes pay for the alignment, which skips at most 63, so at least GUARD bytes
    // remain after the size asked for. base points into this object's own bytes; a copy's base
    // would still point into the original.
    explicit Guarded(int64_t size) : bytes(static_cast<size_t>(size + 2 * GUARD + 64), 0xA5)
    {
        const auto p = reinterpret_cast<uintptr_t>(bytes.data());
        // The outer % 64 turns a skip of 64 into 0 when the data is already aligned. With p % 64 =
        // 16 the skip is 48 and base lies 176 bytes in.
        base = bytes.data() + ((64 - p % 64) % 64) + GUARD;
    }
    // the guards hold only the fill byte outside [from, to) bytes of base
    bool untouchedOutside(int64_t from, int64_t to) const
    {
        // Walks the whole allocation, the alignment bytes included; at is negative for those
        // before base.
        for (const unsigned char* p = bytes.data(); p < bytes.data() + bytes.size(); p++) {
            const int64_t at = p - base;
            if ((at < from || at >= to) && *p != 0xA5)
                return false;
        }
        return true;
    }
};

// Gives the three kernel forms one signature so that the checks can loop over them. Index 0 of
// each table is the inclusive kernel and 1 the exclusive one. PLAIN ignores the ahead range, and
// only SUM_AHEAD passes aheadSum on, so the other modes leave it as the caller set it.
template <typename T> T call(const ScanKernels<T>& k, Mode mode, bool exclusive, const T* in,
                             T* out, int64_t n, T carry, bool stream, const T* ahead,
                             int64_t nAhead, T* aheadSum)
{
    const int e = exclusive ? 1 : 0;
    switch (mode) {
    case PREFETCH:
        return k.scanPrefetch[e](in, out, n, carry, stream, ahead, nAhead);
    case SUM_AHEAD:
        return k.scanSumAhead[e](in, out, n, carry, stream, ahead, nAhead, aheadSum);
    case PLAIN:
        break;
    }
    return k.scan[e](in, out, n, carry, stream);
}

// Lengths through every head and tail: the lanes of each vector width and a
// line (8 to 16 elements), blocks of two lines, and a few thousand.
const int64_t SIZES[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 127,
                         129, 257, 1000, 3001};

// Crosses form, kind, streaming, length, alignment and ahead length, then checks the plain sum.
// The ASSERT macros return from this function at the first mismatch, so one wrong kernel gives one
// message instead of thousands; they also need it to return void.
template <typename T> void checkAgainstSerial(const ScanKernels<T>& k)
{
    const T carry = carryFor<T>();
    // The longest of SIZES plus some room. The ahead source has 64 more, as its furthest read ends
    // at 5 + 3001 + 37 = 3043 elements.
    const int64_t maxN = 3001 + 16;
    const std::vector<T> src = values<T>(maxN, 7);
    const std::vector<T> aheadSrc = values<T>(maxN + 64, 8);
    std::vector<T> want(maxN);
    constexpr int64_t E = int64_t{sizeof(T)};
    for (int mode = PLAIN; mode <= SUM_AHEAD; mode++)
        for (int excl = 0; excl < 2; excl++)
            for (int stream = 0; stream < 2; stream++)
                for (int64_t n : SIZES)
                    for (int64_t inAt : {0, 1, 5})
                        // the last: out + 1 on a line, where an exclusive scan
                        // streams its shifted stores; -1: in place
                        for (int64_t outAt : {int64_t{0}, int64_t{3}, 64 / E - 1, int64_t{-1}}) {
                            const bool inPlace = outAt < 0;
                            // With 8-byte elements the third outAt is 7, which puts out 56 bytes
                            // into a line and out + 1 on the next. In place outAt is -1, which
                            // makes outBuf an element shorter, but it is not used then.
                            Guarded inBuf((inAt + n) * E), outBuf((outAt + n) * E);
                            T* in = reinterpret_cast<T*>(inBuf.base) + inAt;
                            memcpy(in, src.data(), static_cast<size_t>(n * E));
                            T* out = inPlace ? in : reinterpret_cast<T*>(outBuf.base) + outAt;
                            // Computed from src rather than in, because a scan in place overwrites
                            // in.
                            const T wantLast =
                                serialScan(src.data(), want.data(), n, carry, excl != 0);
                            // No range ahead, one element, about half the scan's length, and more
                            // than its length: for n = 8 these are 0, 1, 5 and 45.
                            const int64_t aheads[] = {0, 1, n / 2 + 1, n + 37};
                            for (int64_t nAhead : aheads) {
                                // The plain form takes no range ahead, so one round with 0 covers
                                // it.
                                if (mode == PLAIN && nAhead > 0)
                                    break;
                                // The previous round left its output here, so the input has to be
                                // put back before each call.
                                if (inPlace)
                                    memcpy(in, src.data(), static_cast<size_t>(n * E));
                                const T* ahead = aheadSrc.data() + inAt;
                                // A value that shows a sum left unwritten: for an empty range
                                // ahead the kernel must store 0, not leave the 99.
                                T aheadSum = T(99);
                                const T last = call(k, static_cast<Mode>(mode), excl != 0, in,
                                                    out, n, carry, stream != 0, ahead, nAhead,
                                                    &aheadSum);
                                const std::string where =
                                    std::string(MODE_NAMES[mode]) +
                                    (excl ? " exclusive" : " inclusive") +
                                    (stream ? " streamed" : "") + " n=" + std::to_string(n) +
                                    " in+" + std::to_string(inAt) +
                                    (inPlace ? " in place" : " out+" + std::to_string(outAt)) +
                                    " ahead=" + std::to_string(nAhead);
                                ASSERT_TRUE(sameBits(last, wantLast)) << where;
                                ASSERT_EQ(memcmp(out, want.data(), static_cast<size_t>(n * E)), 0)
                                    << where;
                                // In place the output lies in inBuf, so that buffer's guards are
                                // the ones to check.
                                if (inPlace)
                                    ASSERT_TRUE(inBuf.untouchedOutside(inAt * E, (inAt + n) * E))
                                        << where;
                                else
                                    ASSERT_TRUE(outBuf.untouchedOutside(outAt * E, (outAt + n) * E))
                                        << where;
                                if (mode == SUM_AHEAD) {
                                    // The sum taken during the scan must match both the serial
                                    // loop and the kernel's own sum function.
                                    ASSERT_TRUE(sameBits(aheadSum, serialSum(ahead, nAhead)))
                                        << where;
                                    ASSERT_TRUE(sameBits(aheadSum, k.sum(ahead, nAhead))) << where;
                                }
                            }
                        }
    for (int64_t n : SIZES)
        for (int64_t at : {0, 3}) {
            Guarded buf((at + n) * E);
            T* in = reinterpret_cast<T*>(buf.base) + at;
            memcpy(in, src.data(), static_cast<size_t>(n * E));
            ASSERT_TRUE(sameBits(k.sum(in, n), serialSum(src.data(), n))) << "sum n=" << n;
        }
}

// Floats as a user has them: every kernel gives the same bits call after
// call, its sum adds in the order its header states, and the sum of a range
// read ahead is that sum's bits.
template <typename T> void checkFloatOrder(const ScanKernels<T>& k)
{
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> unit(-1, 1);
    const int64_t n = 4099;
    std::vector<T> in(n + 8);
    // The exponents run from -20 to 19, so most additions round and a changed order of additions
    // shows in the bits.
    for (T& x : in)
        x = static_cast<T>(std::ldexp(unit(gen), static_cast<int>(gen() % 40) - 20));
    constexpr int64_t E = int64_t{sizeof(T)};
    const int64_t block = prefixsum::detail::blockElements(k.isa, E);
    for (int64_t at : {0, 1, 5})
        for (int64_t len : {int64_t{0}, int64_t{1}, block - 1, block, block + 1, int64_t{64},
                            n - at}) {
            const T* p = in.data() + at;
            // Builds the stated sum by hand. Element i of the whole blocks goes to lane i % block,
            // the upper half of the lanes is folded onto the lower until one is left, and the tail
            // is added in order. With a block of 4 and 6 elements that is ((p0 + p2) + (p1 + p3))
            // + p4 + p5. The halving needs block to be a power of two.
            std::vector<T> lanes(static_cast<size_t>(block), T(0));
            const int64_t whole = len / block * block;
            for (int64_t i = 0; i < whole; i++)
                lanes[static_cast<size_t>(i % block)] += p[i];
            for (int64_t w = block / 2; w >= 1; w /= 2)
                for (int64_t j = 0; j < w; j++)
                    lanes[static_cast<size_t>(j)] += lanes[static_cast<size_t>(j + w)];
            T stated = lanes[0];
            for (int64_t i = whole; i < len; i++)
                stated += p[i];
            const T s = k.sum(p, len);
            EXPECT_TRUE(sameBits(s, stated)) << "sum of " << len << " from +" << at;
            // One call's bits, then every other way to have them: streamed or
            // not, to an output aligned, a lane off, a lane short of a line or
            // in place (-1), by each form.
            for (int excl = 0; excl < 2; excl++) {
                Guarded refBuf(len * E);
                T* ref = reinterpret_cast<T*>(refBuf.base);
                // The reference is a call of the same kernel, not a serial loop, whose rounding
                // may differ; here only agreement between calls is checked.
                const T refLast = k.scan[excl](p, ref, len, T(0.25), false);
                for (int stream = 0; stream < 2; stream++)
                    for (int64_t outAt : {int64_t{0}, int64_t{1}, 64 / E - 1, int64_t{-1}})
                        for (int form = PLAIN; form <= SUM_AHEAD; form++) {
                            // The extra line of elements leaves room for the largest offset, 64 /
                            // E - 1.
                            Guarded buf((len + 64 / E) * E);
                            T* out = reinterpret_cast<T*>(buf.base) + (outAt > 0 ? outAt : 0);
                            const T* from = p;
                            if (outAt < 0) {
                                memcpy(out, p, static_cast<size_t>(len * E));
                                from = out;
                            }
                            T aheadSum = T(0);
                            // The range ahead is p itself, not from, since a scan in place
                            // overwrites from; its sum must then have the bits of s.
                            const T last = call(k, static_cast<Mode>(form), excl != 0, from, out,
                                                len, T(0.25), stream != 0, p, len, &aheadSum);
                            const std::string where =
                                std::string(MODE_NAMES[form]) + (excl ? " exclusive" : "") +
                                (stream ? " streamed" : "") + " out+" + std::to_string(outAt) +
                                " n=" + std::to_string(len) + " from +" + std::to_string(at);
                            EXPECT_TRUE(sameBits(last, refLast)) << where;
                            EXPECT_EQ(memcmp(out, ref, static_cast<size_t>(len * E)), 0) << where;
                            if (form == SUM_AHEAD) {
                                EXPECT_TRUE(sameBits(aheadSum, s)) << where;
                            }
                        }
            }
        }
    // Zeros keep their sign, as in a serial loop.
    std::vector<T> zeros(40, T(-0.0)), out(40);
    // -0.0 + -0.0 is -0.0, but 0.0 + -0.0 is 0.0, so a single positive zero added anywhere, such
    // as a cleared lane, would lose the sign.
    for (int excl = 0; excl < 2; excl++) {
        const T r = k.scan[excl](zeros.data(), out.data(), 40, T(-0.0), false);
        EXPECT_TRUE(std::signbit(r));
        for (T x : out)
            ASSERT_TRUE(std::signbit(x)) << (excl ? "exclusive" : "inclusive");
    }
}

// Holds what the parameterised tests share: the parameter picks an element type and an instruction
// set, and forElement hands the matching kernel table to a generic lambda.
class ScanKernelTest : public ::testing::TestWithParam<Param> {
protected:
    template <typename T> const ScanKernels<T>* kernels()
    {
        return prefixsum::detail::scanKernelsFor<T>(std::get<1>(GetParam()));
    }
    // Skipping here keeps the test body from running, which matters because forElement
    // dereferences the table pointer and that is null for an unsupported set.
    void SetUp() override
    {
        const KernelIsa isa = std::get<1>(GetParam());
        if (!prefixsum::detail::kernelIsaSupported(isa))
            GTEST_SKIP() << prefixsum::detail::kernelIsaName(isa)
                         << " is not supported on this CPU";
    }
    // Turns the runtime Element into a compile-time type, so f is instantiated for all six types
    // whichever one runs. A new Element needs its own case here.
    template <typename F> void forElement(F f)
    {
        switch (std::get<0>(GetParam())) {
        case I64:
            return f(*kernels<int64_t>());
        case U64:
            return f(*kernels<uint64_t>());
        case I32:
            return f(*kernels<int32_t>());
        case U32:
            return f(*kernels<uint32_t>());
        case F64:
            return f(*kernels<double>());
        case F32:
            return f(*kernels<float>());
        }
    }
};

TEST_P(ScanKernelTest, MatchesASerialLoop)
{
    forElement([](const auto& k) { checkAgainstSerial(k); });
}

TEST_P(ScanKernelTest, NamesItsInstructionSet)
{
    const KernelIsa isa = std::get<1>(GetParam());
    forElement([isa](const auto& k) {
        EXPECT_EQ(k.isa, isa);
        EXPECT_STREQ(k.name, prefixsum::detail::kernelIsaName(isa));
        KernelIsa named;
        // An ASSERT, as named has no value to compare unless the lookup succeeds.
        ASSERT_TRUE(prefixsum::detail::kernelIsaNamed(k.name, &named));
        EXPECT_EQ(named, isa);
    });
}

// Sets the CPU lacks stay in the list and are reported as skipped.
INSTANTIATE_TEST_SUITE_P(
    Kernels, ScanKernelTest,
    ::testing::Combine(::testing::Values(I64, U64, I32, U32, F64, F32),
                       ::testing::ValuesIn(prefixsum::detail::KERNEL_ISAS)),
    [](const ::testing::TestParamInfo<Param>& p) {
        return std::string(ELEMENT_NAMES[std::get<0>(p.param)]) + "_" +
               prefixsum::detail::kernelIsaName(std::get<1>(p.param));
    });

// A suite of its own, so that it can be instantiated with the two float types alone.
class FloatKernelTest : public ScanKernelTest {};

TEST_P(FloatKernelTest, RepeatTheirBits)
{
    forElement([](const auto& k) {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(k.sum(nullptr, 0))>>;
        // The lambda is compiled for the integer types too, and if constexpr drops the float-only
        // check from those.
        if constexpr (std::is_floating_point_v<T>)
            checkFloatOrder(k);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, FloatKernelTest,
    ::testing::Combine(::testing::Values(F64, F32),
                       ::testing::ValuesIn(prefixsum::detail::KERNEL_ISAS)),
    [](const ::testing::TestParamInfo<Param>& p) {
        return std::string(ELEMENT_NAMES[std::get<0>(p.param)]) + "_" +
               prefixsum::detail::kernelIsaName(std::get<1>(p.param));
    });

// The widest the CPU has is the one chosen, and every type chooses alike.
TEST(BestScanKernels, IsTheWidestSupported)
{
    using namespace prefixsum::detail;
    KernelIsa widest = KernelIsa::Scalar;
    for (KernelIsa isa : KERNEL_ISAS) {
        EXPECT_EQ(scanKernelsFor<int64_t>(isa) != nullptr, kernelIsaSupported(isa));
        // Takes the first supported set other than Scalar, so this relies on KERNEL_ISAS running
        // from widest to narrowest.
        if (kernelIsaSupported(isa) && widest == KernelIsa::Scalar)
            widest = isa;
    }
    EXPECT_EQ(bestScanKernels<int64_t>().isa, widest);
    EXPECT_EQ(bestScanKernels<uint32_t>().isa, widest);
    EXPECT_EQ(bestScanKernels<float>().isa, widest);
    // Compares addresses: the choice must be the very table scanKernelsFor returns, not an equal
    // one.
    EXPECT_EQ(&bestScanKernels<double>(), scanKernelsFor<double>(widest));
    KernelIsa none;
    EXPECT_FALSE(kernelIsaNamed("avx1024", &none));
}

} // namespace
