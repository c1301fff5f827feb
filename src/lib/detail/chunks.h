// The chunk partition every chunk scan uses.
#pragma once

#include <cstdint>

namespace prefixsum::detail {

// Chunk `chunk` (from 0) of nElements split into nChunks contiguous chunks
// whose sizes differ by at most one, the longer chunks first: [*first, *last).
inline void chunkBounds(int64_t nElements, int32_t nChunks, int32_t chunk, int64_t* first,
                        int64_t* last)
{
    const int64_t size = nElements / nChunks;
    const int64_t extra = nElements % nChunks;
    *first = chunk * size + (chunk < extra ? chunk : extra);
    *last = *first + size + (chunk < extra ? 1 : 0);
}

} // namespace prefixsum::detail
