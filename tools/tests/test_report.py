"""Tests of the report reader on captured outputs of the program."""

import unittest

from support import fixture

from prefixsum_tools.report import ReportError, parse_report


class ParseReportTest(unittest.TestCase):
    def test_good_run_gives_elapsed_ns(self):
        self.assertEqual(parse_report(fixture("good-10-4.txt")), 294867791)

    def test_failed_verdict_is_refused(self):
        with self.assertRaisesRegex(ReportError, "not verified"):
            parse_report(fixture("failed-verdict.txt"))

    def test_truncated_report_is_refused(self):
        with self.assertRaisesRegex(ReportError, "not verified"):
            parse_report(fixture("truncated.txt"))
        good = fixture("good-10-4.txt")
        with self.assertRaisesRegex(ReportError, "no timing report"):
            parse_report(good[:good.index("parallelPrefixSumTime")])


if __name__ == "__main__":
    unittest.main()
