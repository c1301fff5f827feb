"""Tests of tools/team_goals.py on small suite outputs."""

import tempfile
import unittest

from support import entry, run_tool, write_suite_files


class TeamGoalsTest(unittest.TestCase):
    def test_ratios_against_the_best_peer_and_the_copy_limit(self):
        with tempfile.TemporaryDirectory() as d:
            paths = write_suite_files(d, [
                entry("BM_TeamInclusiveI64/N:1000/T:2/real_time", 100),
                entry("BM_TeamExclusiveI64/N:1000/T:2/real_time", 200),
                entry("BM_StdExclusiveScan/N:1000/T:1/real_time", 300),
                entry("BM_StdInclusiveScan/N:1000/T:1/real_time", 150),
                entry("BM_TeamInclusiveI64/N:100000/T:2/real_time", 1000),
                entry("BM_StdInclusiveScan/N:100000/T:1/real_time", 5000),
                entry("BM_CopyLimit/N:100000/T:2/real_time", 970),
            ], [
                entry("BM_OmpScan/N:1000/T:2/real_time", 80),  # the best peer here
                entry("BM_OmpScan/N:100000/T:2/real_time", 9000),
            ])
            r = run_tool("team_goals.py", *paths)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("| 1000 | 2 | 0.1 | BM_OmpScan | 0.1 | 0.80 | 1.50 |", r.stdout)
        self.assertIn("| 100000 | 2 | 1.0 | BM_StdInclusiveScan | 5.0 | 5.00 |  |", r.stdout)
        self.assertIn("i64: worst ratio 0.80 at N = 1000, T = 2 (against BM_OmpScan)", r.stdout)
        self.assertIn("i64 at N = 100000, T = 2: 0.970 x the copy limit", r.stdout)
        self.assertNotIn("i32", r.stdout)

    def test_no_team_family_fails(self):
        with tempfile.TemporaryDirectory() as d:
            paths = write_suite_files(d, [entry("BM_OmpScan/N:1000/T:2/real_time", 80)])
            r = run_tool("team_goals.py", *paths)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no team family", r.stderr)


if __name__ == "__main__":
    unittest.main()
