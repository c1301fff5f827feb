"""Tests of tools/update_docs.py on small repository trees: stale regions
found and rewritten, problems reported, and the generators against the
writers of the files they read. The committed pages themselves are checked
by the docs_tool test."""

import json
import math
import os
import shutil
import tempfile
import unittest

from support import DATA, entry, run_tool, write_suite_files

import bench_plots
import update_docs
from prefixsum_tools import files, scaling, suite_json

SCAN = "BM_ParallelPrefixSumPth"
CONTEXT = {"cpus_allowed": "2", "stream_min_elements": "1024", "scan_kernel": "avx2"}


def suite():
    """A suite run at N = 1000 and 4000, T = 1 and 2, with repetitions."""
    out = []
    for name, us, cv in (
            (f"{SCAN}/N:1000/T:1/real_time", 20, 0.05), (f"{SCAN}/N:1000/T:2/real_time", 40, 0.30),
            (f"{SCAN}/N:4000/T:1/real_time", 50, 0.10), (f"{SCAN}/N:4000/T:2/real_time", 32, 0.02),
            ("BM_MemLimit/N:4000/T:2/real_time", 16, 0.01),
            ("BM_TbbParallelScan/N:4000/T:2/real_time", 64, 0.08),
            ("BM_ThreadFloor/N:0/T:1/real_time", 12.5, 0.04),
            ("BM_ThreadFloor/N:0/T:2/real_time", 30, 0.06),
            ("BM_KernelSum/N:1000/kernel:2", 2.5, 0.5),
            ("BM_StreamStores/N:512/T:1/stream:0/real_time", 10, 0.01),
            ("BM_StreamStores/N:512/T:1/stream:1/real_time", 15, 0.01),
            ("BM_StreamStores/N:2048/T:1/stream:0/real_time", 40, 0.01),
            ("BM_StreamStores/N:2048/T:1/stream:1/real_time", 30, 0.01)):
        out += [entry(name, us, "us", aggregate="median"), entry(name, cv, aggregate="cv")]
    return out


GOALS = """# host vm, git_commit abc
cores 2: prefixsum with T = 2; prefixsum_mpi with 2 x 1 and 2 x 1
N = 1000000, 2 ranks x 1 thread: 3.38e+09 elements/s, prefixsum T = 2: 2.81e+09 elements/s, ratio 1.205
N = 0, 2 ranks x 1 thread: 88.0 us per call, prefixsum 0 2: 1163.3 us per call, ratio 0.076
"""


class Tree:
    """A repository with a suite run, a sweep of each kind, a goals output
    and the pages the test writes."""

    def __init__(self, root):
        self.root = root
        os.makedirs(self.path("docs/bench"))
        write_suite_files(self.path("docs/bench"), suite(), context=CONTEXT)
        self.write("docs/mpi/goals.txt", GOALS)
        self.sweep_md = self.sweep("docs/sweep", [(1, 1, 1.0), (1, 2, 0.5)], weak=False)
        self.weak_md = self.sweep("docs/weak", [(1, 1, 1.0), (2, 1, 1.6)], weak=True)
        self.both_md = self.both("docs/both")
        # a goals run with the single-pass scan
        os.makedirs(self.path("docs/chained"))
        write_suite_files(self.path("docs/chained"), [
            entry(f"{name}/N:4000/T:2/real_time", us, "us") for name, us in (
                (SCAN, 32), ("BM_MemLimit", 16), ("BM_TbbParallelScan", 64),
                ("BM_ChainedPrefixSum", 20), ("BM_CopyLimit", 18))], context=CONTEXT)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, text):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, rel):
        with open(self.path(rel), encoding="utf-8") as f:
            return f.read()

    def sweep(self, rel, points, weak):
        """sweep.json and sweep.md as the sweep writes them, from points of
        (ranks, threads, seconds of the run) at 10^6 elements (per rank when
        weak); the single-process sweep with the model."""
        distributed = weak
        made = [scaling.Point(10**6 * (p if weak else 1), t, [s], ranks=p) for p, t, s in points]
        rows = [dict(scaling.scaling_row(pt, made[0], None if distributed else (1e-4, 2e-4)),
                     distributed=distributed) for pt in made]
        command = ["sweep.py", "--elements", "1000000"] + (["--ranks", "1,2", "--weak"] if weak else [])
        machine = {"arguments": {"model": not distributed}, "command": command}
        results = files.ResultFiles(self.path(rel), machine, distributed, not distributed, weak)
        results.update(rows, {})
        return self.read(f"{rel}/sweep.md")

    def both(self, rel):
        """A sweep of both designs at 10^6 elements, 1 and 2 threads: the
        two-pass scan's runs 1 and 0.5 s, the single-pass scan's 0.8 and 0.25 s."""
        rows = []
        for scan, runs, per_element in (("two-pass", (1.0, 0.5), 24), ("chained", (0.8, 0.25), 16)):
            made = [scaling.Point(10**6, t, [s]) for t, s in zip((1, 2), runs)]
            for pt in made:
                row = dict(scaling.scaling_row(pt, made[0], (1e-4, 2e-4), per_element),
                           distributed=False)
                if scan == "chained":
                    row["memory_family"] = "BM_CopyLimit"
                rows.append({"scan": scan, **row})
        machine = {"arguments": {"model": True, "scan": "both"}, "command": ["sweep.py"]}
        files.ResultFiles(self.path(rel), machine, False, True).update(rows, {})
        return self.read(f"{rel}/sweep.md")

    def run(self, *args):
        return run_tool("update_docs.py", "--root", self.root, *args)


