// The chunk scan: each participant sums its chunks, all meet, then each
// scans its chunks from init and the sums of the chunks before them. The
// one engine behind the team's calls by chunks; the two-pass program scan
// cuts its array the same way and runs the same kernels.
#pragma once

#include <cstdint>

#include "detail/chunks.h"
#include "detail/scan_kernels.h"
#include "detail/tile_scan.h"

namespace prefixsum::detail {

// One chunk's sum, on a line of its own.
struct alignas(64) ChunkSum {
    uint64_t bits;
};

template <typename U> struct ChunkJob {
    const U* in;
    U* out;
    int64_t n;
    U init;
    const ScanKernels<U>* kernels;
    ChunkSum* sums; // one per chunk
    int chunks;     // the partition: fixed by the plan, not by who runs it
    bool exclusive;
    bool stream;
};

// Participant p of m: chunks p, p + m, ... summed, meet() (a barrier of all
// m), then those chunks scanned. Each chunk's offset is init plus the sums
// before it added from left to right, so that the bits of a float scan
// depend on n and the partition alone.
template <typename U, typename Meet> void runChunks(const ChunkJob<U>& job, int p, int m, Meet meet)
{
    for (int c = p; c < job.chunks; c += m) {
        int64_t first, last;
        chunkBounds(job.n, job.chunks, c, &first, &last);
        job.sums[c].bits = toBits(job.kernels->sum(job.in + first, last - first));
    }
    meet();
    for (int c = p; c < job.chunks; c += m) {
        int64_t first, last;
        chunkBounds(job.n, job.chunks, c, &first, &last);
        U offset = job.init;
        for (int q = 0; q < c; q++)
            offset = offset + fromBits<U>(job.sums[q].bits);
        job.kernels->scan[job.exclusive ? 1 : 0](job.in + first, job.out + first, last - first,
                                                 offset, job.stream);
    }
}

// The carry out of a finished call: init and every chunk's sum, in order.
template <typename U> U chunksTotal(const ChunkJob<U>& job)
{
    U total = job.init;
    for (int q = 0; q < job.chunks; q++)
        total = total + fromBits<U>(job.sums[q].bits);
    return total;
}

} // namespace prefixsum::detail
