#include "prefixsum/input.h"

#include <cstdlib>
#include <cstring>

// glibc's rand() is an additive generator over 31 words of state:
// z[t] = z[t-31] + z[t-3] mod 2^32, and each call returns z[t] >> 1. So the
// 31 words after k steps are linear in the first 31, with the coefficients of
// x^k mod (x^31 - x^28 - 1): a jump costs O(log k) polynomial products
// instead of k calls (7-11 ns each, seconds for the last rank of a large run).
namespace {

constexpr int DEGREE = 31;
constexpr int SEPARATION = 3;
constexpr int TYPE_3 = 3;    // glibc's name for this generator (degree 31)
constexpr int MAX_TYPES = 5; // the header word is MAX_TYPES * rear + type
constexpr int64_t DISCARDED = 10 * DEGREE; // outputs seeding throws away
constexpr int CHECKED_OUTPUTS = 64;

struct Poly {
    uint32_t c[DEGREE]; // c[i] is the coefficient of x^i
};

// a * b mod (x^31 - x^28 - 1)
Poly product(const Poly& a, const Poly& b)
{
    uint32_t t[2 * DEGREE - 1] = {};
    for (int i = 0; i < DEGREE; i++)
        for (int j = 0; j < DEGREE; j++)
            t[i + j] += a.c[i] * b.c[j];
    // x^k = x^(k-31) * x^31 = x^(k-31) + x^(k-3)
    for (int k = 2 * DEGREE - 2; k >= DEGREE; k--) {
        t[k - DEGREE] += t[k];
        t[k - SEPARATION] += t[k];
    }
    Poly r;
    memcpy(r.c, t, sizeof r.c);
    return r;
}

Poly timesX(const Poly& a)
{
    Poly r;
    const uint32_t top = a.c[DEGREE - 1];
    for (int i = DEGREE - 1; i > 0; i--)
        r.c[i] = a.c[i - 1];
    r.c[0] = top;
    r.c[DEGREE - SEPARATION] += top;
    return r;
}

Poly powerOfX(uint64_t k)
{
    Poly result = {}, base = {};
    result.c[0] = 1;
    base.c[1] = 1;
    for (; k > 0; k >>= 1) {
        if (k & 1)
            result = product(result, base);
        base = product(base, base);
    }
    return result;
}

// The oldest-first window z[0..31) that seeding with 1 leaves before it
// discards: the table 16807^i mod (2^31 - 1), read from its write position.
void seedOneWindow(uint32_t z[DEGREE])
{
    uint32_t table[DEGREE];
    table[0] = 1;
    for (int i = 1; i < DEGREE; i++)
        table[i] = static_cast<uint32_t>(int64_t{16807} * table[i - 1] % 2147483647);
    for (int i = 0; i < DEGREE; i++)
        z[i] = table[(SEPARATION + i) % DEGREE];
}

// The window after `steps` outputs counted from the seeding (the discarded
// ones included), oldest first.
void windowAfter(uint64_t steps, uint32_t w[DEGREE])
{
    uint32_t z[DEGREE];
    seedOneWindow(z);
    Poly c = powerOfX(steps);
    for (int j = 0; j < DEGREE; j++) {
        uint32_t v = 0;
        for (int i = 0; i < DEGREE; i++)
            v += c.c[i] * z[i];
        w[j] = v;
        c = timesX(c);
    }
}

// The state after `steps` outputs of the unseeded stream, laid out as
// setstate() takes it: a header word (MAX_TYPES * rear + type), then the table.
void stateAfter(int64_t steps, int32_t state[DEGREE + 1])
{
    uint32_t w[DEGREE];
    windowAfter(static_cast<uint64_t>(DISCARDED + steps), w);
    // rear at 0, front at SEPARATION: the oldest word is the front's
    state[0] = MAX_TYPES * 0 + TYPE_3;
    for (int i = 0; i < DEGREE; i++)
        state[1 + (SEPARATION + i) % DEGREE] = static_cast<int32_t>(w[i]);
}

// glibc reads the state in place from the moment setstate() takes it, so a
// new state goes into the buffer it is not using.
int32_t stateBuffers[2][DEGREE + 1];
int nextBuffer = 0;

int32_t* loadState(int64_t steps)
{
    int32_t* buffer = stateBuffers[nextBuffer];
    nextBuffer ^= 1;
    stateAfter(steps, buffer);
    return buffer;
}

enum { UNCHECKED, JUMPS, STEPS } jumpKnown = UNCHECKED;

// The first outputs of the stream as the model gives them: the window at the
// start, run on by the recurrence, each word >> 1.
void predictedStart(int out[CHECKED_OUTPUTS])
{
    uint32_t z[DEGREE + CHECKED_OUTPUTS];
    windowAfter(static_cast<uint64_t>(DISCARDED), z);
    for (int t = DEGREE; t < DEGREE + CHECKED_OUTPUTS; t++)
        z[t] = z[t - DEGREE] + z[t - SEPARATION];
    for (int i = 0; i < CHECKED_OUTPUTS; i++)
        out[i] = static_cast<int>(z[DEGREE + i] >> 1);
}

// A jump of 0 must give what the model predicts once loaded, and what the C
// library's own seeding with 1 (the unseeded stream) gives.
bool checkJumps()
{
    int predicted[CHECKED_OUTPUTS], fromJump[CHECKED_OUTPUTS];
    predictedStart(predicted);
    char* live = setstate(reinterpret_cast<char*>(loadState(0)));
    if (live == nullptr)
        return false;
    for (int& v : fromJump)
        v = rand();
    setstate(live);
    srand(1);
    bool same = true;
    for (int i = 0; i < CHECKED_OUTPUTS; i++)
        same = rand() == predicted[i] && fromJump[i] == predicted[i] && same;
    srand(1);
    return same;
}

} // namespace

bool inputJumps()
{
    if (jumpKnown == UNCHECKED)
        jumpKnown = checkJumps() ? JUMPS : STEPS;
    return jumpKnown == JUMPS;
}

bool seekInput(int64_t drawn)
{
    if (inputJumps()) {
        setstate(reinterpret_cast<char*>(loadState(drawn)));
        return true;
    }
    srand(1);
    for (int64_t i = 0; i < drawn; i++)
        (void)rand();
    return false;
}

void fillInput(TYPE* in, int64_t first, int64_t n)
{
    if (first > 0)
        seekInput(first);
    for (int64_t i = 0; i < n; i++)
        in[i] = (rand() % 1000) - 500;
}