def figure(root, spec):
    return update_docs.generate(update_docs.FIGURES, "figure", spec.split(),
                                update_docs.Data(root))


class RewriteTest(unittest.TestCase):
    def test_a_stale_block_and_figure_are_found_then_rewritten(self):
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            page = ("# t\n\n<!-- begin: suite-table -->\n| stale |\n<!-- end: suite-table -->\n\n"
                    f"The scan: <!--=rate {SCAN} 4000 2-->9.999<!--/--> G elements/s, the floor\n"
                    "<!--=us BM_ThreadFloor 0 1-->12.5<!--/--> µs.\n")
            tree.write("README.md", page)
            before = os.stat(tree.path("README.md")).st_mtime_ns

            r = tree.run("--check")
            self.assertEqual(r.returncode, 1, r.stderr)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 2, r.stderr)
            self.assertEqual(lines[0], "README.md:3: block suite-table is stale (data: "
                                       "docs/bench/bench-0.json): 8 of 8 lines differ, the first "
                                       "at line 4: the page has '| stale |', the data give a "
                                       "blank line")
            self.assertEqual(lines[1], f"README.md:7: figure rate {SCAN} 4000 2 reads '9.999', "
                                       f"the data give '0.125' (data: docs/bench/bench-0.json)")
            self.assertEqual(tree.read("README.md"), page)  # --check writes nothing
            self.assertEqual(os.stat(tree.path("README.md")).st_mtime_ns, before)

            r = tree.run()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("rewrote README.md (2 regions)", r.stdout)
            _, times, cvs = suite_json.load([tree.path("docs/bench/bench-0.json")])
            table = bench_plots.table(times, cvs, [1000, 4000], [1, 2])
            self.assertEqual(tree.read("README.md"), page.replace(
                "| stale |\n", f"\n{table}\n").replace("9.999", "0.125"))
            r = tree.run("--check")
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_regions_that_read_are_rewritten_beside_a_problem(self):
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            tree.write("README.md", f"<!--=rate {SCAN} 4000 2-->1<!--/--> and "
                                    "<!--=nonesuch-->2<!--/-->\n")
            r = tree.run()
            self.assertEqual(r.returncode, 1)
            self.assertIn("README.md:1: figure nonesuch: unknown generator nonesuch", r.stderr)
            self.assertEqual(tree.read("README.md"), f"<!--=rate {SCAN} 4000 2-->0.125<!--/--> and "
                                                     "<!--=nonesuch-->2<!--/-->\n")


