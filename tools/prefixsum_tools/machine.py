"""What the tools read of the machine: the CPUs this process may use, the
CPU's facts (what it says it is, its caches, the level-2 share), and the
Slurm job it runs in, if any."""

import os
import re

SYSFS_CPUS = "/sys/devices/system/cpu"
CPUINFO = "/proc/cpuinfo"
UNKNOWN = "unknown"
# as the suite's JSON context names them
CPU_FACT_KEYS = ("cpu_model_name", "cpu_family", "cpu_model", "cpu_stepping", "l1d_cache_bytes",
                 "l2_cache_bytes", "l3_cache_bytes", "chained_l2_share_bytes")


def allowed_cpus():
    return len(os.sched_getaffinity(0))


def powers_up_to(most):
    """1, 2, 4, ... below most, and most."""
    counts, t = [], 1
    while t < most:
        counts.append(t)
        t *= 2
    counts.append(most)
    return counts


def default_threads(max_workers):
    """1, 2, 4, ... below the CPUs this process may use, and that count."""
    return powers_up_to(min(allowed_cpus(), max_workers))


def _count(env, name):
    """The leading count of a Slurm variable ("8", "8(x2)", "16,8"), or None."""
    m = re.match(r"\d+", env.get(name, ""))
    return int(m.group()) if m else None


def slurm_job(env=None):
    """The Slurm job this process runs in, or None outside one: its id,
    nodes, tasks, CPUs a task and CPUs on this node, as the job's variables
    give them (None where one is not set). A sweep inside an allocation runs
    as the batch step, which the job's CPUs bound only where the site keeps
    tasks to their CPUs, so these and not the CPUs this process may use say
    what the job has."""
    env = os.environ if env is None else env
    if not env.get("SLURM_JOB_ID"):
        return None
    job = {"job_id": env["SLURM_JOB_ID"],
           "nodes": _count(env, "SLURM_JOB_NUM_NODES") or _count(env, "SLURM_NNODES"),
           "tasks": _count(env, "SLURM_NTASKS"),
           "cpus_per_task": _count(env, "SLURM_CPUS_PER_TASK"),
           "cpus_on_node": _count(env, "SLURM_CPUS_ON_NODE") or
           _count(env, "SLURM_JOB_CPUS_PER_NODE")}
    for name in ("SLURM_JOB_CPUS_PER_NODE", "SLURM_TASKS_PER_NODE", "SLURM_JOB_NODELIST"):
        if env.get(name):
            job[name.lower().replace("slurm_", "")] = env[name]
    return job


def job_threads(job):
    """The threads a rank of the job has: its CPUs a task, else the CPUs on
    this node over the tasks on it; None where the job does not say."""
    if job is None:
        return None
    if job["cpus_per_task"]:
        return job["cpus_per_task"]
    per_node = -(-job["tasks"] // job["nodes"]) if job["tasks"] and job["nodes"] else None
    if job["cpus_on_node"] and per_node:
        return max(1, job["cpus_on_node"] // per_node)
    return None


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def parse_cpuinfo(text):
    """{cpu_model_name, cpu_family, cpu_model, cpu_stepping} of the first
    processor of a /proc/cpuinfo text; the fields it lacks are left out."""
    found, processors = {}, 0
    names = {"model name": "cpu_model_name", "cpu family": "cpu_family", "model": "cpu_model",
             "stepping": "cpu_stepping"}
    for line in (text or "").splitlines():
        key, colon, value = line.partition(":")
        key, value = key.strip(), value.strip()
        if not colon:
            continue
        if key == "processor":
            processors += 1
            if processors > 1:
                break
        elif key in names:
            if key == "model name":
                found[names[key]] = value
            elif value.isdigit():
                found[names[key]] = int(value)
    return found


def size_bytes(text):
    """sysfs's "32768K", "8M", "1G" or plain bytes; None if it does not read."""
    text = (text or "").strip()
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
    digits = text[:-1] if text[-1:] in "KMG" and text else text
    return int(digits) * scale if digits.isdigit() and int(digits) > 0 else None


def cpu_list(text):
    """The CPUs of a list such as "0-3,8"; None if it does not read."""
    cpus = set()
    for part in (text or "").strip().split(","):
        lo, dash, hi = part.partition("-")
        if not lo.isdigit() or (dash and not hi.isdigit()):
            return None
        cpus.update(range(int(lo), int(hi if dash else lo) + 1))
    return cpus


def caches_of(cpu, root):
    """[(level, bytes, CPUs sharing it)] of one CPU's data and unified caches."""
    found, index = [], 0
    while True:
        folder = os.path.join(root, f"cpu{cpu}", "cache", f"index{index}")
        level = _read(os.path.join(folder, "level"))
        if level is None:
            return found
        index += 1
        if (_read(os.path.join(folder, "type")) or "").strip() == "Instruction":
            continue
        size = size_bytes(_read(os.path.join(folder, "size")))
        shared = cpu_list(_read(os.path.join(folder, "shared_cpu_list")))
        if level.strip().isdigit() and size and shared:
            found.append((int(level), size, shared))


def cpu_facts(cpuinfo=None, root=SYSFS_CPUS, cpus=None):
    """The CPU's facts under CPU_FACT_KEYS, UNKNOWN where nothing says:
    what the first processor of the cpuinfo text (default: /proc/cpuinfo)
    says it is; the L1d, L2 and L3 sizes of the first of cpus (default: the
    CPUs this process may use) under the sysfs root; and the level-2 share
    the library sizes the single-pass tiles from: the L2 over the listed CPUs
    that share it, the least over them."""
    cpus = sorted(os.sched_getaffinity(0) if cpus is None else cpus)
    facts = dict.fromkeys(CPU_FACT_KEYS, UNKNOWN)
    facts.update(parse_cpuinfo(_read(CPUINFO) if cpuinfo is None else cpuinfo))
    if not cpus:
        return facts
    for level, size, _ in caches_of(cpus[0], root):
        key = {1: "l1d_cache_bytes", 2: "l2_cache_bytes", 3: "l3_cache_bytes"}.get(level)
        if key and facts[key] == UNKNOWN:
            facts[key] = size
    listed = set(cpus)
    shares = [size // len(shared & listed) for cpu in cpus
              for level, size, shared in caches_of(cpu, root) if level == 2 and shared & listed]
    if shares:
        facts["chained_l2_share_bytes"] = min(shares)
    return facts


def cpu_model():
    """The CPU's name, as cpu_facts reads it."""
    return cpu_facts()["cpu_model_name"]
