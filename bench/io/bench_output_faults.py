"""Whether `kapy unmix` and `kapy denoise` leave a result complete or absent
when they are killed or the disk is full.

Kills: RUNS runs (200 by default), each over an earlier, complete output
(ENVI, GeoTIFF or .npy in turn), are sent SIGKILL, SIGTERM or SIGINT at a
random moment of the run (uniform over the time a whole run takes), and
are then followed by the same run left alone. Counted: runs that left the
earlier file as it was, that had already put the complete new one in its
place, and that left anything else (target 0); runs that left temporaries
(before and after the next run; the target after the next run is 0) and
next runs that failed or wrote a wrong result (target 0).

Full disk: for each output format, LEVELS (20) runs of `kapy unmix` into a
small tmpfs filled beforehand to a random level, over an earlier output.
Counted: zero exits with a file that is not the result (target 0), failed
runs that damaged the earlier file or left temporaries (target 0). Where
this process may not mount a tmpfs (it needs root), the size of files is
capped instead (RLIMIT_FSIZE at a random level).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/io/bench_output_faults.py [--runs 200 --levels 20 --jobs 4]

Everything it makes is in a temporary folder, removed at the end.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import kapy

OUTPUTS = ("out.hdr", "out.tif", "out.npy")
SIGNALS = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT)


def digest(path):
    """A checksum of an output (with its ENVI data file), or None when absent."""
    files = [path] + ([os.path.splitext(path)[0] + ".img"] if path.endswith(".hdr") else [])
    if not all(os.path.isfile(f) for f in files):
        return None
    h = hashlib.sha256()
    for f in files:
        with open(f, "rb") as stream:
            h.update(stream.read())
    return h.hexdigest()


def pixels(path):
    """The pixels of an output, or None when it cannot be read."""
    try:
        return np.array(kapy.read_image(path).data)  # a copy: no mapping left open on the file
    except Exception:
        return None


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.endswith(".part")]


def command(kind, scene, output, em):
    argv = [sys.executable, "-m", "kapy", kind, scene, output, "--no-progress"]
    return argv + (["--endmembers", em] if kind == "unmix" else ["--sigma", "0.02"])


def make_inputs(folder):
    truth = kapy.make_scene(seed=3, rows=1200, cols=500, n_bands=60, n_endmembers=4, sigma=0.01)
    kapy.write_image(os.path.join(folder, "unmix.hdr"), truth.noisy.astype(np.float32))
    small = kapy.make_scene(seed=3, rows=160, cols=160, n_bands=40, n_endmembers=4, sigma=0.02)
    kapy.write_image(os.path.join(folder, "denoise.hdr"), small.noisy.astype(np.float32))
    np.save(os.path.join(folder, "em.npy"), truth.endmembers)


def reference_runs(folder):
    """{(command, output): (wall seconds, checksum, pixels)} of undisturbed runs."""
    refs = {}
    for kind in ("unmix", "denoise"):
        for output in OUTPUTS:
            target = os.path.join(folder, f"ref-{kind}-{output}")
            start = time.perf_counter()
            subprocess.run(command(kind, os.path.join(folder, f"{kind}.hdr"), target, os.path.join(folder, "em.npy")),
                           check=True, stdout=subprocess.DEVNULL)
            refs[kind, output] = (time.perf_counter() - start, digest(target), pixels(target))
    return refs


def one_kill(args):
    """One killed run and the run after it, in a folder of its own."""
    base, index, kind, output, signum, delay, refs = args
    folder = os.path.join(base, f"kill-{index}")
    os.makedirs(folder)
    target = os.path.join(folder, output)
    earlier = os.path.join(base, f"ref-{'denoise' if kind == 'unmix' else 'unmix'}-{output}")
    for f in [earlier] + ([os.path.splitext(earlier)[0] + ".img"] if output.endswith(".hdr") else []):
        shutil.copy(f, os.path.join(folder, output if f == earlier else os.path.splitext(output)[0] + ".img"))
    before = digest(target)
    argv = command(kind, os.path.join(base, f"{kind}.hdr"), target, os.path.join(base, "em.npy"))
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    child.send_signal(signum)
    child.wait()
    after = digest(target)
    state = "earlier" if after == before else "new" if after == refs[kind, output][1] else "broken"
    left = len(leftovers(folder))
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    result = pixels(target)
    good = done.returncode == 0 and result is not None and np.array_equal(result, refs[kind, output][2],
                                                                          equal_nan=True)
    return signum, state, left, len(leftovers(folder)), good


def kills(base, refs, runs, jobs, rng):
    cases = []
    for i in range(runs):
        kind = ("unmix", "denoise")[i % 2]
        output = OUTPUTS[(i // 2) % len(OUTPUTS)]
        signum = SIGNALS[i % len(SIGNALS)]
        cases.append((base, i, kind, output, signum, rng.uniform(0, refs[kind, output][0]), refs))
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        results = list(pool.map(one_kill, cases))
    print(f"kills: {runs} runs of kapy unmix and kapy denoise over an earlier output ({', '.join(OUTPUTS)}), "
          "each followed by the run left alone")
    print("(target: the earlier file or the complete new one, never another; no temporaries after the next run; "
          "no next run failed)")
    print(f"{'signal':<9}{'runs':>6}{'earlier kept':>14}{'new complete':>14}{'broken':>8}{'temps left':>12}"
          f"{'after next':>12}{'next failed':>13}")
    for signum in SIGNALS:
        mine = [r for r in results if r[0] == signum]
        states = [r[1] for r in mine]
        print(f"{signal.Signals(signum).name:<9}{len(mine):>6}{states.count('earlier'):>14}{states.count('new'):>14}"
              f"{states.count('broken'):>8}{sum(r[2] > 0 for r in mine):>12}{sum(r[3] > 0 for r in mine):>12}"
              f"{sum(not r[4] for r in mine):>13}")
    return results


def full_disks(base, refs, levels, rng):
    em = os.path.join(base, "em.npy")
    scene = os.path.join(base, "unmix.hdr")
    size = 24 << 20  # the abundances are 19.2 MB
    mount = None
    print(f"full disk: {levels} random fill levels per format, kapy unmix into a {size >> 20} MiB disk")
    print(f"{'output':<9}{'runs':>6}{'zero exit':>11}{'bad file':>10}{'failed':>8}{'earlier hurt':>14}"
          f"{'temps left':>12}{'by':>8}")
    for output in OUTPUTS:
        counts = dict(zero=0, bad=0, failed=0, hurt=0, temps=0)
        earlier = os.path.join(base, f"ref-denoise-{output}")
        for level in range(levels):
            folder = os.path.join(base, f"full-{output}-{level}")
            os.makedirs(folder)
            mounted = mount is not False and subprocess.run(
                ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder], capture_output=True).returncode == 0
            mount = mounted
            try:
                for f in [earlier] + ([os.path.splitext(earlier)[0] + ".img"] if output.endswith(".hdr") else []):
                    shutil.copy(f, os.path.join(folder, output if f == earlier else os.path.splitext(output)[0] + ".img"))
                target = os.path.join(folder, output)
                before = digest(target)
                room = size - sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))
                fill = int(rng.uniform(0, room))
                limit = None
                if mounted:
                    with open(os.path.join(folder, "filler"), "wb") as f:
                        f.write(bytes(fill))
                else:
                    limit = int(rng.uniform(0, 2 * refs["unmix", output][2].nbytes))
                cap = None if limit is None else (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                done = subprocess.run(command("unmix", scene, target, em), preexec_fn=cap,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if done.returncode == 0:
                    counts["zero"] += 1
                    result = pixels(target)
                    counts["bad"] += not (result is not None and np.array_equal(result, refs["unmix", output][2],
                                                                                equal_nan=True))
                else:
                    counts["failed"] += 1
                    counts["hurt"] += digest(target) != before
                counts["temps"] += bool(leftovers(folder))
            finally:
                if mounted:
                    subprocess.run(["umount", "-l", folder], check=False)
        print(f"{output:<9}{levels:>6}{counts['zero']:>11}{counts['bad']:>10}{counts['failed']:>8}"
              f"{counts['hurt']:>14}{counts['temps']:>12}{'tmpfs' if mount else 'fsize':>8}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--levels", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=4, help="killed runs at a time")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--folder", default=None, help="where to work (default: the system's temp folder)")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    base = tempfile.mkdtemp(prefix="kapy-bench-faults-", dir=args.folder)
    try:
        make_inputs(base)
        refs = reference_runs(base)
        for (kind, output), (wall, _, _) in sorted(refs.items()):
            print(f"undisturbed kapy {kind} -> {output}: {wall:.2f} s")
        kills(base, refs, args.runs, args.jobs, rng)
        full_disks(base, refs, args.levels, rng)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
