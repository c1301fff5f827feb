#include "detail/caches.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detail/cpus.h"

namespace prefixsum::detail {

namespace {

// n in decimal (std::to_string would leave its digit table among the
// archive's names)
std::string decimal(int n)
{
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    return text;
}

// The first line of a small sysfs file, without its newline; false if unreadable.
bool readLine(const std::string& path, std::string& line)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[256];
    const bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    buf[strcspn(buf, "\n")] = '\0';
    line = buf;
    return true;
}

// "32768K", "8M", "1G" or plain bytes; 0 if it does not parse.
int64_t parseSize(const std::string& text)
{
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || v <= 0)
        return 0;
    switch (*end) {
    case '\0': return v;
    case 'K': return v << 10;
    case 'M': return v << 20;
    case 'G': return v << 30;
    default: return 0;
    }
}

struct Cache {
    int level = 0;
    int64_t bytes = 0;
    std::string sharedWith; // shared_cpu_list: the same text for every CPU of one cache
};

// The highest-level cache of one CPU that holds data.
bool lastLevelOf(const std::string& cpuDir, Cache& llc)
{
    bool found = false;
    for (int index = 0;; index++) {
        const std::string dir = cpuDir + "/cache/index" + decimal(index);
        std::string level, type, size, shared;
        if (!readLine(dir + "/level", level))
            break;
        if (!readLine(dir + "/type", type) || type == "Instruction" ||
            !readLine(dir + "/size", size) || !readLine(dir + "/shared_cpu_list", shared))
            continue;
        const Cache c{atoi(level.c_str()), parseSize(size), shared};
        if (c.bytes > 0 && c.level > llc.level) {
            llc = c;
            found = true;
        }
    }
    return found;
}

// How many of the listed CPUs a shared_cpu_list such as "0-3,8" names; 0 if
// it does not parse.
int countListed(const std::string& list, const int* cpus, int nCpus)
{
    int count = 0;
    const char* p = list.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const long lo = strtol(p, &end, 10);
        if (end == p || lo < 0)
            return 0;
        long hi = lo;
        p = end;
        if (*p == '-') {
            hi = strtol(p + 1, &end, 10);
            if (end == p + 1 || hi < lo)
                return 0;
            p = end;
        }
        for (int i = 0; i < nCpus; i++)
            count += cpus[i] >= lo && cpus[i] <= hi ? 1 : 0;
        if (*p == ',')
            p++;
        else if (*p != '\0')
            return 0;
    }
    return count;
}

} // namespace

int64_t cacheShareBytes(const char* root, int level, const int* cpus, int nCpus)
{
    int64_t least = 0;
    for (int i = 0; i < nCpus; i++) {
        const std::string cpuDir = std::string(root) + "/cpu" + decimal(cpus[i]);
        for (int index = 0;; index++) {
            const std::string dir = cpuDir + "/cache/index" + decimal(index);
            std::string levelText, type, size, shared;
            if (!readLine(dir + "/level", levelText))
                break;
            if (atoi(levelText.c_str()) != level || !readLine(dir + "/type", type) ||
                type == "Instruction" || !readLine(dir + "/size", size) ||
                !readLine(dir + "/shared_cpu_list", shared))
                continue;
            const int sharers = countListed(shared, cpus, nCpus);
            const int64_t bytes = parseSize(size);
            if (bytes <= 0 || sharers <= 0)
                continue;
            const int64_t share = bytes / sharers;
            least = least == 0 || share < least ? share : least;
            break;
        }
    }
    return least;
}

int64_t processL2ShareBytes()
{
    const std::vector<int> cpus = allowedCpuList();
    const int64_t bytes = cacheShareBytes("/sys/devices/system/cpu", 2, cpus.data(),
                                          static_cast<int>(cpus.size()));
    if (bytes > 0)
        return bytes;
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return l2 > 0 ? l2 : 0;
}

int64_t lastLevelCacheBytes(const char* root, const int* cpus, int nCpus)
{
    std::vector<std::string> seen;
    int64_t total = 0;
    int level = 0;
    for (int i = 0; i < nCpus; i++) {
        Cache llc;
        if (!lastLevelOf(std::string(root) + "/cpu" + decimal(cpus[i]), llc))
            continue;
        // a CPU whose last level is lower (a big.LITTLE cluster) counts only
        // if no higher level has been seen
        if (llc.level < level)
            continue;
        if (llc.level > level) {
            level = llc.level;
            total = 0;
            seen.clear();
        }
        if (std::find(seen.begin(), seen.end(), llc.sharedWith) == seen.end()) {
            seen.push_back(llc.sharedWith);
            total += llc.bytes;
        }
    }
    return total;
}

int64_t processLastLevelCacheBytes()
{
    const std::vector<int> cpus = allowedCpuList();
    const int64_t bytes = lastLevelCacheBytes("/sys/devices/system/cpu", cpus.data(),
                                              static_cast<int>(cpus.size()));
    if (bytes > 0)
        return bytes;
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return l3 > 0 ? l3 : 0;
}

int64_t processCacheBytes(int level)
{
    const std::vector<int> cpus = allowedCpuList();
    // one CPU listed: it shares the cache with none of them, so its share is all of it
    return cpus.empty() ? 0 : cacheShareBytes("/sys/devices/system/cpu", level, cpus.data(), 1);
}

} // namespace prefixsum::detail
