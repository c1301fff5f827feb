"""The one way the tools' parts stop a command: a message and a status,
printed by the command's entry as one line (status 2: a bad option)."""

import argparse


class Failure(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class OptionParser(argparse.ArgumentParser):
    """argparse with its complaint on one line: "prog: problem", status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see --help)\n")
