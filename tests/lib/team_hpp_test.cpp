// The C++ face (prefixsum/prefixsum.hpp): a team owned by an object, the
// scans chosen by element type.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "prefixsum/prefixsum.hpp"

namespace {

// These are checked while compiling, so a wrapper that became copyable stops the build instead of
// letting two objects hold, and later destroy, the same C team.
static_assert(!std::is_copy_constructible<prefixsum::team>::value, "one owner");
static_assert(std::is_nothrow_move_constructible<prefixsum::team>::value, "movable");
static_assert(std::is_nothrow_move_assignable<prefixsum::team>::value, "movable");

TEST(TeamHppTest, OwnsAndMoves)
{
    prefixsum::team empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.status(), PREFIXSUM_E_TEAM);
    EXPECT_EQ(empty.workers(), 0);

    // A refused worker count leaves a false object that still carries the C library's reason, so
    // callers test the object first and then read status().
    prefixsum::team bad(-1);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.status(), PREFIXSUM_E_WORKERS);

    prefixsum::team a(3);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.status(), PREFIXSUM_OK);
    // The raw pointer is kept to prove identity: b, and then c, must hold this very team. A fresh
    // team of three workers would pass the workers() check but not this one.
    prefixsum_team* raw = a.get();
    prefixsum::team b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(b.workers(), 3);
    prefixsum::team c(2);
    c = std::move(b); // c's own team destroyed, b's taken
    EXPECT_EQ(c.get(), raw);
    EXPECT_FALSE(b);

    prefixsum_team_attr attr;
    prefixsum_team_attr_init(&attr);
    attr.workers = 2;
    prefixsum::team d(attr);
    ASSERT_TRUE(d);
    EXPECT_EQ(d.workers(), 2);
    // The cast alone settles the element type, since a bare nullptr fits any pointer overload.
    // With no elements the null arrays are no error, so the status comes from the empty team.
    EXPECT_EQ(prefixsum::inclusive(empty, static_cast<const int64_t*>(nullptr), nullptr, 0),
              PREFIXSUM_E_TEAM);
}

// Each element type reaches its own C function (pointers convert to no
// other overload); integers wrap at their own width.
// a + b, integers wrapping as the library's do
template <typename T> T add(T a, T b)
{
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        // Signed overflow is undefined, so the sum is taken unsigned and cast back: INT32_MAX +
        // INT32_MAX is 0xfffffffe, which reads as -2.
        return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
        return a + b;
    }
}

template <typename T> void scansOf(const prefixsum::team& team, T big)
{
    const std::vector<T> in = {big, big, T(1), T(2)};
    std::vector<T> out(4);
    T total{};
    // For int32_t with INT32_MAX the inclusive outputs are 2147483647, -2, -1 and 1, so the sum
    // wraps at the second element and the total is 1.
    ASSERT_EQ(prefixsum::inclusive(team, in.data(), out.data(), 4, &total), PREFIXSUM_OK);
    EXPECT_EQ(out[1], add(big, big));
    EXPECT_EQ(total, add(add(big, big), T(3)));
    ASSERT_EQ(prefixsum::exclusive(team, in.data(), out.data(), 4, T(5)), PREFIXSUM_OK);
    EXPECT_EQ(out[0], T(5));
    EXPECT_EQ(out[2], add(T(5), add(big, big)));
    // These calls pass the raw C pointer and leave out the start value, which must then count as
    // zero.
    ASSERT_EQ(prefixsum::exclusive(team.get(), in.data(), out.data(), 4), PREFIXSUM_OK);
    EXPECT_EQ(out[0], T(0));
    ASSERT_EQ(prefixsum::inclusive(team.get(), in.data(), out.data(), 4), PREFIXSUM_OK);
    EXPECT_EQ(out[3], total);
}

TEST(TeamHppTest, OverloadsByType)
{
    prefixsum::team team(2);
    ASSERT_TRUE(team);
    scansOf<int64_t>(team, INT64_MAX);
    scansOf<uint64_t>(team, UINT64_MAX);
    scansOf<int32_t>(team, INT32_MAX);
    scansOf<uint32_t>(team, UINT32_MAX);
    scansOf<float>(team, 0.5f);
    scansOf<double>(team, 0.25);
    EXPECT_STREQ(prefixsum::status_text(PREFIXSUM_OK), prefixsum_status_text(PREFIXSUM_OK));
}

} // namespace
