// Library peers: the standard library's scans, oneTBB's and OpenMP's, each
// kind (inclusive and exclusive) over each element type the team scans.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_scan.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <execution>
#include <numeric>

#include "fixture.h"

namespace {

// Integers are summed as their unsigned type, so that a sum that wraps is
// defined; the arrays are the same memory either way.
template <typename T> const SumType<T>* asSums(const T* p)
{
    // For the integer types this is a view, not a conversion: C++ lets an object be accessed
    // through the unsigned counterpart of its own type, so no copy is made and the scan reads the
    // caller's memory directly.
    return reinterpret_cast<const SumType<T>*>(p);
}

// Overload for the output: sums are stored through the unsigned type, and the same bits are then
// read back as T, negative values included.
template <typename T> SumType<T>* asSums(T* p)
{
    return reinterpret_cast<SumType<T>*>(p);
}

// The fourth argument of the callback, the thread count, is left unnamed because these scans run
// on the calling thread.
template <typename T, ScanKind KIND> void BM_StdScan(benchmark::State& state)
{
    timeScans<T>(state, KIND, [](const T* in, T* out, int64_t n, int) {
        // For 3, 1, 4 the inclusive branch writes 3, 4, 8 and the exclusive one 0, 3, 4. The
        // exclusive scan's seed also sets its accumulator type: a plain 0 would add 64-bit or
        // double elements up in an int.
        if constexpr (KIND == INCLUSIVE)
            std::inclusive_scan(asSums(in), asSums(in) + n, asSums(out));
        else
            std::exclusive_scan(asSums(in), asSums(in) + n, asSums(out), SumType<T>{0});
    });
}

// std::inclusive_scan(par) on libstdc++'s oneTBB back end.
template <typename T> void BM_StdInclusiveScanPar(benchmark::State& state)
{
    // The parallel policy takes no thread count, so the limit is imposed from outside. It holds
    // only while this object lives, so it has to span the whole timing call.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(threadsOf(state)));
    timeScans<T>(state, INCLUSIVE, [](const T* in, T* out, int64_t n, int) {
        // The library may group the additions as it likes; unsigned addition is associative even
        // when it wraps, so the result does not depend on the split.
        std::inclusive_scan(std::execution::par, asSums(in), asSums(in) + n, asSums(out));
    });
}

// tbb::parallel_scan in a task_arena of T, made once per benchmark.
template <typename T, ScanKind KIND> void BM_TbbScan(benchmark::State& state)
{
    using S = SumType<T>;
    // The arena's T slots include one reserved for the calling thread, so T = 4 means the caller
    // and up to three workers.
    tbb::task_arena arena(threadsOf(state));
    // Without this the arena would be set up lazily, inside the first execute.
    arena.initialize();
    timeScans<T>(state, KIND, [&arena](const T* in, T* out, int64_t n, int) {
        arena.execute([in, out, n] {
            // A range may be visited twice: a pre-scan that only sums, then a final pass seeded
            // with the total of everything before it. For 1, 2, 3, 4 split in half, the final pass
            // over the second half starts from 3 and writes 6, 10 (inclusive) or 3, 6 (exclusive).
            tbb::parallel_scan(
                tbb::blocked_range<int64_t>(0, n), S{0},
                [in, out](const tbb::blocked_range<int64_t>& range, S sum, bool isFinal) {
                    for (int64_t i = range.begin(); i < range.end(); i++) {
                        // The exclusive store comes before in[i] is read, so in and out must not
                        // be the same array.
                        if (KIND == EXCLUSIVE && isFinal)
                            out[i] = static_cast<T>(sum);
                        sum = static_cast<S>(sum + static_cast<S>(in[i]));
                        if (KIND == INCLUSIVE && isFinal)
                            out[i] = static_cast<T>(sum);
                    }
                    // The final pass over the next range can start from this value, so it has to
                    // cover the range's last element in both kinds.
                    return sum;
                },
                [](S a, S b) { return static_cast<S>(a + b); });
        });
    });
}

// OpenMP's reduction(inscan) scan on T threads.
template <typename T, ScanKind KIND> void BM_OmpScan(benchmark::State& state)
{
    using S = SumType<T>;
    timeScans<T>(state, KIND, [](const T* in, T* out, int64_t n, int t) {
        S s = 0;
        if constexpr (KIND == INCLUSIVE) {
#pragma omp parallel for simd reduction(inscan, + : s) num_threads(t)
            for (int64_t i = 0; i < n; i++) {
                // Input phase: what stands before the scan directive feeds s, and what follows it
                // reads the prefix including element i.
                s = static_cast<S>(s + static_cast<S>(in[i]));
#pragma omp scan inclusive(s)
                out[i] = static_cast<T>(s);
            }
        } else {
#pragma omp parallel for simd reduction(inscan, + : s) num_threads(t)
            for (int64_t i = 0; i < n; i++) {
                // The phases swap for an exclusive scan: s is read first and holds only the
                // elements before i, so out[0] is 0.
                out[i] = static_cast<T>(s);
#pragma omp scan exclusive(s)
                s = static_cast<S>(s + static_cast<S>(in[i]));
            }
        }
    });
}

} // namespace

// Names without a suffix are the int64_t runs, I32 and F64 the int32_t and double ones.
void registerPeerFamilies()
{
    using benchmark::RegisterBenchmark;
    // sequential: T means nothing to them
    RegisterBenchmark("BM_StdInclusiveScan", BM_StdScan<int64_t, INCLUSIVE>)->Apply(sequential);
    RegisterBenchmark("BM_StdInclusiveScanI32", BM_StdScan<int32_t, INCLUSIVE>)->Apply(sequential);
    RegisterBenchmark("BM_StdInclusiveScanF64", BM_StdScan<double, INCLUSIVE>)->Apply(sequential);
    RegisterBenchmark("BM_StdExclusiveScan", BM_StdScan<int64_t, EXCLUSIVE>)->Apply(sequential);
    RegisterBenchmark("BM_StdExclusiveScanI32", BM_StdScan<int32_t, EXCLUSIVE>)->Apply(sequential);
    RegisterBenchmark("BM_StdExclusiveScanF64", BM_StdScan<double, EXCLUSIVE>)->Apply(sequential);
    // The parallel standard scan is registered for the two integer types only.
    RegisterBenchmark("BM_StdInclusiveScanPar", BM_StdInclusiveScanPar<int64_t>)->Apply(byThreads);
    RegisterBenchmark("BM_StdInclusiveScanParI32", BM_StdInclusiveScanPar<int32_t>)
        ->Apply(byThreads);
    RegisterBenchmark("BM_TbbParallelScan", BM_TbbScan<int64_t, INCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_TbbParallelScanI32", BM_TbbScan<int32_t, INCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_TbbParallelScanF64", BM_TbbScan<double, INCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_TbbExclusiveScan", BM_TbbScan<int64_t, EXCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_TbbExclusiveScanI32", BM_TbbScan<int32_t, EXCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_TbbExclusiveScanF64", BM_TbbScan<double, EXCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_OmpScan", BM_OmpScan<int64_t, INCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_OmpScanI32", BM_OmpScan<int32_t, INCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_OmpScanF64", BM_OmpScan<double, INCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_OmpExclusiveScan", BM_OmpScan<int64_t, EXCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_OmpExclusiveScanI32", BM_OmpScan<int32_t, EXCLUSIVE>)->Apply(byThreads);
    RegisterBenchmark("BM_OmpExclusiveScanF64", BM_OmpScan<double, EXCLUSIVE>)->Apply(byThreads);
}
