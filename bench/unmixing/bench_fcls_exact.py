"""Throughput and optimality of fcls_exact against fcls_unmix (run by hand;
not a test).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/unmixing/bench_fcls_exact.py \
        [--pixels 100000] [--baseline-pixels 2000]

On the scenes of bench_fcls.py (L = 200 bands, p = 4, 8 and 16 endmembers,
1 % noise) it reports the pixels per second of both plug-ins on all cores,
timed in turn within one run (the machine is shared: compare the ratio, not
the figures), the ratio to the per-pixel SciPy baseline, the fraction of
pixels whose KKT residual is at most 1e-12, the worst residual, and the
fraction of pixels on which the elimination rule's objective lies more than
1e-8 (relative) above the exact one.
"""
import argparse
import os
import time

import numpy as np

import kaphost
from bench_fcls import LIBRARY, elapsed, pixels_per_second, scene, scipy_baseline


def in_turn(runs, pixels, turns=7, at_least=3.0):
    """Pixels per second of each run, timed in turn (a burst of calls each,
    a quarter of a second and three calls at least); the best call of each."""
    best, spent, turn = [float("inf")] * len(runs), 0.0, 0
    while turn < turns or spent < at_least:
        for k, run in enumerate(runs):
            burst = []
            while len(burst) < 3 or sum(burst) < 0.25:
                burst.append(elapsed(run))
            best[k], spent = min(best[k], *burst), spent + sum(burst)
        turn += 1
    return [pixels / b for b in best]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pixels", type=int, default=100_000)
    parser.add_argument("--baseline-pixels", type=int, default=2_000)
    args = parser.parse_args()

    exact, elimination = kaphost.load("fcls_exact"), kaphost.load("fcls_unmix")
    print(f"{os.cpu_count()} cores; load average {os.getloadavg()[0]:.1f}; endmembers from "
          f"{'the USGS library' if LIBRARY.exists() else 'random smooth spectra'}")
    print(f"{'p':>3} {'exact px/s':>12} {'fcls_unmix px/s':>16} {'ratio':>6} {'SciPy px/s':>11} {'x SciPy':>8} "
          f"{'optimal':>8} {'worst KKT':>10} {'elim. off':>10}")
    for p in (4, 8, 16):
        rng = np.random.default_rng(p)
        E, Y = scene(rng, p, args.pixels)
        exact(E, Y[:, :100], nout=2)  # warm up the library and the thread pool
        elimination(E, Y[:, :100])
        ours, theirs = in_turn([lambda: exact(E, Y, nout=2), lambda: elimination(E, Y)], args.pixels)
        sub = np.asfortranarray(Y[:, : args.baseline_pixels])
        baseline = pixels_per_second(lambda: scipy_baseline(E, sub), sub.shape[1], repeats=1)
        X, R = exact(E, Y, nout=2)
        (Xe,) = elimination(E, Y)
        f = ((E @ X - Y) ** 2).sum(axis=0)
        fe = ((E @ Xe - Y) ** 2).sum(axis=0)
        print(f"{p:>3} {ours:>12,.0f} {theirs:>16,.0f} {ours / theirs:>6.2f} {baseline:>11,.0f} "
              f"{ours / baseline:>8.0f} {np.mean(R <= 1e-12):>8.2%} {R.max():>10.1e} "
              f"{np.mean((fe - f) > 1e-8 * f):>10.2%}")


if __name__ == "__main__":
    main()