class ProblemTest(unittest.TestCase):
    def test_each_problem_is_one_line_naming_page_and_line(self):
        cases = [  # text after a first line, the problem reported on line 2
            ("<!-- begin: no-such -->\n<!-- end: no-such -->", "block no-such: unknown generator"),
            ("<!--=suite-table-->x<!--/-->", "suite-table is a block, not an inline figure"),
            (f"<!--=rate {SCAN} 1000-->x<!--/-->", "takes FAMILY N T [FILES...]"),
            (f"<!--=rate {SCAN} 1000 2 docs/none-*.json-->x<!--/-->",
             "docs/none-*.json matches no file"),
            ("<!--=rate BM_Nope 1000 2-->x<!--/-->", "no BM_Nope at N = 1e3, T = 2"),
            (f"<!--=rate {SCAN} 1000 x-->y<!--/-->", "T 'x' is not a count"),
            ("<!--=sweep call_s 1000000 8 docs/sweep/sweep.json-->x<!--/-->",
             "no row of elements = 1000000, threads = 8"),
            ("<!--=sweep call_s 1000000 2 docs/both/sweep.json-->x<!--/-->",
             "2 rows of elements = 1000000, threads = 2 in docs/both/sweep.json: give SCAN"),
            ("<!--=sweep call_s 1000000 2 chained 1 docs/both/sweep.json-->x<!--/-->",
             "takes COLUMN ELEMENTS THREADS [RANKS] [SCAN] FILE"),
            ("<!--=mpi us 1000000 2 1 docs/mpi/goals.txt-->x<!--/-->",
             "the line of N = 1000000 gives elements per second"),
            ("<!-- begin: sweep-table docs/bench/bench-0.json -->\n<!-- end: sweep-table -->",
             "docs/bench/bench-0.json is not a sweep.json"),
            ("<!-- begin: mpi-goals docs/bench/bench-0.json -->\n<!-- end: mpi-goals -->",
             "is not a line of tools/mpi_goals.py"),
            ("<!-- begin: suite-table -->\ntext", "has no <!-- end: suite-table --> before the end"),
            ("<!-- end: suite-table -->", "the end of block suite-table without its begin"),
            ("<!--=count-->367\n", "figure count has no <!--/--> after its value"),
            ("see [the docs](docs/missing.md)", "broken link docs/missing.md"),
            ("![a picture](missing.png#top)", "broken image missing.png#top"),
            ("[above](../outside.md)", "link ../outside.md points outside the repository"),
        ]
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            for text, problem in cases:
                tree.write("README.md", f"# t\n{text}\n")
                r = tree.run("--check")
                self.assertEqual(r.returncode, 1, text)
                self.assertEqual(len(r.stderr.splitlines()), 1, (text, r.stderr))
                self.assertTrue(r.stderr.startswith("README.md:2: "), (text, r.stderr))
                self.assertIn(problem, r.stderr, text)

    def test_a_stale_block_says_where_what_the_page_has_and_what_the_data_give(self):
        cases = [  # the block's text on the page (the data give "\n    a\n    b\n\n")
            ("\n    a\n    b\n", "1 of 4 lines differ, the first at line 6: the page has nothing "
                                "(the block ends at line 5), the data give a blank line"),
            ("\n    a\n    b\n\n    c\n", "1 of 4 lines differ, the first at line 7: the page has "
                                        "'    c', the data give nothing (their block is 4 lines)"),
            ("\n    a\n\n", "2 of 4 lines differ, the first at line 5: the page has a blank "
                          "line, the data give '    b'"),
            ("\n    a\n    x\n\n", "1 of 4 lines differ, the first at line 5: the page has "
                                  "'    x', the data give '    b'"),
        ]
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            tree.write("docs/ab.txt", "a\nb\n")
            for have, problem in cases:
                tree.write("README.md", f"# t\n<!-- begin: listing docs/ab.txt -->\n{have}"
                                        "<!-- end: listing -->\n")
                r = tree.run("--check")
                self.assertEqual(r.stderr, "README.md:2: block listing docs/ab.txt is stale (data: "
                                           f"docs/ab.txt): {problem}\n", have)

    def test_a_listing_reads_files_of_the_repository_only(self):
        cases = [  # the file listed, the problem
            ("../outside.txt", "../outside.txt is outside the repository"),
            ("/etc/hostname", "/etc/hostname is not relative to the repository root"),
            ("docs/link.txt", "docs/link.txt is outside the repository (through a symbolic link)"),
            (".git/config", ".git/config is in the repository's .git, not its files"),
        ]
        with tempfile.TemporaryDirectory() as top:
            tree = Tree(os.path.join(top, "repo"))
            with open(os.path.join(top, "outside.txt"), "w") as f:
                f.write("secret\n")
            os.symlink(os.path.join(top, "outside.txt"), tree.path("docs/link.txt"))
            os.symlink("mpi/goals.txt", tree.path("docs/inside.txt"))
            tree.write(".git/config", "[core]\n")
            for name, problem in cases:
                tree.write("README.md", f"<!-- begin: listing {name} -->\n<!-- end: listing -->\n")
                r = tree.run()
                self.assertEqual((r.returncode, r.stderr),
                                 (1, f"README.md:1: block listing {name}: {problem}\n"), name)
                self.assertNotIn("secret", tree.read("README.md"))
            tree.write("README.md", "<!-- begin: listing docs/inside.txt -->\n<!-- end: listing -->\n")
            self.assertEqual(tree.run().returncode, 0)
            self.assertIn("    N = 0, 2 ranks", tree.read("README.md"))

    def test_a_picture_that_no_page_shows(self):
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            tree.write("docs/shown.png", "")
            tree.write("docs/sweep/lonely.png", "")
            tree.write("README.md", "![shown](docs/shown.png)\n")
            tree.write("docs/page.md", "[back](../README.md), [self](#top), [web](https://x.org/a)\n")
            r = tree.run("--check")
            self.assertEqual((r.returncode, r.stderr),
                             (1, "docs/sweep/lonely.png: a picture that no page shows\n"))

    def test_code_is_text_not_regions_or_links(self):
        page = ("Write `<!--=rate FAMILY N T-->VALUE<!--/-->` or `[x](nowhere.md)`:\n\n"
                "```\n<!-- begin: nope -->\n[x](nowhere.md)\n```\n\n"
                "    <!-- end: nope -->\n    ![x](nowhere.png)\n")
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            tree.write("README.md", page)
            r = tree.run("--check")
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_bad_options(self):
        with tempfile.TemporaryDirectory() as root:
            for args, text in ((["--bogus"], "unrecognized arguments: --bogus"),
                               (["--root", os.path.join(root, "none")], "is not a folder"),
                               (["--root", root], "has no README.md or docs/*.md")):
                r = run_tool("update_docs.py", *args)
                self.assertEqual(r.returncode, 2, args)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(text, r.stderr)


