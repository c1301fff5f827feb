"""What the sweep reads of the machine: the CPUs this process may use and
the CPU's name."""

import os
import platform


def allowed_cpus():
    return len(os.sched_getaffinity(0))


def default_threads(max_workers):
    """1, 2, 4, ... below the CPUs this process may use, and that count."""
    cores = min(allowed_cpus(), max_workers)
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    counts.append(cores)
    return counts


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"
