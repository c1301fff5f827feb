// The library's reading of the caches, under the names the programs use.
#pragma once

#include "detail/caches.h"

using prefixsum::detail::cacheShareBytes;
using prefixsum::detail::lastLevelCacheBytes;
using prefixsum::detail::processCacheBytes;
using prefixsum::detail::processL2ShareBytes;
using prefixsum::detail::processLastLevelCacheBytes;