class GeneratorTest(unittest.TestCase):
    def test_figures(self):
        cases = [  # region, value
            (f"rate {SCAN} 4000 2", "0.125"),  # 4000 elements in 32 µs
            (f"rate {SCAN} max all", "0.125"),  # the largest N, T from cpus_allowed
            (f"rate {SCAN} 1e3 1 docs/bench/bench-*.json", "0.050"),
            ("us BM_ThreadFloor 0 2", "30.0"),
            ("run-us BM_KernelSum/N:1000/kernel:2", "2.5"),
            ("us-gap BM_TbbParallelScan BM_MemLimit 4000 2", "48.0"),
            (f"ratio {SCAN} BM_MemLimit 4000 2", "0.500"),
            (f"ratio {SCAN} BM_TbbParallelScan max all", "2.000"),
            ("count", "13"),
            ("cv-summary", "a median of 4 %, with 15 % of them above 20 % and the worst at 50 %"),
            ("context scan_kernel docs/bench/bench-0.json", "avx2"),
            ("sweep call_s 1000000 2 docs/sweep/sweep.json", "500.0"),  # 0.5 s for 1000 calls
            ("sweep median_s 1000000 2 docs/sweep/sweep.json", "0.500000"),
            ("sweep speedup 1000000 2 docs/sweep/sweep.json", "2.000"),
            ("sweep model_call_s 1000000 2 docs/sweep/sweep.json", "300.0"),
            ("sweep-range model_efficiency docs/sweep/sweep.json", "0.300–0.600"),
            ("sweep throughput_elements_per_s 1000000 1 docs/sweep/sweep.json", "1.000"),
            ("sweep speedup 2000000 1 2 docs/weak/sweep.json", "1.250"),  # scaled: 2x the elements
            ("sweep throughput_elements_per_s 2000000 1 docs/weak/sweep.json", "1.250"),
            ("sweep traffic 1000000 1 1 docs/weak/sweep.json", "24.0"),  # 24 bytes an element
            ("sweep call_s 1000000 2 chained docs/both/sweep.json", "250.0"),
            ("sweep speedup 1000000 2 chained docs/both/sweep.json", "3.200"),
            ("sweep speedup 1000000 2 two-pass docs/both/sweep.json", "2.000"),
            ("sweep call_s 1000000 2 1 chained docs/both/sweep.json", "250.0"),
            ("sweep traffic 1000000 1 chained docs/both/sweep.json", "20.0"),  # 16 bytes an element
            ("sweep traffic 1000000 1 two-pass docs/both/sweep.json", "24.0"),
            ("mpi ratio 1000000 2 1 docs/mpi/goals.txt", "1.205"),
            ("mpi rate 1000000 2 1 docs/mpi/goals.txt", "3.38"),
            ("mpi single-us 0 2 1 docs/mpi/goals.txt", "1163.3"),
        ]
        with tempfile.TemporaryDirectory() as root:
            Tree(root)
            for spec, value in cases:
                self.assertEqual(figure(root, spec), value, spec)

    def test_the_fit_of_the_model(self):
        with tempfile.TemporaryDirectory() as root:
            Tree(root)
            # model 300 µs against calls of 1000 and 500 µs
            want = math.sqrt((math.log(0.3) ** 2 + math.log(0.6) ** 2) / 2)
            self.assertEqual(figure(root, "sweep-fit model docs/sweep/sweep.json"), f"{want:.3f}")
            larger = math.sqrt((math.log(0.2) ** 2 + math.log(0.4) ** 2) / 2)
            self.assertEqual(figure(root, "sweep-fit larger docs/sweep/sweep.json"),
                             f"{larger:.3f}")

    def test_blocks_are_the_text_their_writers_give(self):
        page = ("<!-- begin: sweep-table docs/sweep/sweep.json -->\n<!-- end: sweep-table -->\n"
                "<!-- begin: sweep-table docs/weak/sweep.json -->\n<!-- end: sweep-table -->\n"
                "<!-- begin: mpi-goals docs/mpi/goals.txt -->\n<!-- end: mpi-goals -->\n"
                "<!-- begin: stream-stores docs/bench/bench-0.json -->\n<!-- end: stream-stores -->\n"
                "<!-- begin: suite-goals docs/bench/bench-0.json -->\n<!-- end: suite-goals -->\n"
                "<!-- begin: sweep-table docs/both/sweep.json -->\n<!-- end: sweep-table -->\n"
                "<!-- begin: listing docs/mpi/goals.txt -->\n<!-- end: listing -->\n")
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            tree.write("README.md", page)
            r = tree.run()
            self.assertEqual(r.returncode, 0, r.stderr)
            blocks = tree.read("README.md").split("<!-- end: ")
            self.assertEqual(blocks[0].split("-->\n", 1)[1], f"\n{tree.sweep_md}\n")
            self.assertIn("| elements per rank |", tree.weak_md)  # --weak read from the command
            self.assertEqual(blocks[1].split("-->\n", 2)[2], f"\n{tree.weak_md}\n")
            self.assertEqual(blocks[2].split("-->\n", 2)[2],
                             "\n" + "".join(f"    {line}\n" for line in GOALS.splitlines()) + "\n")
            self.assertEqual(blocks[3].split("-->\n", 2)[2].splitlines()[3:],
                             ["| 512 | 0.5 | 1 | 10.0 | 15.0 | 1.500 |",
                              "| 2048 | 2 | 1 | 40.0 | 30.0 | 0.750 |", ""])
            self.assertIn("- N = 4e3, T = 2: throughput / memory limit: 0.500 (goal >= 0.95: not met)",
                          blocks[4])
            self.assertEqual(blocks[5].split("-->\n", 2)[2], f"\n{tree.both_md}\n")
            self.assertTrue(tree.both_md.startswith("| scan | elements | threads |"))
            self.assertEqual(blocks[6].split("-->\n", 2)[2], blocks[2].split("-->\n", 2)[2])

    def test_summary(self):
        with tempfile.TemporaryDirectory() as root:
            Tree(root)
            text = update_docs.generate(
                update_docs.BLOCKS, "block",
                ["summary", "docs/bench/bench-0.json", "docs/sweep/sweep.json"],
                update_docs.Data(root))
            lines = text.splitlines()
            self.assertTrue(3 <= len(lines) <= 5, text)
            self.assertIn("N = 4e3 on all 2 CPUs: 0.125 G elements/s; against the memory limit "
                          "0.500 × (goal >= 0.95: not met), against `tbb::parallel_scan` 2.000 × "
                          "(goal >= 1.05: met)", lines[0])
            self.assertIn("30.0 µs with 2", lines[1])
            self.assertIn("2.000 × at 1e6 elements, memory-bound (200.0 of 500.0 µs a call)",
                          lines[2])
            self.assertIn("0.300–0.600", lines[3])
            # the single-pass scan's headline where the goals run has it; the sweep's
            # figures from its two-pass rows
            lines = update_docs.generate(
                update_docs.BLOCKS, "block",
                ["summary", "docs/chained/bench-0.json", "docs/both/sweep.json"],
                update_docs.Data(root)).splitlines()
            self.assertEqual(lines[1], "- The single-pass scan there: 0.200 G elements/s; against "
                                       "the copy limit (one read and one write an element) 0.900 × "
                                       "(goal >= 0.95: not met), against the two-pass scan 1.600 × "
                                       "(goal >= 1.4: met).")
            self.assertIn("2.000 × at 1e6 elements, memory-bound (200.0 of 500.0 µs a call)",
                          lines[3])


