"""What the sweep reads of the machine: the CPUs this process may use, the
CPU's name, and the Slurm job it runs in, if any."""

import os
import platform
import re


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


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"
