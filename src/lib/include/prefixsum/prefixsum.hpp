// prefixsum for C++: a team that destroys itself, and the scans overloaded
// by element type. Header-only over the C API (prefixsum.h); nothing
// throws: every call returns its status as the C function does.
//
//   prefixsum::team team(0);                  // 0: one worker per CPU allowed
//   if (!team) return team.status();
//   int st = prefixsum::inclusive(team, in, out, n, &total);
#ifndef PREFIXSUM_PREFIXSUM_HPP
#define PREFIXSUM_PREFIXSUM_HPP

#include "prefixsum/prefixsum.h"

namespace prefixsum {

// Owns a prefixsum_team: made by the constructor, destroyed with the
// object; movable, not copyable. A team whose creation failed holds no
// team, converts to false and keeps the status.
class team {
public:
    team() noexcept = default; // holds no team; status() is PREFIXSUM_E_TEAM
    explicit team(int workers) noexcept : status_(prefixsum_team_create(&team_, workers)) {}
    explicit team(const prefixsum_team_attr& attr) noexcept
        : status_(prefixsum_team_create_attr(&team_, &attr))
    {
    }
    ~team() { prefixsum_team_destroy(team_); }

    team(team&& other) noexcept : team_(other.team_), status_(other.status_)
    {
        other.team_ = nullptr;
        other.status_ = PREFIXSUM_E_TEAM;
    }
    team& operator=(team&& other) noexcept
    {
        if (this != &other) {
            prefixsum_team_destroy(team_);
            team_ = other.team_;
            status_ = other.status_;
            other.team_ = nullptr;
            other.status_ = PREFIXSUM_E_TEAM;
        }
        return *this;
    }
    team(const team&) = delete;
    team& operator=(const team&) = delete;

    explicit operator bool() const noexcept { return team_ != nullptr; }
    // PREFIXSUM_OK, or why the team could not be made
    int status() const noexcept { return status_; }
    prefixsum_team* get() const noexcept { return team_; }
    int workers() const noexcept { return prefixsum_team_workers(team_); }

private:
    prefixsum_team* team_ = nullptr;
    int status_ = PREFIXSUM_E_TEAM;
};

// inclusive(t, in, out, n, total): out[i] = in[0] + ... + in[i];
// exclusive(t, in, out, n, init, total): out[0] = init, out[i] = init +
// in[0] + ... + in[i - 1]. t is a prefixsum::team or a prefixsum_team*;
// total may be omitted (or NULL).
#define PREFIXSUM_HPP_KIND(SUFFIX, T)                                                             \
    inline int inclusive(prefixsum_team* t, const T* in, T* out, int64_t n,                       \
                         T* total = nullptr) noexcept                                             \
    {                                                                                             \
        return prefixsum_inclusive_##SUFFIX(t, in, out, n, total);                                \
    }                                                                                             \
    inline int exclusive(prefixsum_team* t, const T* in, T* out, int64_t n, T init = T(0),        \
                         T* total = nullptr) noexcept                                             \
    {                                                                                             \
        return prefixsum_exclusive_##SUFFIX(t, in, out, n, init, total);                          \
    }                                                                                             \
    inline int inclusive(const team& t, const T* in, T* out, int64_t n,                           \
                         T* total = nullptr) noexcept                                             \
    {                                                                                             \
        return prefixsum_inclusive_##SUFFIX(t.get(), in, out, n, total);                          \
    }                                                                                             \
    inline int exclusive(const team& t, const T* in, T* out, int64_t n, T init = T(0),            \
                         T* total = nullptr) noexcept                                             \
    {                                                                                             \
        return prefixsum_exclusive_##SUFFIX(t.get(), in, out, n, init, total);                    \
    }
PREFIXSUM_HPP_KIND(i64, int64_t)
PREFIXSUM_HPP_KIND(u64, uint64_t)
PREFIXSUM_HPP_KIND(i32, int32_t)
PREFIXSUM_HPP_KIND(u32, uint32_t)
PREFIXSUM_HPP_KIND(f32, float)
PREFIXSUM_HPP_KIND(f64, double)
#undef PREFIXSUM_HPP_KIND

// The text of a status; never NULL.
inline const char* status_text(int status) noexcept
{
    return prefixsum_status_text(status);
}

} // namespace prefixsum

#endif
