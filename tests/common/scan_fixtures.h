// What the scan tests share: a serial control and an output with sentinels
// on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "prefixsum/element_type.h"

constexpr TYPE SENTINEL = 0x5a5a5a5a5a5a5a5aL;
constexpr int64_t GUARD = 8;

// Wrapping serial control, so overflowing inputs have a defined answer.
inline std::vector<TYPE> serialScan(const std::vector<TYPE>& in)
{
    std::vector<TYPE> out(in.size());
    uint64_t s = 0;
    for (size_t i = 0; i < in.size(); i++) {
        s += static_cast<uint64_t>(in[i]);
        out[i] = static_cast<TYPE>(s);
    }
    return out;
}

// The output with GUARD sentinels on each side of the n elements.
struct GuardedOutput {
    std::vector<TYPE> buf;
    explicit GuardedOutput(int64_t n) : buf(static_cast<size_t>(n + 2 * GUARD), SENTINEL) {}
    TYPE* data() { return buf.data() + GUARD; }
    std::vector<TYPE> elements() const { return {buf.begin() + GUARD, buf.end() - GUARD}; }
    bool guardsIntact() const
    {
        for (size_t i = 0; i < static_cast<size_t>(GUARD); i++)
            if (buf[i] != SENTINEL || buf[buf.size() - 1 - i] != SENTINEL)
                return false;
        return true;
    }
};
