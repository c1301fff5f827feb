"""Tests of the sweep's count lists."""

import unittest

import support  # noqa: F401

from prefixsum_tools.options import parse_counts


class CountsTest(unittest.TestCase):
    def test_thread_lists(self):
        self.assertEqual(parse_counts("1-4,8", 1, 63), [1, 2, 3, 4, 8])
        self.assertEqual(parse_counts("8,2,2", 1, 63), [2, 8])
        for bad in ("0", "64", "4-2", "x", "1,,2"):
            with self.assertRaises(Exception, msg=bad):
                parse_counts(bad, 1, 63)
        self.assertEqual(parse_counts("1000,10", 0, 10**9, ranges=False), [10, 1000])
        with self.assertRaises(Exception):
            parse_counts("1000-1000000", 0, 10**9, ranges=False)


if __name__ == "__main__":
    unittest.main()