class ProvenanceTest(unittest.TestCase):
    """What the data files record of the machine and the commit they were
    measured at."""

    def tree(self, root):
        tree = Tree(root)
        caches = [{"type": "Data", "level": 1, "size": 49152, "num_sharing": 1},
                  {"type": "Instruction", "level": 1, "size": 32768, "num_sharing": 1},
                  {"type": "Unified", "level": 2, "size": 1048576, "num_sharing": 1},
                  {"type": "Unified", "level": 3, "size": 33554432, "num_sharing": 15}]
        os.makedirs(tree.path("docs/m2"))
        write_suite_files(tree.path("docs/m2"), suite(), context=dict(
            CONTEXT, git_commit="1257cd6b9028", date="2026-12-24T23:36:12+00:00", num_cpus=15,
            caches=caches))
        tree.write("docs/m2/goals.txt", GOALS)  # "# host vm, git_commit abc"
        tree.write("docs/m2/dated.txt", "# 2026-12-22T19:26:54Z vm, 15 CPUs allowed\nx=1\n")
        tree.write("docs/m2/bare.txt", "x=1\n")
        return tree

    def test_the_commit_and_date_each_file_records(self):
        with tempfile.TemporaryDirectory() as root:
            self.tree(root)
            lines = update_docs.generate(update_docs.BLOCKS, "block", [
                "measured", "docs/m2/*.json", "docs/m2/*.txt", "docs/sweep/sweep.json"],
                update_docs.Data(root)).splitlines()
            self.assertEqual(lines, [
                "- Measured at commit 1257cd6b9028 on 2026-12-24 (from the suite's JSON context): "
                "`docs/m2/bench-0.json`.",
                "- No commit or date recorded in the files: `docs/m2/bare.txt`, "
                "`docs/sweep/sweep.json`.",
                "- Measured on 2026-12-22 (from the file's first lines); no commit recorded: "
                "`docs/m2/dated.txt`.",
                "- Measured at commit abc (from the file's first lines): `docs/m2/goals.txt`."])
            for spec, value in (("measured docs/m2/bench-0.json", "1257cd6b9028, 2026-12-24"),
                                ("measured docs/m2/dated.txt docs/m2/bare.txt",
                                 "no commit recorded, 2026-12-22"),
                                ("machine docs/m2/bench-0.json",
                                 "15 CPUs; L1d 48 KiB a core, L2 1 MiB a core, L3 32 MiB shared by 15")):
                self.assertEqual(figure(root, spec), value, spec)
            with self.assertRaisesRegex(update_docs.RegionError, "record 2 commits"):
                figure(root, "measured docs/m2/bench-0.json docs/m2/goals.txt")

    def test_the_pictures_of_a_folder_of_machines(self):
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            for rel in ("m2/sweep/model.png", "m1/sweep/speedup.png", "m1/a b.png"):
                tree.write(f"docs/machines/{rel}", "")
            tree.write("docs/machines/README.md", "<!-- begin: pictures docs/machines -->\n"
                                                  "<!-- end: pictures -->\n")
            r = tree.run()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(tree.read("docs/machines/README.md").splitlines()[1:-1], [
                "", "**m1**", "", "![m1/a b.png](m1/a%20b.png)", "",
                "![m1/sweep/speedup.png](m1/sweep/speedup.png)", "", "**m2**", "",
                "![m2/sweep/model.png](m2/sweep/model.png)", ""])
            self.assertEqual(tree.run("--check").returncode, 0)

    def test_compare_block_is_the_tools_table(self):
        with tempfile.TemporaryDirectory() as root:
            tree = self.tree(root)
            tree.write("README.md", "<!-- begin: compare docs/bench docs/m2 one two -->\n"
                                    "<!-- end: compare -->\n")
            r = tree.run()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("| figure | point | reads | A: one (no commit recorded) | B: two "
                          "(1257cd6b9028) | B ÷ A |\n| --- | --- | --- | ---: | ---: | ---: |\n"
                          "| memory limit ÷ two-pass scan, time a call | N = 4e3, T = 2 | 1: at the "
                          "limit; below 1: slower than it | 0.5 | 0.5 | 1.000 |",
                          tree.read("README.md"))
            # what only one side holds is said below the table
            tree.write("README.md", "<!-- begin: compare docs/bench docs/chained -->\n"
                                    "<!-- end: compare -->\n")
            self.assertEqual(tree.run().returncode, 0)
            self.assertIn("Left out, as only one of them holds it:\n\n- copy limit ÷ single-pass "
                          "scan, time a call: only chained has N = 4e3 at T = 2 (BM_ChainedPrefixSum "
                          "and BM_CopyLimit in one file); left out\n- thread floor ÷ two-pass scan, "
                          "time a call: only bench has N = 1e3, N = 4e3 at T = 2",
                          tree.read("README.md"))
            tree.write("README.md", "<!-- begin: compare docs/bench ../x -->\n<!-- end: compare -->\n")
            r = tree.run()
            self.assertEqual(r.stderr, "README.md:1: block compare docs/bench ../x: ../x matches "
                                       "no file\n")


