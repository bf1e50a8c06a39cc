#!/usr/bin/python3
"""Kills the install agent at random moments while it installs over an
existing installation, and checks after every kill that the installation is
whole: the old one or the new one, with the user's own files, either at once
or after the next run has put back what the kill left aside.

Run by hand (not part of the test suite):

    /usr/bin/python3 bench/installer/kill_during_install.py [--kills 140] [--seed 1]

Prints one count per state found right after a kill, and fails on the first
installation that is not whole.
"""

import argparse
import collections
import hashlib
import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

AGENT = pathlib.Path(__file__).resolve().parents[2] / "installer" / "agent" / "install"
USER_FILES = {"mine.txt": b"the user's own notes", "sub/keep.cfg": b"kept"}


def version(tag):
    # Several plug-ins of some size, so that a run lasts long enough to be hit anywhere.
    return {f"plugin{i}.so": (tag.encode() + bytes([i])) * 200_000 for i in range(4)}


def make_bundle(path, files):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
        archive.writestr("SHA256SUMS", "".join(f"{hashlib.sha256(d).hexdigest()}  {n}\n" for n, d in files.items()))


def contents(folder):
    if not folder.is_dir():
        return None
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def run(bundle, dest, **kwargs):
    return subprocess.Popen(["sh", str(AGENT), "-installbundle", str(bundle), "--destination", str(dest)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True, **kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=140)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    rng = random.Random(options.seed)

    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        versions = {tag: version(tag) for tag in ("old", "new")}
        bundles = {tag: root / f"{tag}.zip" for tag in versions}
        for tag, files in versions.items():
            make_bundle(bundles[tag], files)
        whole = {tag: {**files, **USER_FILES} for tag, files in versions.items()}
        dest = root / "plugins"
        for name, data in USER_FILES.items():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            (dest / name).write_bytes(data)

        # How long one undisturbed run takes: kills land anywhere within it.
        started = time.monotonic()
        assert run(bundles["old"], dest).wait() == 0
        duration = time.monotonic() - started

        states = collections.Counter()
        current = "old"
        for kill in range(options.kills):
            target = "new" if current == "old" else "old"
            agent = run(bundles[target], dest)
            time.sleep(rng.uniform(0, duration * 1.2))
            try:
                os.killpg(agent.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            agent.wait()
            found = contents(dest)
            state = None
            if found == whole[current]:
                state = "the previous installation"
            elif found == whole[target]:
                state = "the new installation"
            if state is None and found is None:
                state = "set aside, restored by the next run"
            if state is None:
                sys.exit(f"kill {kill}: the installation is not whole: {sorted(found)}")
            states[state] += 1
            # The next run settles what the kill left and installs; the result
            # must again be whole.
            again = run(bundles[target], dest)
            _, errors = again.communicate()
            if again.returncode != 0 or contents(dest) != whole[target]:
                sys.exit(f"kill {kill}: the next run failed or left no whole installation: {errors.decode()}")
            leftovers = [p.name for p in root.iterdir() if ".staging." in p.name]
            if leftovers:
                sys.exit(f"kill {kill}: staging folders left: {leftovers}")
            current = target

        print(f"kills: {options.kills}, one undisturbed run: {duration * 1000:.0f} ms")
        for state, count in sorted(states.items()):
            print(f"  right after the kill: {state}: {count}")
        print("every installation whole, user files kept")


if __name__ == "__main__":
    main()
