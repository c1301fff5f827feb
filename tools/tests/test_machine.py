"""Tests of the one reader of the CPU's facts (prefixsum_tools.machine) on
small fake inputs: a /proc/cpuinfo text and a sysfs tree as the kernel lays
them out."""

import os
import tempfile
import unittest

import support  # noqa: F401  (puts the tools on the path)

from prefixsum_tools import machine

# two processors of a guest; only the first one's block counts
CPUINFO = """processor\t: 0
vendor_id\t: AuthenticAMD
cpu family\t: 26
model\t\t: 2
model name\t: AMD EPYC
stepping\t: 1
flags\t\t: fpu avx2 avx512f

processor\t: 1
cpu family\t: 25
model\t\t: 1
model name\t: Another
stepping\t: 0
"""


def write_cache(root, cpu, index, level, kind, size, shared):
    folder = os.path.join(root, f"cpu{cpu}", "cache", f"index{index}")
    os.makedirs(folder, exist_ok=True)
    for name, text in (("level", level), ("type", kind), ("size", size),
                       ("shared_cpu_list", shared)):
        if text is not None:
            with open(os.path.join(folder, name), "w") as f:
                f.write(text + "\n")


class CpuFactsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        # CPUs 0 and 1 are SMT siblings on one 1 MiB L2, CPU 2 has 512 KiB;
        # one L3 over all three
        for cpu, l2, shared in ((0, "1024K", "0-1"), (1, "1024K", "0-1"), (2, "512K", "2")):
            write_cache(self.root, cpu, 0, "1", "Data", "48K", str(cpu))
            write_cache(self.root, cpu, 1, "1", "Instruction", "32K", str(cpu))
            write_cache(self.root, cpu, 2, "2", "Unified", l2, shared)
            write_cache(self.root, cpu, 3, "3", "Unified", "32M", "0-2")

    def tearDown(self):
        self.tmp.cleanup()

    def test_identity_caches_and_share(self):
        cases = [  # CPUs allowed, L2 of the first, the least L2 share
            ([0, 1], 1 << 20, 512 << 10),  # siblings halve their cache
            ([0], 1 << 20, 1 << 20),
            ([2, 0], 1 << 20, 512 << 10),  # sorted: CPU 0 is the first
            ([2], 512 << 10, 512 << 10),
        ]
        for cpus, l2, share in cases:
            facts = machine.cpu_facts(CPUINFO, self.root, cpus)
            self.assertEqual(facts, {"cpu_model_name": "AMD EPYC", "cpu_family": 26,
                                     "cpu_model": 2, "cpu_stepping": 1,
                                     "l1d_cache_bytes": 48 << 10, "l2_cache_bytes": l2,
                                     "l3_cache_bytes": 32 << 20,
                                     "chained_l2_share_bytes": share}, cpus)

    def test_what_cannot_be_read_is_unknown(self):
        write_cache(self.root, 5, 0, "2", "Unified", "lots", "5")  # a size that does not read
        write_cache(self.root, 6, 0, "2", "Unified", "1M", None)  # no list of sharers
        for cpuinfo, cpus in (("", [5]), ("processor\t: 0\nstepping\t: unknown\n", [6]),
                              ("model name : x\n", [9]), ("model name : x\n", [])):
            facts = machine.cpu_facts(cpuinfo, self.root, cpus)
            self.assertEqual(set(facts), set(machine.CPU_FACT_KEYS))
            for key in machine.CPU_FACT_KEYS:
                if key != "cpu_model_name" or not cpuinfo.startswith("model name"):
                    self.assertEqual(facts[key], machine.UNKNOWN, (cpuinfo, cpus, key))
        self.assertEqual(machine.cpu_facts("model name : x\n", self.root, [9])["cpu_model_name"],
                         "x")

    def test_sizes_and_lists_as_sysfs_writes_them(self):
        for text, value in (("48K", 48 << 10), ("32M", 32 << 20), ("1G", 1 << 30),
                            ("4096", 4096), ("", None), ("K", None), ("0K", None),
                            ("12X", None)):
            self.assertEqual(machine.size_bytes(text), value, text)
        for text, value in (("0-3,8", {0, 1, 2, 3, 8}), ("5", {5}), ("", None),
                            ("1-", None), ("a", None)):
            self.assertEqual(machine.cpu_list(text), value, text)


if __name__ == "__main__":
    unittest.main()