def data_set(tree, name, date, commit, caches=None, cpus=15, cpu=None):
    """docs/machines/NAME/bench/bench-0.json of a machine, measured at commit on date."""
    caches = caches or [{"type": "Data", "level": 1, "size": 49152, "num_sharing": 1},
                        {"type": "Unified", "level": 2, "size": 1048576, "num_sharing": 1}]
    folder = tree.path(f"docs/machines/{name}/bench")
    os.makedirs(folder)
    write_suite_files(folder, suite(), context=dict(
        CONTEXT, git_commit=commit, date=f"{date}T10:00:00+00:00", num_cpus=cpus, caches=caches,
        **(cpu or {})))


class MachinesTest(unittest.TestCase):
    """Each machine shown from its newest data set, and a page that shows an
    older one refused."""

    def test_a_page_reading_older_data_of_its_machine_fails(self):
        figure_of = "<!--=us BM_ThreadFloor 0 1 docs/machines/{}/bench/bench-*.json-->x<!--/-->\n"
        other_caches = [{"type": "Data", "level": 1, "size": 32768, "num_sharing": 1},
                        {"type": "Unified", "level": 2, "size": 1048576, "num_sharing": 1}]
        cases = [  # the newer set's caches, CPUs and CPU, the page, the set it reads, refused
            (None, 15, {"cpu_family": "26"}, "README.md", "old", True),
            (None, 15, {"cpu_family": "26"}, "docs/results.md", "old", True),
            (None, 15, {"cpu_family": "26"}, "README.md", "new", False),
            # a machine's own page keeps its record
            (None, 15, {"cpu_family": "26"}, "docs/machines/old/README.md", "old", False),
            # other machines: other caches, CPU count or family
            (other_caches, 15, {}, "README.md", "old", False),
            (None, 8, {}, "README.md", "old", False),
            (None, 15, {"cpu_family": "25"}, "README.md", "old", False),
        ]
        for caches, cpus, cpu, page, reads, refused in cases:
            with self.subTest(caches=caches, cpus=cpus, cpu=cpu, page=page, reads=reads), \
                    tempfile.TemporaryDirectory() as root:
                tree = Tree(root)
                data_set(tree, "old", "2026-12-24", "aaa111", cpu={"cpu_family": "26"})
                data_set(tree, "new", "2026-12-25", "bbb222", caches, cpus, cpu)
                tree.write(page, figure_of.format(reads))
                self.assertEqual(tree.run().returncode, 1 if refused else 0)
                r = tree.run("--check")
                self.assertEqual(r.returncode, 1 if refused else 0, r.stderr)
                if refused:
                    self.assertEqual(r.stderr.splitlines(), [
                        f"{page}:1: figure us BM_ThreadFloor 0 1 docs/machines/old/bench/"
                        "bench-*.json shows docs/machines/old (commit aaa111 on 2026-12-24), "
                        "older than docs/machines/new (commit bbb222 on 2026-12-25) of the same "
                        "machine (CPU name not recorded, family 26 model ?; 15 CPUs; L1d 48 KiB, "
                        "L2 1 MiB): read the newest"])

    def test_headlines_show_each_machine_from_its_newest_data(self):
        with tempfile.TemporaryDirectory() as root:
            tree = Tree(root)
            data_set(tree, "m-old", "2026-12-24", "aaa111")
            data_set(tree, "m-new", "2026-12-25", "bbb222",
                     cpu={"cpu_model_name": "EPYC", "cpu_family": "26", "cpu_model": "2"})
            data_set(tree, "other", "2026-12-20", "ccc333", cpus=4)
            tree.write("README.md", "<!-- begin: headlines -->\n<!-- end: headlines -->\n"
                                    "<!-- begin: data-sets -->\n<!-- end: data-sets -->\n")
            r = tree.run()
            self.assertEqual(r.returncode, 0, r.stderr)
            text = tree.read("README.md")
            heads = [line for line in text.splitlines() if line.startswith("**")]
            self.assertEqual(heads, [
                "**CPU name not recorded, family not recorded; CPU count not recorded; caches not "
                "recorded** "
                "(`docs/bench, docs/sweep`): measured at no commit recorded, no date recorded; "
                "other CPUs busy not recorded.",
                "**EPYC, family 26 model 2; 15 CPUs; L1d 48 KiB, L2 1 MiB** (`docs/machines/m-new`): "
                "measured at commit bbb222 on 2026-12-25; other CPUs busy not recorded; older data "
                "of this machine: `docs/machines/m-old` (commit aaa111 on 2026-12-24).",
                "**CPU name not recorded, family not recorded; 4 CPUs; L1d 48 KiB, L2 1 MiB** "
                "(`docs/machines/other`): measured at commit ccc333 on 2026-12-20; other CPUs busy "
                "not recorded."])
            self.assertIn("- The thread floor (an empty call): 12.5 µs with 1 worker, 30.0 µs with "
                          "2 (`docs/machines/m-new/bench/bench-*.json`).", text)
            self.assertIn("| `docs/machines/m-old` | CPU name not recorded, family not recorded; "
                          "15 CPUs; L1d 48 KiB, L2 1 MiB | commit aaa111 on 2026-12-24 | older than "
                          "`docs/machines/m-new` |", text)
            self.assertEqual(tree.run("--check").returncode, 0)
            # newer data of a machine makes the headline stale
            data_set(tree, "m-newest", "2026-12-26", "ddd444")
            r = tree.run("--check")
            self.assertEqual(r.returncode, 1)
            self.assertIn("README.md:1: block headlines is stale", r.stderr)


