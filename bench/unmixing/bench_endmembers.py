"""Endmembers found in real scenes against their reference endmembers (run
by hand; not a test).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/unmixing/bench_endmembers.py --data ../shared/data

For every scene of the data folder that comes with reference endmembers
(samson/) it reports the count HySime estimates, and for VCA (seeds 0 to 4),
ATGP and N-FINDR the time and the spectral angle between each reference endmember
and the found one matched to it (the matching that minimises the largest
angle), with n the reference count.
"""
import argparse
import itertools
import time
from pathlib import Path

import numpy as np

import kapy

SCENES = {"samson": ("samson_cube.npy", "samson_endmembers.npy")}


def matched_angles(found, truth):
    unit = lambda m: m / np.linalg.norm(m, axis=0)  # noqa: E731
    angles = np.degrees(np.arccos(np.clip(unit(truth).T @ unit(found), -1.0, 1.0)))
    best = min(itertools.permutations(range(found.shape[1]), truth.shape[1]),
               key=lambda perm: max(angles[i, j] for i, j in enumerate(perm)))
    return [angles[i, j] for i, j in enumerate(best)]


def timed(run):
    start = time.perf_counter()
    result = run()
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path("../shared/data"))
    args = parser.parse_args()
    for name, (cube_file, endmember_file) in SCENES.items():
        folder = args.data / name
        if not folder.is_dir():
            print(f"{name}: not in {args.data}, skipped")
            continue
        cube = np.load(folder / cube_file).astype(np.float64)
        truth = np.load(folder / endmember_file)
        count, seconds = timed(lambda: kapy.estimate_count(cube))
        print(f"{name}: {cube.shape[0]} x {cube.shape[1]} x {cube.shape[2]}, {truth.shape[1]} reference endmembers; "
              f"HySime estimates {count} ({seconds:.2f} s)")
        runs = [(f"vca seed {seed}", dict(method="vca", seed=seed)) for seed in range(5)]
        runs += [("atgp", dict(method="atgp")), ("nfindr", dict(method="nfindr"))]
        for label, options in runs:
            found, seconds = timed(lambda: kapy.endmembers(cube, truth.shape[1], **options))
            angles = ", ".join(f"{a:.2f}" for a in matched_angles(found, truth))
            print(f"  {label:<11} {seconds:6.2f} s   angles (degrees): {angles}")


if __name__ == "__main__":
    main()
