// The tile scan's sizes, shared by every way it runs.
#pragma once

#include <cstdint>

namespace prefixsum::detail {

// Tiles a participant may hold summed, their sums published, before the one
// it scans.
constexpr int MAX_HELD_TILES = 8;

// A quarter of an L2 share of l2Bytes, in whole cache lines of 8-byte
// elements: the tile being scanned, the one being read and the ones held
// fit it about; a held tile that falls out to the last-level cache costs no
// memory traffic. The measured value (16384, a quarter of 512 KiB) where the
// share is unknown.
int64_t tileElementsFor(int64_t l2Bytes);

} // namespace prefixsum::detail
