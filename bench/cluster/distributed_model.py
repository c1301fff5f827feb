#!/usr/bin/env python3
"""The model of one distributed call, as the sweep uses it: this entry runs
tools/prefixsum_tools/distributed_model.py, so that the scripts here and the
sweep (installed or not) share one copy."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from prefixsum_tools.distributed_model import *  # noqa: E402,F401,F403
from prefixsum_tools.distributed_model import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