NEW_SWEEP = os.path.join(DATA, "new-sweep.json")  # a sweep of the prediction, both designs


def rms(ratios):
    """Root mean square of the logs, as sweep-fit gives it."""
    logs = [math.log(x) for x in ratios]
    return math.sqrt(sum(e * e for e in logs) / len(logs))


class NewSweepTest(unittest.TestCase):
    """A data set whose sweep holds the prediction and the breakdown
    (predicted_call_s, breakdown_call_s, other_cpus_busy) beside the first
    machine's older one (model_call_s): every region reads both, each in its
    own terms."""

    def tree(self, root, bench=True):
        tree = Tree(root)
        os.makedirs(tree.path("docs/machines/new/sweep"))
        shutil.copy(NEW_SWEEP, tree.path("docs/machines/new/sweep/sweep.json"))
        if bench:
            os.makedirs(tree.path("docs/machines/new/bench"))
            write_suite_files(tree.path("docs/machines/new/bench"), suite(), context=dict(
                CONTEXT, git_commit="c0ffee000001", date="2026-12-25T14:00:00+00:00"))
        with open(NEW_SWEEP) as f:
            self.rows = json.load(f)["rows"]
        return tree

    def row(self, scan, elements, threads):
        return next(r for r in self.rows if (r["scan"], r["elements"], r["threads"]) ==
                    (scan, elements, threads))

    def test_headlines_name_the_prediction_and_the_breakdown_apart(self):
        for bench in (True, False):  # a sweep alone is a data set too
            with self.subTest(bench=bench), tempfile.TemporaryDirectory() as root:
                tree = self.tree(root, bench)
                tree.write("README.md", "<!-- begin: headlines -->\n<!-- end: headlines -->\n"
                                        "<!-- begin: data-sets -->\n<!-- end: data-sets -->\n")
                r = tree.run()
                self.assertEqual(r.returncode, 0, r.stderr)
                text = tree.read("README.md")
                two = [r["predicted_over_measured"] for r in self.rows if r["scan"] == "two-pass"]
                one = [r["predicted_over_measured"] for r in self.rows if r["scan"] == "chained"]
                parts = [r["breakdown_over_measured"] for r in self.rows
                         if r["breakdown_over_measured"] != ""]
                busy = [r["other_cpus_busy"] for r in self.rows]
                self.assertIn(
                    "- Predicted/measured over the sweep's points (the terms measured apart before "
                    "each point; 1: as predicted): two-pass scan (floor + read pass + copy limit + "
                    f"first touch) {min(two):.3f}–{max(two):.3f}; single-pass scan (floor + read "
                    f"pass + copy limit) {min(one):.3f}–{max(one):.3f}.\n"
                    f"- The breakdown read from the calls' own phases ÷ measured "
                    f"{min(parts):.3f}–{max(parts):.3f} (it explains a point after it ran, it does "
                    f"not predict).\n- Other CPUs busy while the sweep's points ran: "
                    f"{min(busy):.2f}–{max(busy):.2f} CPUs.\n", text)
                self.assertIn(f"other CPUs busy up to {max(busy):.2f}", text)
                self.assertIn("(`docs/machines/new`): measured at commit c0ffee000001 on 2026-12-25",
                              text)
                # the older sweep keeps its wording
                self.assertIn("- Each model's time ÷ the measured over the sweep's points (1: as "
                              "the model): thread floor + memory-bound time 0.300–0.600.", text)
                self.assertIn("| `docs/machines/new` | AMD EPYC, family 26 model 2 stepping 1; 15 "
                              "CPUs; L1d 48 KiB, L2 1 MiB, L3 32 MiB | commit c0ffee000001 on "
                              "2026-12-25 | newest |", text)
                self.assertEqual(tree.run("--check").returncode, 0)

    def test_figures_and_blocks_of_a_sweep_of_the_prediction(self):
        new = "docs/machines/new/sweep/sweep.json"
        with tempfile.TemporaryDirectory() as root:
            self.tree(root)
            row = self.row("two-pass", 100000, 2)
            chained = self.row("chained", 1000000, 1)
            cases = [  # the figure, its value
                (f"sweep predicted_call_s 100000 2 two-pass {new}",
                 f"{row['predicted_call_s'] * 1e6:.1f}"),
                (f"sweep first_touch_call_s 100000 2 two-pass {new}",
                 f"{row['first_touch_call_s'] * 1e6:.1f}"),
                (f"sweep breakdown_over_measured 100000 2 two-pass {new}",
                 f"{row['breakdown_over_measured']:.3f}"),
                (f"sweep predicted_over_measured 1000000 1 chained {new}",
                 f"{chained['predicted_over_measured']:.3f}"),
                (f"sweep other_cpus_busy 1000000 1 chained {new}",
                 f"{chained['other_cpus_busy']:.2f}"),
                (f"sweep-range model:predicted {new}", figure(root, f"sweep-range "
                                                                 f"predicted_over_measured {new}")),
                (f"sweep-fit predicted {new}",
                 f"{rms(r['predicted_over_measured'] for r in self.rows):.3f}"),
            ]
            for spec, value in cases:
                self.assertEqual(figure(root, spec), value, spec)
            # the breakdown only where the phases were printed (the two-pass rows)
            parts = [r["breakdown_over_measured"] for r in self.rows
                     if r["breakdown_over_measured"] != ""]
            self.assertEqual(len(parts), 4)
            self.assertEqual(figure(root, f"sweep-fit breakdown {new}"),
                             f"{rms(parts):.3f}")
            # an older column names what stands in its place
            for spec in (f"sweep-range model_efficiency {new}",
                         f"sweep model_call_s 100000 2 two-pass {new}"):
                with self.assertRaisesRegex(update_docs.RegionError, r"has no column model_\w+ \(a "
                                            "sweep of the prediction: predicted_"):
                    figure(root, spec)
            with self.assertRaisesRegex(update_docs.RegionError, "has no column model_call_s"):
                figure(root, f"sweep-fit model {new}")
            with self.assertRaisesRegex(update_docs.RegionError, "records model:floor.memory "
                                        r"\(its rows record model:predicted, model:breakdown\)"):
                figure(root, f"sweep-range model:floor+memory {new}")

    def test_the_blocks_read_both_kinds(self):
        new = "docs/machines/new/sweep/sweep.json"
        page = (f"<!-- begin: sweep-table {new} -->\n<!-- end: sweep-table -->\n"
                f"<!-- begin: measured {new} docs/sweep/sweep.json -->\n<!-- end: measured -->\n"
                f"<!-- begin: summary docs/bench/bench-0.json {new} -->\n<!-- end: summary -->\n"
                "<!-- begin: compare docs docs/machines/new one two -->\n<!-- end: compare -->\n")
        with tempfile.TemporaryDirectory() as root:
            tree = self.tree(root)
            tree.write("README.md", page)
            r = tree.run()
            self.assertEqual(r.returncode, 0, r.stderr)
            text = tree.read("README.md")
            blocks = text.split("<!-- end: ")
            self.assertEqual(blocks[0].split("-->\n", 1)[1],
                             "\n" + files.markdown(self.rows, False, True) + "\n")
            self.assertIn("| predicted µs | predicted/measured | breakdown: cold µs", blocks[0])
            self.assertIn("- Measured at commit c0ffee000001 on 2026-12-25 (from sweep.json's "
                          f"machine record): `{new}`.", blocks[1])
            self.assertIn("- Predicted/measured over the sweep's points", blocks[2])
            self.assertIn("- The breakdown read from the calls' own phases ÷ measured", blocks[2])
            # the suite's rows kept; the sweeps' two models named apart, not set side by side
            self.assertIn("| memory limit ÷ two-pass scan, time a call | N = 4e3, T = 2 |", blocks[3])
            self.assertNotIn("| sweep: ", blocks[3])
            self.assertIn("Left out, as only one of them holds it or they hold it apart:\n\n"
                          "- the sweep: two different models, not set against each other: A (one) "
                          "records floor+memory, B (two) records breakdown, predicted; left out\n",
                          blocks[3])
            self.assertEqual(tree.run("--check").returncode, 0)


if __name__ == "__main__":
    unittest.main()
