// A sysfs tree in a temporary folder, written as the kernel lays it out, for
// the tests of what the library reads of the machine.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

struct FakeSysfs {
    std::string root;
    FakeSysfs()
    {
        char dir[] = "/tmp/prefixsum-sysfs-XXXXXX";
        root = mkdtemp(dir) != nullptr ? dir : "";
    }
    ~FakeSysfs() { std::system(("rm -rf '" + root + "'").c_str()); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // root/relative holds text and a newline, its folders made.
    void write(const std::string& relative, const std::string& text) const
    {
        const std::string path = root + "/" + relative;
        std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
        std::ofstream(path) << text << "\n";
    }

    // The files of cache `index` of CPU `cpu`, with root as the cpu folder
    // (/sys/devices/system/cpu); a null text leaves that file out.
    void cache(int cpu, int index, const char* level, const char* type, const char* size,
               const char* shared) const
    {
        const std::string dir =
            "cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
        const std::pair<const char*, const char*> files[] = {
            {"level", level}, {"type", type}, {"size", size}, {"shared_cpu_list", shared}};
        for (const auto& [name, text] : files)
            if (text != nullptr)
                write(dir + name, text);
    }
};
