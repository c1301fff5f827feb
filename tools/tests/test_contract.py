"""Tests of the reader of the programs' contract."""

import os
import subprocess
import sys
import unittest

from support import DATA, TOOLS, fixture

from prefixsum_tools import contract

COMMAND = os.path.join(TOOLS, "prefixsum_tools", "contract.py")


class ContractTest(unittest.TestCase):
    def test_definitions_and_escapes(self):
        values = contract.read_definitions(os.path.join(DATA, "contract-escapes.h"))
        self.assertEqual(values, {"MAX_THREADS": 8, "QUOTED": 'a "b" c\\d\n'})

    def test_a_header_without_a_name_the_tools_need_is_refused(self):
        with self.assertRaisesRegex(contract.ContractError, "does not define MAX_TOTAL_ELEMENTS"):
            contract.load(os.path.join(DATA, "contract-escapes.h"))

    def test_report_pattern_reads_the_programs_report(self):
        m = contract.load().report_re.search(fixture("good-10-4.txt"))
        self.assertEqual(m.groups()[:2], ("294867791", "1"))

    def test_command_for_shell_scripts(self):
        cases = [  # arguments, status, standard output, text on standard error
            (["VERIFIED_LINE", "NTIMES"], 0, f"{contract.load().verified_line}\n"
                                            f"{contract.load().ntimes}\n", ""),
            (["NO_SUCH_NAME"], 2, "", "defines no NO_SUCH_NAME"),
            ([], 2, "", "usage:"),
        ]
        for args, status, out, err in cases:
            r = subprocess.run([sys.executable, COMMAND, *args], capture_output=True, text=True)
            self.assertEqual(r.returncode, status, args)
            self.assertEqual(r.stdout, out, args)
            self.assertIn(err, r.stderr, args)
            self.assertNotIn("Traceback", r.stderr, args)


if __name__ == "__main__":
    unittest.main()
