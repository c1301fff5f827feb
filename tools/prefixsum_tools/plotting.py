"""Renders gnuplot plots to SVG and PNG with one set of plot commands."""

import shutil
import subprocess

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
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(body, stem, size=(900, 700)):
    """Runs body (data blocks and plot commands) once per terminal, writing
    stem.svg and stem.png. Returns None, or gnuplot's complaint."""
    width, height = size
    script = ""
    for terminal, ext in ((f"svg noenhanced size {width},{height} dynamic background rgb 'white'", "svg"),
                          (f"pngcairo noenhanced size {width},{height}", "png")):
        script += f"set terminal {terminal}\nset output {quote(f'{stem}.{ext}')}\n"
        script += body + "\nunset multiplot\nset output\nreset\n"
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        return result.stderr.strip() or f"gnuplot exited with status {result.returncode}"
    return None
