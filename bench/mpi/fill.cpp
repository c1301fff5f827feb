// prefixsum_fill_bench N [--step]: how long each rank of prefixsum_mpi takes
// to fill its block of N elements split over the job's ranks, the input set
// up as the program does it (fillInput: a jump to the block's first index,
// then its values), or with --step as it was before the jump (drawing all the
// values before the block). Rank 0 prints a line per rank and one for the job:
//   fill rank=R first=F elements=n seconds=S
//   fill ranks=P elements=N mode=jump|step first_rank_s=.. last_rank_s=.. slowest_s=.. last_over_first=..
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prefixsum/chronometer.h"
#include "prefixsum/elements.h"
#include "prefixsum/input.h"
#include "prefixsum/scan.h"

static double nowSeconds()
{
    return static_cast<double>(monotonicNs()) / 1e9;
}

int main(int argc, char* argv[])
{
    MPI_Init(&argc, &argv);
    int rank, nRanks;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nRanks);
    char* end = nullptr;
    const long long total = argc >= 2 ? strtoll(argv[1], &end, 10) : -1;
    const bool step = argc == 3 && strcmp(argv[2], "--step") == 0;
    if (argc < 2 || argc > 3 || *end != '\0' || total < 0 || (argc == 3 && !step)) {
        if (rank == 0)
            fprintf(stderr, "usage: prefixsum_fill_bench N [--step]\n");
        MPI_Finalize();
        return 2;
    }
    int64_t first, last;
    chunkBounds(total, nRanks, rank, &first, &last);
    const int64_t n = last - first;
    TYPE* in = allocElements(n);
    if (in == nullptr) {
        fprintf(stderr, "prefixsum_fill_bench: rank %d cannot allocate %ld elements\n", rank, n);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = nowSeconds();
    if (step) {
        srand(1);
        for (int64_t i = 0; i < first; i++)
            (void)rand();
        fillInput(in, 0, n);
    } else {
        fillInput(in, first, n);
    }
    const double seconds = nowSeconds() - start;
    // keep the fill from being optimised away
    long sum = 0;
    for (int64_t i = 0; i < n; i += 4096)
        sum += in[i];
    free(in);

    std::vector<double> all(static_cast<size_t>(nRanks));
    const long long mine[3] = {static_cast<long long>(first), static_cast<long long>(n), sum};
    std::vector<long long> triples(3 * all.size());
    MPI_Gather(&seconds, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    MPI_Gather(mine, 3, MPI_LONG_LONG, triples.data(), 3, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        for (size_t r = 0; r < all.size(); r++)
            printf("fill rank=%zu first=%lld elements=%lld seconds=%.4f\n", r, triples[3 * r],
                   triples[3 * r + 1], all[r]);
        printf("fill ranks=%d elements=%lld mode=%s first_rank_s=%.4f last_rank_s=%.4f "
               "slowest_s=%.4f last_over_first=%.3f\n",
               nRanks, total, step ? "step" : "jump", all.front(), all.back(),
               *std::max_element(all.begin(), all.end()), all.back() / all.front());
    }
    MPI_Finalize();
    return 0;
}
