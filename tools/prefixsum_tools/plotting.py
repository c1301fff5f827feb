"""Renders gnuplot plots to SVG and PNG with one set of plot commands; a
picture is replaced only by one that was rendered."""

import os
import shutil
import subprocess
import tempfile

from . import runner

GNUPLOT_PACKAGE = "gnuplot-nox"


def have_gnuplot():
    return shutil.which("gnuplot") is not None


def datablock(name, rows):
    """A gnuplot inline data block from rows of numbers."""
    lines = [f"${name} << EOD"]
    lines += [" ".join(str(v) for v in row) for row in rows]
    lines.append("EOD")
    return "\n".join(lines) + "\n"


def quote(text):
    """text as a gnuplot string; a newline in it starts a new line of the title."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def render(body, stem, size=(900, 700)):
    """Runs body (data blocks and plot commands) once per terminal, writing
    stem.svg and stem.png. Returns None, or gnuplot's complaint; then the
    pictures already at stem are left as they were."""
    width, height = size
    folder, name = os.path.split(stem)
    terminals = ((f"svg noenhanced size {width},{height} dynamic background rgb 'white'", "svg"),
                 (f"pngcairo noenhanced size {width},{height}", "png"))
    drafts = {}
    try:
        for _, ext in terminals:
            fd, drafts[ext] = tempfile.mkstemp(dir=folder or ".", prefix=f".{name}.",
                                               suffix=f".{ext}")
            os.close(fd)
        script = ""
        for terminal, ext in terminals:
            script += f"set terminal {terminal}\nset output {quote(drafts[ext])}\n"
            script += body + "\nunset multiplot\nset output\nreset\n"
        result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if result.returncode != 0:
            return result.stderr.strip() or f"gnuplot exited with status {result.returncode}"
        empty = [ext for ext, path in drafts.items() if os.path.getsize(path) == 0]
        if empty:
            return f"gnuplot drew nothing into {name}.{empty[0]}"
        umask = os.umask(0)
        os.umask(umask)
        # both pictures change, or neither
        with runner.signals_deferred():
            for ext, path in drafts.items():
                os.chmod(path, 0o666 & ~umask)
                os.replace(path, f"{stem}.{ext}")
            drafts = {}
        return None
    except OSError as e:
        return f"cannot write {stem}: {e.strerror}"
    finally:
        for path in drafts.values():
            try:
                os.unlink(path)
            except OSError:
                pass
