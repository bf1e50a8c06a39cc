"""Running the installed kapy command one step at a time, with the wall
time, CPU time and peak memory of each run."""

import os
import subprocess
import tempfile
import time
from dataclasses import dataclass

# A child started straight from this process would count this process's own
# memory as its peak (the kernel carries the high-water mark over exec), so
# every run goes through time(1), whose children start from its small image.
TIME_PROGRAM = "/usr/bin/time"


@dataclass
class StepRun:
    argv: list
    stdout: str
    seconds: float
    cpu_seconds: float
    peak_mib: float


class CommandError(RuntimeError):
    pass


def command_environment(plugin_dir):
    """The environment of a user who installed the package: no path into the
    source tree, the plug-ins from the installer's folder."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["KAPHOST_PLUGIN_PATH"] = plugin_dir
    return env


def run_step(argv, env, indent="      "):
    """Run ``argv``; its standard output is shown (indented) and kept, its
    standard error (the progress bars) goes straight to the terminal."""
    if not os.access(TIME_PROGRAM, os.X_OK):
        raise CommandError(f"{TIME_PROGRAM} is missing (Debian package time); it measures every step")
    with tempfile.NamedTemporaryFile("r", prefix="kapy-step-", suffix=".time") as figures:
        start = time.perf_counter()
        process = subprocess.Popen([TIME_PROGRAM, "-q", "-f", "%U %S %M", "-o", figures.name, *argv],
                                   stdout=subprocess.PIPE, env=env, text=True)
        lines = []
        for line in process.stdout:
            lines.append(line)
            print(indent + line.rstrip("\n"), flush=True)
        process.stdout.close()
        status = process.wait()
        seconds = time.perf_counter() - start
        measured = figures.read().split()
    if status != 0:
        raise CommandError(f"{' '.join(argv)} failed with exit status {status}")
    user, system, peak_kib = float(measured[-3]), float(measured[-2]), float(measured[-1])
    return StepRun(argv=list(argv), stdout="".join(lines), seconds=seconds, cpu_seconds=user + system,
                   peak_mib=peak_kib / 1024.0)
