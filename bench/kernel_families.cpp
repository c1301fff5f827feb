// The scan kernels one by one: every element type on every instruction set
// the CPU has, its sum, its scans and its scans that sum the next range, on
// one thread with the arrays in cache, so that the widest is seen to be the
// fastest on the machine at hand.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "detail/scan_kernels.h"
#include "fixture.h"

namespace {

using prefixsum::detail::KernelIsa;
using prefixsum::detail::ScanKernels;

const char* const ELEMENT_NAMES[] = {"i64", "u64", "i32", "u32", "f64", "f32"};

// sum; inclusive, exclusive; the same summing the next range meanwhile
const char* const WORK_NAMES[] = {"sum", "inclusive", "exclusive", "inclusive_ahead",
                                  "exclusive_ahead"};

// Arrays of one type, 64-byte aligned, the input small whole numbers (exact
// as floats); grown as the sizes grow, never freed.
struct Buffers {
    void* in = nullptr;
    void* out = nullptr;
    int64_t bytes = 0;
};

Buffers buffers;

bool ensureBuffers(int64_t bytes)
{
    if (bytes <= buffers.bytes)
        return true;
    const size_t size = (static_cast<size_t>(bytes) + 63) & ~size_t{63};
    void* in = aligned_alloc(64, size);
    void* out = aligned_alloc(64, size);
    if (in == nullptr || out == nullptr) {
        free(in);
        free(out);
        return false;
    }
    free(buffers.in);
    free(buffers.out);
    memset(in, 0, size);
    memset(out, 0, size);
    buffers = Buffers{in, out, bytes};
    return true;
}

template <typename T> void timeKernel(benchmark::State& state, const ScanKernels<T>& k)
{
    const int64_t n = state.range(0);
    const int64_t work = state.range(3);
    if (!ensureBuffers(n * int64_t{sizeof(T)})) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    T* in = static_cast<T*>(buffers.in);
    T* out = static_cast<T*>(buffers.out);
    for (int64_t i = 0; i < n; i++)
        in[i] = static_cast<T>(i % 3);
    const int e = work == 2 || work == 4 ? 1 : 0;
    for (auto _ : state) {
        if (work == 0) {
            benchmark::DoNotOptimize(k.sum(in, n));
        } else if (work <= 2) {
            benchmark::DoNotOptimize(k.scan[e](in, out, n, T(0), false));
        } else {
            // the first half scanned while the second is read and summed
            T aheadSum{};
            benchmark::DoNotOptimize(
                k.scanSumAhead[e](in, out, n / 2, T(0), false, in + n / 2, n - n / 2, &aheadSum));
            benchmark::DoNotOptimize(aheadSum);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(std::string(ELEMENT_NAMES[state.range(1)]) + " " + k.name + " " +
                   WORK_NAMES[work]);
}

template <typename T> void timeIsa(benchmark::State& state, KernelIsa isa)
{
    const ScanKernels<T>* k = prefixsum::detail::scanKernelsFor<T>(isa);
    if (k == nullptr) {
        state.SkipWithError((std::string("the CPU lacks ") +
                             prefixsum::detail::kernelIsaName(isa)).c_str());
        return;
    }
    timeKernel(state, *k);
}

void BM_ScanKernels(benchmark::State& state)
{
    const auto isa = static_cast<KernelIsa>(state.range(2));
    switch (state.range(1)) {
    case 0:
        return timeIsa<int64_t>(state, isa);
    case 1:
        return timeIsa<uint64_t>(state, isa);
    case 2:
        return timeIsa<int32_t>(state, isa);
    case 3:
        return timeIsa<uint32_t>(state, isa);
    case 4:
        return timeIsa<double>(state, isa);
    default:
        return timeIsa<float>(state, isa);
    }
}

// In the level-1 and level-2 caches of one CPU; the instruction sets this
// CPU has.
void byTypeIsaWork(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "type", "isa", "work"});
    for (int64_t n : {10000, 100000})
        for (int64_t type = 0; type < static_cast<int64_t>(std::size(ELEMENT_NAMES)); type++)
            for (KernelIsa isa : prefixsum::detail::KERNEL_ISAS)
                if (prefixsum::detail::kernelIsaSupported(isa))
                    for (int64_t work = 0; work < static_cast<int64_t>(std::size(WORK_NAMES));
                         work++)
                        b->Args({n, type, static_cast<int64_t>(isa), work});
}

} // namespace

void registerKernelFamilies()
{
    benchmark::RegisterBenchmark("BM_ScanKernels", BM_ScanKernels)->Apply(byTypeIsaWork);
}
