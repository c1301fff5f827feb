/*
 * Builds the plain C++ kernels and decides at run time which kernel table serves an element type.
 * bestScanKernels walks KERNEL_ISAS in order and keeps the first table that scanKernelsFor yields;
 * that function returns null when kernelIsaSupported says the CPU lacks the instructions. The
 * choice is made once per element type and shared by later callers. The two table lookups are
 * templates defined here, so the instantiations at the end fix the six element types they serve.
 */
#include "detail/scan_kernels.h"

#include <cstring>

#include "detail/scan_kernels_impl.h"

namespace prefixsum::detail {

// Measured at 1e8 elements on 4 and 15 workers: 16 to 256 lines (1 to 16 KiB)
// within 3 % of each other, 1024 lines 10-15 % slower.
int64_t scanKernelAheadLines = 64;

namespace {

// The reference, a line of the range ahead prefetched and summed every line
// scanned; it ignores the request to stream.
struct ScalarKernels {
    template <typename C> static C sum(const C* in, int64_t n)
    {
        C s{};
        if constexpr (std::is_integral_v<C>) {
            // the start, where the scan begins, is the warmest in cache
            for (int64_t i = n; i-- > 0;)
                s += in[i];
        } else {
            // Floating-point addition rounds at each step, so order is part of the result; front
            // to back is the order scan adds in.
            for (int64_t i = 0; i < n; i++)
                s += in[i];
        }
        return s;
    }

    // Returns the carry for the next piece. With in = 3, 1, 4 and carry 10, the inclusive form
    // writes 13, 14, 18 and the exclusive one 10, 13, 14; both return 18.
    template <typename C, bool EXCLUSIVE>
    static C scan(const C* in, C* out, int64_t n, C carry, bool)
    {
        for (int64_t i = 0; i < n; i++) {
            // Read before out[i] is written: with out equal to in, the exclusive store would
            // otherwise destroy the element still to be added.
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

    template <typename C, bool EXCLUSIVE, bool SUM>
    static C scanAhead(const C* in, C* out, int64_t n, C carry, bool stream, const C* ahead,
                       int64_t nAhead, C* aheadSum)
    {
        constexpr int64_t LINE = LINE_BYTES / int64_t{sizeof(C)};
        AheadLines a(ahead, nAhead * int64_t{sizeof(C)});
        // Prefetching starts 64 lines (4 KiB) ahead by default, so the sum below reads lines
        // requested that many steps earlier.
        if (SUM)
            for (int64_t d = scanKernelAheadLines; d > 0; d--)
                a.line();
        C s{};
        int64_t j = 0;
        for (int64_t i = 0; i < n; i += LINE) {
            a.line();
            if (SUM)
                for (const int64_t to = j + LINE < nAhead ? j + LINE : nAhead; j < to; j++)
                    s += ahead[j];
            // The last piece may be short: with 8 elements a line, n = 20 is scanned as 8, 8 and
            // 4, the carry threading through.
            carry = scan<C, EXCLUSIVE>(in + i, out + i, n - i < LINE ? n - i : LINE, carry,
                                       stream);
        }
        a.rest();
        // The range ahead can outlast the scan: with n = 16, nAhead = 40 and 8 elements a line,
        // the loop sums 16 and this adds the other 24. Without SUM, aheadSum is not written.
        if (SUM) {
            for (; j < nAhead; j++)
                s += ahead[j];
            *aheadSum = s;
        }
        return carry;
    }
};

template <typename T>
constexpr ScanKernels<T> SCALAR = makeScanKernels<ScalarKernels, T>(KernelIsa::Scalar, "scalar");

} // namespace

const char* kernelIsaName(KernelIsa isa)
{
    switch (isa) {
    case KernelIsa::Avx512:
        return "avx512";
    case KernelIsa::Avx2:
        return "avx2";
    case KernelIsa::Sse2:
        return "sse2";
    case KernelIsa::Scalar:
        break;
    }
    return "scalar";
}

// Matches the exact, case-sensitive name; on failure *isa keeps its old value.
bool kernelIsaNamed(const char* name, KernelIsa* isa)
{
    for (KernelIsa k : KERNEL_ISAS)
        if (strcmp(kernelIsaName(k), name) == 0) {
            *isa = k;
            return true;
        }
    return false;
}

bool kernelIsaSupported(KernelIsa isa)
{
    switch (isa) {
    case KernelIsa::Avx512:
        __builtin_cpu_init(); // may run before the constructors that would do it
        // libgcc also checks that the system saves the 512-bit registers (XCR0)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    case KernelIsa::Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case KernelIsa::Sse2:
    case KernelIsa::Scalar:
        break;
    }
    return true; // every x86-64 has SSE2
}

// For 8-byte elements this gives 16 on either AVX set, 8 on SSE2 and 1 on scalar.
int64_t blockElements(KernelIsa isa, int64_t elementBytes)
{
    switch (isa) {
    case KernelIsa::Avx512:
    case KernelIsa::Avx2:
        return 2 * LINE_BYTES / elementBytes;
    case KernelIsa::Sse2:
        return LINE_BYTES / elementBytes;
    case KernelIsa::Scalar:
        break;
    }
    return 1;
}

template <typename T> const ScanKernels<T>* scanKernelsFor(KernelIsa isa)
{
    // Tested before a table is handed out, since running its kernels on a CPU without the
    // instructions would raise an illegal-instruction fault.
    if (!kernelIsaSupported(isa))
        return nullptr;
    switch (isa) {
    case KernelIsa::Avx512:
        return &avx512ScanKernels<T>();
    case KernelIsa::Avx2:
        return &avx2ScanKernels<T>();
    case KernelIsa::Sse2:
        return &sse2ScanKernels<T>();
    case KernelIsa::Scalar:
        break;
    }
    return &SCALAR<T>;
}

template <typename T> const ScanKernels<T>& bestScanKernels()
{
    // A function-local static is initialized once even when several threads arrive together.
    static const ScanKernels<T>* const best = [] {
        for (KernelIsa isa : KERNEL_ISAS)
            if (const ScanKernels<T>* k = scanKernelsFor<T>(isa))
                return k;
        return &SCALAR<T>;
    }();
    return *best;
}

template const ScanKernels<int64_t>* scanKernelsFor<int64_t>(KernelIsa);
template const ScanKernels<uint64_t>* scanKernelsFor<uint64_t>(KernelIsa);
template const ScanKernels<int32_t>* scanKernelsFor<int32_t>(KernelIsa);
template const ScanKernels<uint32_t>* scanKernelsFor<uint32_t>(KernelIsa);
template const ScanKernels<float>* scanKernelsFor<float>(KernelIsa);
template const ScanKernels<double>* scanKernelsFor<double>(KernelIsa);
template const ScanKernels<int64_t>& bestScanKernels<int64_t>();
template const ScanKernels<uint64_t>& bestScanKernels<uint64_t>();
template const ScanKernels<int32_t>& bestScanKernels<int32_t>();
template const ScanKernels<uint32_t>& bestScanKernels<uint32_t>();
template const ScanKernels<float>& bestScanKernels<float>();
template const ScanKernels<double>& bestScanKernels<double>();

} // namespace prefixsum::detail
