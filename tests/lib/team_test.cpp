// The public team API (prefixsum/prefixsum.h) against a serial control.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "prefixsum/prefixsum.h"
#include "detail/team.h"
#include "address_space_cap.h"

using namespace prefixsum::detail;

namespace {

// One element type's calls, its accumulator and its inputs: full-width
// values for integers (so the sums wrap), small integers and halves for
// floats (so every partial sum is exact whatever the order).
template <typename T, typename U> struct TypeCase {
    using Elem = T;
    using Acc = U;
};

// Left undefined on purpose of use: an element type without a CALLS line below fails to compile
// instead of reaching another type's function.
template <typename T> struct Calls;
// The C functions differ only by suffix, so the macro pastes it on and gives the typed tests one
// name for each operation, picked by T.
#define CALLS(SUFFIX, T)                                                                          \
    template <> struct Calls<T> {                                                                 \
        static int inclusive(prefixsum_team* t, const T* in, T* out, int64_t n, T* total)         \
        {                                                                                         \
            return prefixsum_inclusive_##SUFFIX(t, in, out, n, total);                            \
        }                                                                                         \
        static int exclusive(prefixsum_team* t, const T* in, T* out, int64_t n, T init,           \
                             T* total)                                                            \
        {                                                                                         \
            return prefixsum_exclusive_##SUFFIX(t, in, out, n, init, total);                      \
        }                                                                                         \
    };
CALLS(i64, int64_t)
CALLS(u64, uint64_t)
CALLS(i32, int32_t)
CALLS(u32, uint32_t)
CALLS(f32, float)
CALLS(f64, double)

template <typename T> std::vector<T> inputOf(int64_t n, uint64_t seed)
{
    // The same count and seed give the same values again. The tests rely on this to rebuild an
    // input after a call and compare it, without keeping a second copy.
    std::mt19937_64 gen(seed * 7919u + static_cast<uint64_t>(n));
    std::vector<T> v(static_cast<size_t>(n));
    for (auto& x : v) {
        // A million elements sum to at most about 3.5 million, and float holds every half exactly
        // up to 2^23 = 8388608. Larger values or finer steps would round, and the result would
        // then depend on how the workers group the additions.
        if constexpr (std::is_floating_point_v<T>)
            x = static_cast<T>(gen() % 8) * static_cast<T>(0.5); // 0 to 3.5 by halves
        else
            x = static_cast<T>(gen());
    }
    return v;
}

template <typename T> T initOf()
{
    // The float start is a multiple of one half, so exclusive sums stay exact too. The integer
    // constant is cut to the type's width: 0x76543210 for 32 bits, a negative number for int64_t.
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(-2.5);
    else
        return static_cast<T>(0xfedcba9876543210ull);
}

// The serial control, wrapping as the library's integers do.
template <typename T, typename U>
std::vector<T> serial(const std::vector<T>& in, bool exclusive, T init, T* total)
{
    std::vector<T> out(in.size());
    // U is the unsigned partner of an integer T, so overflow here wraps by definition. An
    // inclusive scan ignores init. For {1, 2, 3} with init 10, exclusive gives 10, 11, 13 and
    // total 16; inclusive gives 1, 3, 6 and total 6. An empty input gives init or zero as its
    // total.
    U s = exclusive ? static_cast<U>(init) : U{0};
    for (size_t i = 0; i < in.size(); i++) {
        if (exclusive) {
            out[i] = static_cast<T>(s);
            s = static_cast<U>(s + static_cast<U>(in[i]));
        } else {
            s = static_cast<U>(s + static_cast<U>(in[i]));
            out[i] = static_cast<T>(s);
        }
    }
    *total = static_cast<T>(s);
    return out;
}

// The pattern is set byte by byte, so it has the same form in integers and floats. Comparing it
// with memcmp avoids float comparison rules.
template <typename T> T sentinel()
{
    T v;
    memset(&v, 0x5a, sizeof v);
    return v;
}

// Counted in elements, not bytes: 64 bytes on each side for the 32-bit types and 128 for the
// 64-bit ones.
constexpr size_t GUARD = 16;

// An output with sentinels on both sides.
template <typename T> struct Guarded {
    std::vector<T> buf;
    // The middle starts as sentinels too, so an element the call skipped shows up as a mismatch,
    // and a refused call can be shown to have written nothing.
    explicit Guarded(size_t n) : buf(n + 2 * GUARD, sentinel<T>()) {}
    T* data() { return buf.data() + GUARD; }
    std::vector<T> elements() const { return {buf.begin() + GUARD, buf.end() - GUARD}; }
    bool guardsIntact() const
    {
        // One index walks both guards inward from the ends: i = 0 looks at the first and the last
        // element, i = 15 at the two nearest the output.
        const T s = sentinel<T>();
        for (size_t i = 0; i < GUARD; i++)
            if (memcmp(&buf[i], &s, sizeof s) != 0 ||
                memcmp(&buf[buf.size() - 1 - i], &s, sizeof s) != 0)
                return false;
        return true;
    }
};

template <typename T> bool sameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    // Comparing bytes is stricter than == for floats: 0.0 and -0.0 differ here. The empty test
    // comes first because data() of an empty vector may be null, which memcmp does not accept even
    // for zero bytes.
    return a.size() == b.size() &&
           (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// unique_ptr runs the deleter only for a pointer that is not null, so a Team left empty by a
// failed create destroys nothing.
struct TeamDeleter {
    void operator()(prefixsum_team* t) const { prefixsum_team_destroy(t); }
};
using Team = std::unique_ptr<prefixsum_team, TeamDeleter>;

Team makeTeam(int workers)
{
    prefixsum_team* t = nullptr;
    // This is EXPECT because the ASSERT macros return without a value and cannot stand in a
    // function that returns a Team. Callers that need the team check it for null themselves.
    EXPECT_EQ(prefixsum_team_create(&t, workers), PREFIXSUM_OK) << workers << " workers";
    return Team(t);
}

// The machine's plan, and one of a few bytes a participant, chunks below
// 2 KiB, tiles of 192 bytes (three lines) beyond, every store streamed and
// no spin (every wait sleeps), so that small arrays cross every threshold.
// CHUNKS_PLAN is the small plan with one chunk each below 2 KiB (two
// passes and a barrier), as a call runs whose tiles' status words cannot
// be had.
enum PlanKind { MACHINE_PLAN, SMALL_PLAN, CHUNKS_PLAN };

void applyPlan(prefixsum_team* team, PlanKind kind)
{
    if (kind == MACHINE_PLAN)
        return;
    // The reference reaches into the team itself, so the new plan holds for the calls that follow
    // on it. The tests change it only while no call is running on that team.
    TeamPlan& p = teamPlan(team);
    p.workerBytes = 16;
    // In elements, 2048 bytes are 256 of int64_t or 512 of int32_t, and a tile of 192 bytes is 24
    // or 48.
    p.chainedBytes = 2048;
    p.streamBytes = 0;
    p.tileBytes = 192;
    p.spinNs = 0;
    p.tilesEach = kind == CHUNKS_PLAN ? 0 : 2;
    p.stealSpins = 0; // a look-back sums every tile whose sum is not out yet
}

// Sizes about the thresholds of both plans (a participant's worth, chunks
// to tiles, a tile, a line) and a large one.
std::vector<int64_t> sizesFor(prefixsum_team* team, size_t elemBytes)
{
    // The sizes are read from the plan now in the team, so applyPlan must run before this, or the
    // thresholds tested would be those of the plan it replaces.
    const TeamPlan& p = teamPlan(team);
    const auto per = [elemBytes](int64_t bytes) { return bytes / static_cast<int64_t>(elemBytes); };
    std::vector<int64_t> sizes = {0, 1, 2, 15, 16, 17, 100, 1000, 4097, 100003, 1000003};
    // Each threshold is tried one element below, at and above it: 2048 bytes of int64_t give 255,
    // 256 and 257. The bounds drop negative counts and those above three million. A size may
    // appear twice, which only repeats a case.
    for (int64_t b : {p.workerBytes, 2 * p.workerBytes, p.chainedBytes, p.tileBytes,
                      3 * p.tileBytes})
        for (int64_t d : {-1, 0, 1})
            if (per(b) + d >= 0 && per(b) + d <= 3000000)
                sizes.push_back(per(b) + d);
    return sizes;
}

// The fixture holds nothing; it exists so that the test body can be compiled once for each
// TypeCase in the list below.
template <typename Case> class TeamScanTest : public ::testing::Test {};
using Cases = ::testing::Types<TypeCase<int64_t, uint64_t>, TypeCase<uint64_t, uint64_t>,
                               TypeCase<int32_t, uint32_t>, TypeCase<uint32_t, uint32_t>,
                               TypeCase<float, float>, TypeCase<double, double>>;
TYPED_TEST_SUITE(TeamScanTest, Cases);

// Every size by workers, both plans, inclusive and exclusive, apart and in
// place, total asked for or not: exact, inside the output, the input kept.
TYPED_TEST(TeamScanTest, MatchesSerialScan)
{
    using T = typename TypeParam::Elem;
    using U = typename TypeParam::Acc;
    for (const int workers : {1, 2, 3, 5, 15}) {
        for (const PlanKind kind : {MACHINE_PLAN, SMALL_PLAN, CHUNKS_PLAN}) {
            // A new team for each plan keeps the machine plan as the library made it, since
            // applyPlan changes nothing for that kind and would not undo an earlier small plan.
            Team team = makeTeam(workers);
            ASSERT_NE(team, nullptr);
            applyPlan(team.get(), kind);
            for (const int64_t n : sizesFor(team.get(), sizeof(T))) {
                // the large sizes by the fewest and the most workers alone
                if (n > 200000 && (kind == CHUNKS_PLAN || (workers != 2 && workers != 15)))
                    continue;
                for (const bool exclusive : {false, true}) {
                    // One test body runs through many combinations, so a failure has to name the
                    // one it belongs to.
                    SCOPED_TRACE(testing::Message()
                                 << workers << " workers, " << (kind == MACHINE_PLAN ? "machine" : kind == SMALL_PLAN ? "small" : "chunks")
                                 << " plan, n = " << n << (exclusive ? ", exclusive" : ", inclusive"));
                    const std::vector<T> in = inputOf<T>(n, static_cast<uint64_t>(workers));
                    const T init = initOf<T>();
                    // serial sets this even for n = 0, where the total is zero for an inclusive
                    // scan and init for an exclusive one.
                    T want;
                    const std::vector<T> expected = serial<T, U>(in, exclusive, init, &want);

                    Guarded<T> out(static_cast<size_t>(n));
                    // Starting from the sentinel reveals a call that returns success but does not
                    // write the total.
                    T total = sentinel<T>();
                    const int st = exclusive
                                       ? Calls<T>::exclusive(team.get(), in.data(), out.data(), n, init, &total)
                                       : Calls<T>::inclusive(team.get(), in.data(), out.data(), n, &total);
                    ASSERT_EQ(st, PREFIXSUM_OK);
                    // Bit equality is a fair demand although the workers group the additions
                    // differently: the integer sums wrap and the float sums are exact.
                    EXPECT_TRUE(sameBits(out.elements(), expected));
                    EXPECT_TRUE(out.guardsIntact());
                    EXPECT_EQ(memcmp(&total, &want, sizeof(T)), 0) << "total";
                    // The input is made again from its seed, so a store into the const array would
                    // show here.
                    EXPECT_TRUE(sameBits(in, inputOf<T>(n, static_cast<uint64_t>(workers))));

                    // in place, without a total
                    Guarded<T> inPlace(static_cast<size_t>(n));
                    std::copy(in.begin(), in.end(), inPlace.data());
                    // Input and output are the same array, so each element must be read before its
                    // sum is stored over it. An exclusive scan also stores a value that does not
                    // contain the element it replaces. The expected result is the one computed
                    // from the separate input.
                    ASSERT_EQ(exclusive ? Calls<T>::exclusive(team.get(), inPlace.data(), inPlace.data(),
                                                              n, init, nullptr)
                                        : Calls<T>::inclusive(team.get(), inPlace.data(), inPlace.data(),
                                                              n, nullptr),
                              PREFIXSUM_OK);
                    EXPECT_TRUE(sameBits(inPlace.elements(), expected)) << "in place";
                    EXPECT_TRUE(inPlace.guardsIntact()) << "in place";
                }
            }
        }
    }
}

// --- bad arguments --------------------------------------------------------------------

struct BadCall {
    const char* name;
    bool nullTeam;
    bool nullIn;
    bool nullOut;
    int64_t outShift; // out = in + outShift (overlap) when nonzero
    int64_t n;
    int status;
    // The defaults here and below let most rows of the table stop after the status.
    uintptr_t outAddress = 0; // nonzero: out is this address
    bool inPlace = false;     // out = in
};

class TeamBadArgumentTest : public ::testing::TestWithParam<BadCall> {};

TEST_P(TeamBadArgumentTest, StatusAndOutputUntouched)
{
    const BadCall& c = GetParam();
    Team team = makeTeam(2);
    std::vector<int64_t> in(64, 3);
    Guarded<int64_t> out(64);
    // A nonzero shift wins over inPlace, and outAddress below replaces either. The shift counts
    // elements, so the overlap case starts eight bytes into the array here and four bytes into the
    // 32-bit one.
    int64_t* outPtr = c.outShift != 0 ? in.data() + c.outShift : c.inPlace ? in.data() : out.data();
    // Nothing of the test's lies at such an address, so the call has to refuse it before its first
    // store, or the test would crash instead of reporting a status.
    if (c.outAddress != 0)
        outPtr = reinterpret_cast<int64_t*>(c.outAddress);
    // In the overlap and in-place rows the output pointer leads into the input, so an unwanted
    // store would show there and not in the guarded buffer.
    const std::vector<int64_t> inBefore = in;
    int64_t total = 77;
    int32_t total32 = 77;
    std::vector<int32_t> in32(64, 3);
    Guarded<int32_t> out32(64);
    int32_t* out32Ptr = c.outShift != 0 ? in32.data() + c.outShift : c.inPlace ? in32.data() : out32.data();
    if (c.outAddress != 0)
        out32Ptr = reinterpret_cast<int32_t*>(c.outAddress);
    prefixsum_team* t = c.nullTeam ? nullptr : team.get();
    // Three calls share the same bad arguments, so both scans and both element widths must answer
    // with the same status.
    EXPECT_EQ(prefixsum_inclusive_i64(t, c.nullIn ? nullptr : in.data(), c.nullOut ? nullptr : outPtr,
                                      c.n, &total),
              c.status);
    EXPECT_EQ(prefixsum_exclusive_i64(t, c.nullIn ? nullptr : in.data(), c.nullOut ? nullptr : outPtr,
                                      c.n, 5, &total),
              c.status);
    EXPECT_EQ(prefixsum_exclusive_i32(t, c.nullIn ? nullptr : in32.data(),
                                      c.nullOut ? nullptr : out32Ptr, c.n, 5, &total32),
              c.status);
    // A refused call must leave the caller's total as it was, not zero it.
    EXPECT_EQ(total, 77);
    EXPECT_EQ(total32, 77);
    EXPECT_EQ(in, inBefore);
    EXPECT_EQ(out.elements(), std::vector<int64_t>(64, sentinel<int64_t>()));
    EXPECT_TRUE(out.guardsIntact());
    EXPECT_EQ(out32.elements(), std::vector<int32_t>(64, sentinel<int32_t>()));
    EXPECT_NE(std::string(prefixsum_status_text(c.status)), "unknown status");
}

// HugeCount is about 2^62 elements, whose size in bytes exceeds int64_t for either width. The
// address UINTPTR_MAX - 255 leaves 256 bytes, which 64 int32_t fill up to the very top and 64
// int64_t overrun. The row at 2^47 - 64 has 64 bytes below that boundary and needs 256 or 512.
// InPlaceHuge is 2^53 or 2^52 bytes, which fits an integer but not the address range.
INSTANTIATE_TEST_SUITE_P(
    Table, TeamBadArgumentTest,
    ::testing::Values(BadCall{"NullTeam", true, false, false, 0, 64, PREFIXSUM_E_TEAM},
                      BadCall{"NullTeamNoElements", true, false, false, 0, 0, PREFIXSUM_E_TEAM},
                      BadCall{"NegativeCount", false, false, false, 0, -1, PREFIXSUM_E_COUNT},
                      BadCall{"HugeCount", false, false, false, 0, INT64_MAX / 2, PREFIXSUM_E_COUNT},
                      BadCall{"NullIn", false, true, false, 0, 64, PREFIXSUM_E_ARG},
                      BadCall{"NullOut", false, false, true, 0, 64, PREFIXSUM_E_ARG},
                      BadCall{"OutOverlapsAfter", false, false, false, 1, 16, PREFIXSUM_E_ARG},
                      // out checked as in is: past the top of the address space, or across it
                      BadCall{"OutNearTop", false, false, false, 0, 64, PREFIXSUM_E_COUNT,
                              UINTPTR_MAX - 255},
                      BadCall{"OutAcrossUserTop", false, false, false, 0, 64, PREFIXSUM_E_COUNT,
                              (uintptr_t{1} << 47) - 64},
                      BadCall{"InPlaceHuge", false, false, false, 0, int64_t{1} << 50,
                              PREFIXSUM_E_COUNT, 0, true}),
    [](const ::testing::TestParamInfo<BadCall>& p) { return std::string(p.param.name); });

// The table's suite gets the name prefix Table/, so a plain TEST under the same name forms a suite
// of its own and needs no parameter.
TEST(TeamBadArgumentTest, EmptyCallGivesTheTotal)
{
    Team team = makeTeam(1);
    int64_t total = 77;
    // With no elements both array pointers may be null, and the total is still written: zero here,
    // the start value in the exclusive call below.
    EXPECT_EQ(prefixsum_inclusive_i64(team.get(), nullptr, nullptr, 0, &total), PREFIXSUM_OK);
    EXPECT_EQ(total, 0);
    double dtotal = 1;
    EXPECT_EQ(prefixsum_exclusive_f64(team.get(), nullptr, nullptr, 0, 2.5, &dtotal), PREFIXSUM_OK);
    EXPECT_EQ(dtotal, 2.5);
}

// --- creating teams -----------------------------------------------------------------

TEST(TeamCreateTest, WorkerCounts)
{
    prefixsum_team* t = reinterpret_cast<prefixsum_team*>(&t); // not NULL before
    // A failed create must overwrite the caller's pointer with NULL, so that passing it on to
    // destroy does no harm.
    EXPECT_EQ(prefixsum_team_create(&t, PREFIXSUM_MAX_WORKERS + 1), PREFIXSUM_E_WORKERS);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(prefixsum_team_create(&t, -1), PREFIXSUM_E_WORKERS);
    EXPECT_EQ(t, nullptr);
    // With nowhere to store the team, the status is the one for a missing team. The next two calls
    // show that a null team counts zero workers and may be destroyed.
    EXPECT_EQ(prefixsum_team_create(nullptr, 2), PREFIXSUM_E_TEAM);
    EXPECT_EQ(prefixsum_team_workers(nullptr), 0);
    prefixsum_team_destroy(nullptr);

    const long allowed = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t mask;
    // Zero workers means one for each CPU this process may run on, not for each one online: bound
    // to two CPUs of eight, the team must have two. The online count only goes into the failure
    // message.
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    Team all = makeTeam(0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(prefixsum_team_workers(all.get()), CPU_COUNT(&mask)) << allowed << " online";

    // the most, each of them used by a call over small tiles
    Team most = makeTeam(PREFIXSUM_MAX_WORKERS);
    ASSERT_NE(most, nullptr);
    EXPECT_EQ(prefixsum_team_workers(most.get()), PREFIXSUM_MAX_WORKERS);
    applyPlan(most.get(), SMALL_PLAN);
    // 200000 elements are 1600000 bytes, or about 8333 tiles of 192 bytes, far more than there are
    // workers.
    const std::vector<int64_t> in = inputOf<int64_t>(200000, 1);
    std::vector<int64_t> out(in.size());
    int64_t total = 0, want = 0;
    ASSERT_EQ(prefixsum_inclusive_i64(most.get(), in.data(), out.data(), 200000, &total), PREFIXSUM_OK);
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // argument. serial also sets want here, so the comparison of the totals has to come after.
    EXPECT_EQ(out, (serial<int64_t, uint64_t>(in, false, 0, &want)));
    EXPECT_EQ(total, want);
}

TEST(TeamCreateTest, StatusTexts)
{
    // The loop relies on the statuses being consecutive from PREFIXSUM_OK to PREFIXSUM_E_ATTR. A
    // status added after the last one needs this bound moved, or its text goes untested.
    for (int s = PREFIXSUM_OK; s <= PREFIXSUM_E_ATTR; s++)
        EXPECT_NE(std::string(prefixsum_status_text(s)), "unknown status") << s;
    EXPECT_EQ(std::string(prefixsum_status_text(-1)), "unknown status");
    EXPECT_EQ(std::string(prefixsum_status_text(99)), "unknown status");
}

// The version the library runs with is the headers', generated from the
// project's.
TEST(TeamCreateTest, Version)
{
    // The function answers from the library and the macro from the header, so a mismatch between
    // the two shows here.
    EXPECT_EQ(prefixsum_version(), PREFIXSUM_VERSION);
    EXPECT_EQ(std::string(PREFIXSUM_VERSION_STRING), PREFIXSUM_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(PREFIXSUM_VERSION_MAJOR) + "." + std::to_string(PREFIXSUM_VERSION_MINOR) +
                  "." + std::to_string(PREFIXSUM_VERSION_PATCH),
              PREFIXSUM_PROJECT_VERSION);
    // Version 1.2.3 becomes 10203. Minor and patch each have two decimal digits, so the numbers
    // order like the versions only while both stay below 100.
    EXPECT_EQ(PREFIXSUM_VERSION, PREFIXSUM_VERSION_MAJOR * 10000 + PREFIXSUM_VERSION_MINOR * 100 +
                                     PREFIXSUM_VERSION_PATCH);
}

// --- attributes -------------------------------------------------------------------------

std::vector<int> allowedList()
{
    // The list comes out in ascending order, which the cases that take its first one or two CPUs
    // and the comparison with threadCpus depend on. It is empty if the mask cannot be read.
    cpu_set_t mask;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        for (size_t c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &mask))
                cpus.push_back(static_cast<int>(c));
    return cpus;
}

// Every created thread's CPUs.
std::vector<std::vector<int>> threadCpus(prefixsum_team* team)
{
    std::vector<std::vector<int>> all;
    // The count and the handles are read straight from the library's own team structure, so this
    // helper has to follow changes to it.
    for (int k = 0; k < team->created; k++) {
        cpu_set_t mask;
        std::vector<int> cpus;
        if (pthread_getaffinity_np(team->threads[k], sizeof mask, &mask) == 0)
            for (size_t c = 0; c < CPU_SETSIZE; c++)
                if (CPU_ISSET(c, &mask))
                    cpus.push_back(static_cast<int>(c));
        // A thread whose mask could not be read adds an empty list, which keeps the positions in
        // step and fails the comparison in the test.
        all.push_back(cpus);
    }
    return all;
}

// An attribute struct as a newer header might make it: fields past ours.
struct NewerAttr {
    // This must stay the first member, so that a pointer to it is also the start of the larger
    // struct and size can be set to cover later.
    prefixsum_team_attr attr;
    uint64_t later;
};

struct AttrCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. What they need is
    // passed in or, like NOT_A_CPU, lives at namespace scope.
    void (*set)(NewerAttr& a, const std::vector<int>& allowed);
    int status;
    int workers;        // expected workers; 0: prefixsum_default_workers()
    int64_t spinNs;     // expected idle spin; -1: the library's own
    int cpusOfThreads;  // expected CPUs each thread has (the first ones allowed); 0: not checked
};

class TeamAttrTest : public ::testing::TestWithParam<AttrCase> {};

TEST_P(TeamAttrTest, StatusAndTeam)
{
    const AttrCase& c = GetParam();
    const std::vector<int> allowed = allowedList();
    // The machine decides how many CPUs are allowed, so a case that needs two is skipped on one
    // CPU rather than failed.
    if (c.cpusOfThreads > static_cast<int>(allowed.size()))
        GTEST_SKIP() << "fewer CPUs allowed than " << c.cpusOfThreads;
    NewerAttr a;
    // The defaults go in first and the case then changes single fields. The initializer is given
    // only the inner struct, so the field past it has to be cleared by hand.
    prefixsum_team_attr_init(&a.attr);
    a.later = 0;
    c.set(a, allowed);
    prefixsum_team* t = reinterpret_cast<prefixsum_team*>(&t);
    ASSERT_EQ(prefixsum_team_create_attr(&t, &a.attr), c.status);
    // Owned from here on, so an ASSERT below that leaves the test early still destroys the team.
    Team team(t);
    if (c.status != PREFIXSUM_OK) {
        EXPECT_EQ(t, nullptr);
        return;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(prefixsum_team_workers(t), c.workers > 0 ? c.workers : prefixsum_default_workers());
    // This must be read before applyPlan below, which sets the spin to zero and would hide what
    // the attributes gave.
    EXPECT_EQ(teamPlan(t).spinNs, c.spinNs >= 0 ? c.spinNs : defaultTeamPlan().spinNs);
    // Each thread is expected to have the whole list, not one CPU of its own: with two CPUs
    // listed, both must appear in every created thread's mask.
    if (c.cpusOfThreads > 0) {
        for (const std::vector<int>& cpus : threadCpus(t))
            EXPECT_EQ(cpus, std::vector<int>(allowed.begin(), allowed.begin() + c.cpusOfThreads));
    }
    // The team must also work, not only report the right settings, so it runs a scan of 30000
    // elements over small tiles.
    applyPlan(t, SMALL_PLAN);
    const std::vector<int64_t> in = inputOf<int64_t>(30000, 5);
    std::vector<int64_t> out(in.size());
    int64_t total = 0, want = 0;
    ASSERT_EQ(prefixsum_inclusive_i64(t, in.data(), out.data(), 30000, &total), PREFIXSUM_OK);
    EXPECT_EQ(out, (serial<int64_t, uint64_t>(in, false, 0, &want)));
    EXPECT_EQ(total, want);
}

// An index past CPU_SETSIZE cannot be in the mask read by allowedList, so this is refused on any
// machine. It has static lifetime because a case stores its address.
const int NOT_A_CPU = CPU_SETSIZE + 5;

INSTANTIATE_TEST_SUITE_P(
    Table, TeamAttrTest,
    ::testing::Values(
        AttrCase{"Defaults", [](NewerAttr&, const std::vector<int>&) {}, PREFIXSUM_OK, 0, -1, 0},
        AttrCase{"Workers", [](NewerAttr& a, const std::vector<int>&) { a.attr.workers = 3; },
                 PREFIXSUM_OK, 3, -1, 0},
        AttrCase{"NoSpin", [](NewerAttr& a, const std::vector<int>&) { a.attr.spin_ns = 0; },
                 PREFIXSUM_OK, 0, 0, 0},
        AttrCase{"BindOff", [](NewerAttr& a, const std::vector<int>&) { a.attr.bind = 0; },
                 PREFIXSUM_OK, 0, -1, 0},
        // three workers on one CPU, and one per CPU of a list of two
        AttrCase{"OneCpu",
                 [](NewerAttr& a, const std::vector<int>& allowed) {
                     // The pointer leads into the vector owned by the test body, which outlives
                     // the create call.
                     a.attr.cpus = allowed.data();
                     a.attr.ncpus = 1;
                     a.attr.workers = 3;
                 },
                 PREFIXSUM_OK, 3, -1, 1},
        AttrCase{"TwoCpus",
                 [](NewerAttr& a, const std::vector<int>& allowed) {
                     // The worker count stays at its default here, and the list then decides it:
                     // two CPUs, two workers.
                     a.attr.cpus = allowed.data();
                     a.attr.ncpus = 2;
                 },
                 PREFIXSUM_OK, 2, -1, 2},
        // an older header's size: the fields past it take their defaults
        AttrCase{"OlderSize",
                 [](NewerAttr& a, const std::vector<int>&) {
                     a.attr.workers = 2;
                     a.attr.spin_ns = 0;
                     // The size ends just before spin_ns, so the zero set above must be ignored
                     // and the library's own spin expected, while workers lies within the size and
                     // counts.
                     a.attr.size = offsetof(prefixsum_team_attr, spin_ns);
                 },
                 PREFIXSUM_OK, 2, -1, 0},
        AttrCase{"NewerSizeZeroFields",
                 [](NewerAttr& a, const std::vector<int>&) { a.attr.size = sizeof a; }, PREFIXSUM_OK,
                 0, -1, 0},
        AttrCase{"NewerSizeFieldSet",
                 [](NewerAttr& a, const std::vector<int>&) {
                     // The size covers a field this library does not know. Zero there is accepted,
                     // as in the case before, but a nonzero value asks for something it cannot
                     // honour, so the create is refused.
                     a.attr.size = sizeof a;
                     a.later = 1;
                 },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"SizeZero", [](NewerAttr& a, const std::vector<int>&) { a.attr.size = 0; },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"BindTwo", [](NewerAttr& a, const std::vector<int>&) { a.attr.bind = 2; },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"NegativeCpuCount", [](NewerAttr& a, const std::vector<int>&) { a.attr.ncpus = -1; },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"CpuCountWithoutList",
                 [](NewerAttr& a, const std::vector<int>&) { a.attr.ncpus = 1; }, PREFIXSUM_E_ATTR, 0,
                 -1, 0},
        AttrCase{"ListWithBindOff",
                 [](NewerAttr& a, const std::vector<int>& allowed) {
                     a.attr.cpus = allowed.data();
                     a.attr.ncpus = 1;
                     a.attr.bind = 0;
                 },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"CpuNotAllowed",
                 [](NewerAttr& a, const std::vector<int>&) {
                     a.attr.cpus = &NOT_A_CPU;
                     a.attr.ncpus = 1;
                 },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"SpinBelowDefault", [](NewerAttr& a, const std::vector<int>&) { a.attr.spin_ns = -2; },
                 PREFIXSUM_E_ATTR, 0, -1, 0},
        AttrCase{"TooManyWorkers",
                 [](NewerAttr& a, const std::vector<int>&) { a.attr.workers = PREFIXSUM_MAX_WORKERS + 1; },
                 PREFIXSUM_E_WORKERS, 0, -1, 0}),
    [](const ::testing::TestParamInfo<AttrCase>& p) { return std::string(p.param.name); });

// NULL is every default; the default workers are the CPUs allowed.
TEST(TeamAttrTest, NullAndDefaultWorkers)
{
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(prefixsum_default_workers(), CPU_COUNT(&mask));
    prefixsum_team* t = nullptr;
    ASSERT_EQ(prefixsum_team_create_attr(&t, nullptr), PREFIXSUM_OK);
    Team team(t);
    EXPECT_EQ(prefixsum_team_workers(t), prefixsum_default_workers());
    EXPECT_EQ(prefixsum_team_create_attr(nullptr, nullptr), PREFIXSUM_E_TEAM);
}

// --- threads ---------------------------------------------------------------------------

// Callers on their own teams, and callers sharing one team (each call waits
// for the one before it): every result exact.
void hammer(prefixsum_team* team, uint64_t seed, int calls, bool* ok)
{
    *ok = true;
    // The outcome goes back through the flag, which the caller reads after joining the thread, and
    // the loop ends at the first wrong result.
    for (int c = 0; c < calls && *ok; c++) {
        // The power of two runs from 1 to 65536 and starts again every 17 calls, and adding c
        // moves most lengths off it: call 20 has 8 + 20 = 28 elements. One thread thus mixes tiny
        // and large calls.
        const int64_t n = int64_t{1} << (c % 17);
        const std::vector<int64_t> in = inputOf<int64_t>(n + c, seed + static_cast<uint64_t>(c));
        std::vector<int64_t> out(in.size());
        // want is filled by serial inside the condition below. && evaluates from left to right, so
        // it is set before it is compared with the total.
        int64_t total = 0, want = 0;
        const bool exclusive = c % 2 == 1;
        const int st = exclusive ? prefixsum_exclusive_i64(team, in.data(), out.data(),
                                                           static_cast<int64_t>(in.size()), 9, &total)
                                 : prefixsum_inclusive_i64(team, in.data(), out.data(),
                                                           static_cast<int64_t>(in.size()), &total);
        *ok = st == PREFIXSUM_OK && out == serial<int64_t, uint64_t>(in, exclusive, 9, &want) &&
              total == want;
    }
}

struct ThreadsCase {
    const char* name;
    bool shared;
    PlanKind plan;
};

class TeamThreadsTest : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(TeamThreadsTest, TwoCallers)
{
    const ThreadsCase& c = GetParam();
    Team a = makeTeam(3);
    Team b = makeTeam(3);
    // The plans are set before either thread starts, since both threads may then be using the same
    // team.
    applyPlan(a.get(), c.plan);
    applyPlan(b.get(), c.plan);
    bool okA = false, okB = false;
    // The two seeds differ, so at the same call number the callers scan different data, and
    // results mixed up between them would not match.
    std::thread first(hammer, a.get(), 1, 60, &okA);
    std::thread second(hammer, c.shared ? a.get() : b.get(), 2, 60, &okB);
    // Both joins must come before the flags are read, as the threads write them without a lock.
    first.join();
    second.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
}

INSTANTIATE_TEST_SUITE_P(Callers, TeamThreadsTest,
                         ::testing::Values(ThreadsCase{"TwoTeams", false, MACHINE_PLAN},
                                           ThreadsCase{"OneTeam", true, MACHINE_PLAN},
                                           ThreadsCase{"TwoTeamsSmallPlan", false, SMALL_PLAN},
                                           ThreadsCase{"OneTeamSmallPlan", true, SMALL_PLAN}),
                         [](const ::testing::TestParamInfo<ThreadsCase>& p) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique in the table and made of letters, digits or underscores.
                             return std::string(p.param.name);
                         });

// A team whose workers have gone to sleep between calls wakes for the next.
TEST(TeamThreadsTest, CallsAfterRest)
{
    Team team = makeTeam(4);
    applyPlan(team.get(), SMALL_PLAN);
    // Set after applyPlan, which makes it zero. The workers now spin for a microsecond first, and
    // the rest of 20 ms in the loop far outlasts that, so each call finds them past their spin.
    teamPlan(team.get()).spinNs = 1000;
    const std::vector<int64_t> in = inputOf<int64_t>(5000, 3);
    for (int c = 0; c < 3; c++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<int64_t> out(in.size());
        int64_t want = 0;
        ASSERT_EQ(prefixsum_inclusive_i64(team.get(), in.data(), out.data(), 5000, nullptr), PREFIXSUM_OK);
        EXPECT_EQ(out, (serial<int64_t, uint64_t>(in, false, 0, &want)));
    }
}

#ifndef PREFIXSUM_SANITIZED

// Thread creation failing for real: the address space capped at what the
// child maps already plus headroom, in a child started afresh. The child
// ends 0 when create gave the status, no team and no thread left behind.
void createUnderCap(int64_t headroom, int workers)
{
    // Should the create or a join hang, the signal ends the child after 120 seconds, and the
    // parent sees a death by signal instead of exit code 0.
    alarm(120);
    capAddressSpace(headroom);
    prefixsum_team* team = reinterpret_cast<prefixsum_team*>(&team);
    // The address space is already capped, so the team's memory and its threads' stacks have to
    // fit into the headroom.
    const int st = prefixsum_team_create(&team, workers);
    if (team != nullptr)
        _exit(6);
    // A joined thread may still be counted for a moment: the kernel wakes
    // the joiner before it has released the thread, so look until it has.
    int threads = -1;
    // The first look is immediate and later ones wait 10 ms, so the loop gives up after about ten
    // seconds, well inside the alarm.
    for (int tries = 0; tries < 1000 && threads != 1; tries++) {
        if (tries > 0)
            usleep(10000);
        // Opening the file may itself fail under the cap. The count then stays at -1 and the next
        // round tries again.
        FILE* status = fopen("/proc/self/status", "r");
        char line[256];
        threads = -1;
        while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
            if (sscanf(line, "Threads: %d", &threads) == 1)
                break;
        if (status != nullptr)
            fclose(status);
    }
    // The parent matches the child's standard error against a pattern, so the wording and the
    // final newline here must agree with the one in the test.
    fprintf(stderr, "status %d: %s; threads %d\n", st, prefixsum_status_text(st), threads);
    // _exit skips exit handlers and static destructors, which have no business in this child. Code
    // 6 means a team was handed out, 7 that the create succeeded or threads remained.
    _exit(st != PREFIXSUM_OK && threads == 1 ? 0 : 7);
}

struct CapCase {
    const char* name;
    int64_t headroom;
    const char* status; // the status expected, as a pattern
};

class TeamCreateFailureTest : public ::testing::TestWithParam<CapCase> {
protected:
    // In this style the test binary is started again for the child instead of only forked, so the
    // memory already mapped and the thread count do not depend on earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(TeamCreateFailureTest, StatusAndNothingLeft)
{
    const CapCase& c = GetParam();
    // A thousand workers need far more stack space than the largest headroom, 8 MiB, so creation
    // must fail partway. The pattern asks for a status text on one line and a single thread left,
    // the child's main one.
    EXPECT_EXIT(createUnderCap(c.headroom, 1000), ::testing::ExitedWithCode(0),
                std::string("status ") + c.status + ": [^\n]+; threads 1\n$");
}

// No room at all (the team's own memory or its first stack fails); room for
// the team but no stack; room for a few stacks.
INSTANTIATE_TEST_SUITE_P(AddressSpaceCap, TeamCreateFailureTest,
                         ::testing::Values(CapCase{"NoRoom", 0, "[56]"},
                                           CapCase{"NoStack", int64_t{1} << 20, "6"},
                                           CapCase{"SomeStacks", int64_t{8} << 20, "6"}),
                         [](const ::testing::TestParamInfo<CapCase>& p) {
                             return std::string(p.param.name);
                         });

#endif

} // namespace
