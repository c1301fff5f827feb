// The tile scan's sizes, shared by every way it runs.
#pragma once

#include <cstdint>

namespace prefixsum::detail {

// Tiles a participant may hold summed, their sums published, before the one
// it scans.
constexpr int MAX_HELD_TILES = 8;

// Tiles held where nothing else is said.
constexpr int DEFAULT_HELD_TILES = 3;

// Bytes of a tile, in whole cache lines, for a level-2 share of l2Bytes (0:
// unknown) and heldTiles held: the held tiles, the one scanned and the one
// read ahead fit the share.
int64_t tileBytesFor(int64_t l2Bytes, int heldTiles);

// The same in 8-byte elements for DEFAULT_HELD_TILES.
int64_t tileElementsFor(int64_t l2Bytes);

} // namespace prefixsum::detail
