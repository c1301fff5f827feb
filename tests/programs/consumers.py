#!/usr/bin/env python3
"""Builds and runs a user's program against the installed library in every
way docs/library.md says: C and C++, shared and static, CMake and pkg-config,
in a prefix of its own and in the system prefix /usr/local. Each command is
the page's line as printed, with the prefix of the page (/opt/prefixsum) or
its build folder replaced by the test's own; the page's words say what
changes between the cases (-DPREFIXSUM_STATIC=ON, no -DCMAKE_PREFIX_PATH, no
PKG_CONFIG_PATH or rpath in /usr/local), and so does this test.

The /usr/local half runs as root only, in a mount namespace of its own whose
/usr/local and /etc are overlays, so the machine keeps its own.

    consumers.py BUILD_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "library.md"
PAGE_PREFIX = "/opt/prefixsum"
SYSTEM = "/usr/local"
RPATH = " -Wl,-rpath,$(pkg-config --variable=libdir prefixsum)"
IN_NAMESPACE = "--in-namespace"


def page_lines():
    """The commands of the page's install section, a line each."""
    text = PAGE.read_text(encoding="utf-8")
    section = text.split("## Install and find it", 1)[1].split("\n## ", 1)[0]
    return [line[4:] for line in section.splitlines() if line.startswith("    ")]


def cases(lines):
    """(name, commands, program) for every way of building, in a prefix of
    one's own; system() turns one into its /usr/local form."""
    out = []
    cmake = [line for line in lines if line.startswith("cmake -S examples/")]
    builds = [line for line in lines if line.startswith("cmake --build build-")]
    if len(cmake) != 2 or len(builds) != 2:
        sys.exit("consumers: the page has not two CMake examples, configure and build")
    for configure, build in zip(cmake, builds):
        lang = "c" if "examples/c " in configure else "c++"
        program = build.split("&&")[-1].strip()
        for static in (False, True):
            line = configure + (" -DPREFIXSUM_STATIC=ON" if static else "")
            name = f"{lang} cmake {'static' if static else 'shared'}"
            out.append((name, [line, build], program, static))
    export = [line for line in lines if line.startswith("export PKG_CONFIG_PATH=")]
    compiles = [line for line in lines if line.startswith(("cc ", "c++ ")) and "pkg-config" in line]
    if len(export) != 1 or len(compiles) != 4:
        sys.exit("consumers: the page has not one PKG_CONFIG_PATH line and four pkg-config builds")
    for line in compiles:
        lang = "c" if line.startswith("cc ") else "c++"
        static = "prefixsum-static" in line
        program = "./" + line.split(" -o ", 1)[1].split()[0]
        name = f"{lang} pkg-config {'static' if static else 'shared'}"
        out.append((name, [export[0], line], program, static))
    return out


def system(commands):
    """The /usr/local form of a case: no prefix path, no .pc path, no rpath."""
    out = []
    for line in commands:
        if line.startswith("export PKG_CONFIG_PATH="):
            continue
        line = line.replace(f" -DCMAKE_PREFIX_PATH={PAGE_PREFIX}", "").replace(RPATH, "")
        out.append(line)
    return out


def needed(program):
    """The shared libraries a program names (readelf's NEEDED entries)."""
    dyn = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    return [w.strip("[]") for line in dyn.splitlines() if "(NEEDED)" in line
            for w in line.split() if w.startswith("[")]


def run_case(name, commands, program, static, prefix, scratch):
    """Builds in a folder of its own holding a copy of the examples, runs the
    program with the environment a user has (nothing of the library's on any
    path variable) and returns what went wrong, or None."""
    work = pathlib.Path(tempfile.mkdtemp(dir=scratch, prefix="case-"))
    shutil.copytree(ROOT / "examples", work / "examples")
    env = {k: v for k, v in os.environ.items()
           if k not in ("PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH", "CPATH",
                        "LIBRARY_PATH")}
    script = "set -e\n" + "\n".join(c.replace(PAGE_PREFIX, prefix) for c in commands) + "\n"
    done = subprocess.run(["sh", "-c", script], cwd=work, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return f"did not build ({done.returncode}):\n{script}{done.stdout}{done.stderr}"
    binary = work / program
    libs = needed(binary)
    shared = any(lib.startswith("libprefixsum.so") for lib in libs)
    if shared == static:
        return f"{'links' if shared else 'does not link'} libprefixsum.so: NEEDED {libs}"
    env.pop("PKG_CONFIG_PATH", None)
    ran = subprocess.run([str(binary)], cwd=work, env=env, capture_output=True, text=True,
                         timeout=120)
    if ran.returncode != 0 or not ran.stdout.startswith("exact: "):
        return f"ran with status {ran.returncode}: {ran.stdout}{ran.stderr}"
    return None


def report(results):
    failed = 0
    for where, name, problem in results:
        print(f"{'ok  ' if problem is None else 'FAIL'} {name}, {where}")
        if problem is not None:
            failed += 1
            print("     " + problem.replace("\n", "\n     "))
    return failed


def install_line(lines, system_prefix):
    for line in lines:
        if system_prefix and line.startswith("sudo cmake --install build"):
            return line.replace("sudo ", "")
        if not system_prefix and line.startswith(f"cmake --install build --prefix {PAGE_PREFIX}"):
            return line
    sys.exit("consumers: the page has no install line for "
             + ("/usr/local" if system_prefix else PAGE_PREFIX))


def install(line, build, prefix):
    line = line.replace("cmake --install build", f"cmake --install {build}")
    line = line.replace(PAGE_PREFIX, prefix)
    done = subprocess.run(["sh", "-c", line], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"consumers: {line}: {done.stdout}{done.stderr}")


def in_namespace(build, scratch):
    """Runs inside the mount namespace: overlays, install, the system cases."""
    for target in (SYSTEM, "/etc"):
        upper = pathlib.Path(tempfile.mkdtemp(dir=scratch, prefix="upper-"))
        workdir = pathlib.Path(tempfile.mkdtemp(dir=scratch, prefix="work-"))
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={target},upperdir={upper},workdir={workdir}", target], check=True)
    lines = page_lines()
    install(install_line(lines, True), build, SYSTEM)
    results = [(SYSTEM, name, run_case(name, system(cmds), program, static, SYSTEM, scratch))
               for name, cmds, program, static in cases(lines)]
    return report(results)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == IN_NAMESPACE:
        sys.exit(1 if in_namespace(sys.argv[2], sys.argv[3]) else 0)
    if len(sys.argv) != 2:
        sys.exit("usage: consumers.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    lines = page_lines()
    all_cases = cases(lines)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="prefixsum-consumers-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        install(install_line(lines, False), build, prefix)
        failed += report([("a prefix of its own", name,
                           run_case(name, cmds, program, static, prefix, scratch))
                          for name, cmds, program, static in all_cases])
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            print(f"skipped: the {SYSTEM} cases need root and unshare")
        else:
            ns = subprocess.run(["unshare", "--mount", "--propagation", "private",
                                 sys.executable, __file__, IN_NAMESPACE, build, scratch])
            failed += ns.returncode != 0
    print(f"{'all consumer cases built and ran' if failed == 0 else 'consumer cases failed'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
