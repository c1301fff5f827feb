#!/usr/bin/env python3
"""Runs a command and says how busy other processes kept the machine while
it ran (other_cpus_busy, in CPUs: /proc/stat's busy time less the command's
own CPU time, over its wall time), warning on standard error above half a
CPU; ends with the command's status.

    tools/other_cpus_busy.py [--what TEXT] [--into FILE.json] -- COMMAND [ARGS...]

--into adds other_cpus_busy to the context of the suite JSON the command
wrote (left as it is where the command failed or wrote none).
"""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import busy  # noqa: E402

PROG = "other_cpus_busy"


def record(path, value):
    """other_cpus_busy into the context of the JSON at path; False where
    the file is not a JSON object."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return False
    if not isinstance(data, dict):
        return False
    context = data.setdefault("context", {})
    if not isinstance(context, dict):
        return False
    context[busy.FIELD] = value
    tmp = path + ".busy.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)
    return True


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    what, into = None, None
    while argv and argv[0] != "--":
        if argv[0] in ("--what", "--into") and len(argv) > 1:
            what, into = (argv[1], into) if argv[0] == "--what" else (what, argv[1])
            argv = argv[2:]
        else:
            print(f"{PROG}: usage: other_cpus_busy.py [--what TEXT] [--into FILE.json] -- "
                  f"COMMAND [ARGS...]", file=sys.stderr)
            return 2
    cmd = argv[1:]
    if not cmd:
        print(f"{PROG}: no command after --", file=sys.stderr)
        return 2
    # the command gets the terminal's signals itself; its status tells
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    with busy.Watch() as w:
        try:
            status = subprocess.call(cmd, preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in
                                                              (signal.SIGINT, signal.SIGTERM,
                                                               signal.SIGHUP)])
        except OSError as e:
            print(f"{PROG}: cannot run {cmd[0]}: {e.strerror}", file=sys.stderr)
            return 127
    if status < 0:  # ended by a signal: as a shell reports it
        status = 128 - status
    busy.warn(w.value, what or " ".join(cmd), PROG)
    if into is not None and status == 0 and w.value is not None:
        record(into, w.value)
    return status


if __name__ == "__main__":
    sys.exit(main())
