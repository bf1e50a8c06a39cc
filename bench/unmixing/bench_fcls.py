"""Throughput and accuracy of fcls_unmix (run by hand; not a test).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/unmixing/bench_fcls.py \
        [--plugin <build>/plugins/fcls_unmix.so] [--pixels 100000] [--baseline-pixels 2000]

For L = 200 bands and p = 4, 8 and 16 endmembers it reports pixels per second
with all cores, with one thread (kaphost.threads(1)) and for the per-pixel
SciPy baseline (scipy.optimize.nnls on E stacked over delta * 1^T and y
stacked over delta, delta = 1e3), all from one run, as ratios; then, on 1,000
pixels, how close the objective ||E x - y||^2 comes to that of an exact
solution of the constrained problem (active-set QP below).

Endmembers are spectra of the USGS library in the shared data folder (the
first 200 channels) when it is there, smooth random spectra otherwise;
abundances are Dirichlet draws and the pixels carry 1 % Gaussian noise.
"""
import argparse
import os
import time
from pathlib import Path

import numpy as np
from scipy.optimize import nnls

import kaphost

BANDS = 200
DELTA = 1e3
LIBRARY = Path(__file__).resolve().parents[3] / "shared" / "data" / "usgs_library" / "usgs_1995_spectra.npy"


def endmembers(rng, p):
    if LIBRARY.exists():
        spectra = np.load(LIBRARY)[:BANDS]
        usable = np.flatnonzero((spectra > 0).all(axis=0) & np.isfinite(spectra).all(axis=0))
        return np.asfortranarray(spectra[:, rng.choice(usable, p, replace=False)])
    grid = np.linspace(0.0, 1.0, BANDS)[:, None]
    centres, widths = rng.uniform(0, 1, (3, p)), rng.uniform(0.05, 0.3, (3, p))
    bumps = np.exp(-((grid[:, :, None] - centres[None]) / widths[None]) ** 2).sum(axis=1)
    return np.asfortranarray(0.1 + bumps / bumps.max(axis=0))


def scene(rng, p, pixels):
    E = endmembers(rng, p)
    A = rng.dirichlet(np.ones(p), pixels).T
    Y = E @ A
    Y += 0.01 * Y.mean() * rng.standard_normal(Y.shape)
    return E, np.asfortranarray(Y)


def elapsed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def pixels_per_second(run, pixels, repeats=5, at_least=1.0):
    """The best of `repeats` runs, or of as many as fill `at_least` seconds."""
    best, spent, runs = float("inf"), 0.0, 0
    while runs < repeats or spent < at_least:
        seconds = elapsed(run)
        best, spent, runs = min(best, seconds), spent + seconds, runs + 1
    return pixels / best


def all_cores_and_one_thread(run, pixels, repeats=7, at_least=3.0):
    """Pixels per second on all cores and on one thread, the two measured in
    turn so that both see the same machine: on a shared machine the speed of
    one core drifts by half within a minute. A call on all cores lasts only
    milliseconds and the first ones after a pause also wake the idle
    workers, so each turn times a burst of them (a quarter of a second, three
    calls at least); the best call of each kind is kept."""
    best_all, best_one, spent, runs = float("inf"), float("inf"), 0.0, 0
    while runs < repeats or spent < at_least:
        burst = []
        while len(burst) < 3 or sum(burst) < 0.25:
            burst.append(elapsed(run))
        with kaphost.threads(1):
            elapsed_one = elapsed(run)
        best_all, best_one = min(best_all, *burst), min(best_one, elapsed_one)
        spent, runs = spent + sum(burst) + elapsed_one, runs + 1
    return pixels / best_all, pixels / best_one


def scipy_baseline(E, Y):
    stacked = np.vstack([E, DELTA * np.ones((1, E.shape[1]))])
    X = np.empty((E.shape[1], Y.shape[1]))
    for j in range(Y.shape[1]):
        X[:, j] = nnls(stacked, np.append(Y[:, j], DELTA))[0]
    return X


def exact_fcls(E, y, tol=1e-13):
    """min ||E x - y||^2 subject to sum(x) = 1, x >= 0, by a primal active-set
    method (Nocedal and Wright, Algorithm 16.3) from the best vertex; every
    step solves the KKT system of the free set exactly, and the result is
    checked against the optimality conditions."""
    H, f = E.T @ E, E.T @ y
    p = H.shape[0]
    objective = lambda x: float(np.sum((E @ x - y) ** 2))
    start = min(range(p), key=lambda i: objective(np.eye(p)[i]))
    x = np.eye(p)[start]
    free = np.zeros(p, bool)
    free[start] = True
    scale = max(1.0, np.abs(H).max())
    for _ in range(50 * p):
        F = np.flatnonzero(free)
        K = np.zeros((len(F) + 1, len(F) + 1))
        K[:-1, :-1], K[:-1, -1], K[-1, :-1] = H[np.ix_(F, F)], 1.0, 1.0
        rhs = np.append(f[F], 1.0)
        z = np.linalg.lstsq(K, rhs, rcond=None)[0]
        target = np.zeros(p)
        target[F] = z[:-1]
        step = target - x
        if np.abs(step).max() <= 1e-15:
            nu = z[-1]
            multipliers = H @ x - f + nu  # of the bounds x_i >= 0
            multipliers[free] = np.inf
            i = int(np.argmin(multipliers))
            if multipliers[i] >= -tol * scale:
                return x
            free[i] = True
            continue
        blocking = [(x[i] / -step[i], i) for i in F if step[i] < 0]
        alpha, leaving = min(blocking, default=(1.0, -1))
        if alpha >= 1.0:
            x = target
        else:
            x = x + alpha * step
            x[leaving] = 0.0
            free[leaving] = False
    raise RuntimeError("active-set solve did not converge")


def accuracy(fcls, E, Y):
    (X,) = fcls(E, Y)
    gaps = []
    for j in range(Y.shape[1]):
        exact = exact_fcls(E, Y[:, j])
        ours = float(np.sum((E @ X[:, j] - Y[:, j]) ** 2))
        best = float(np.sum((E @ exact - Y[:, j]) ** 2))
        gaps.append((ours - best) / best)
    gaps = np.array(gaps)
    return float(np.mean(gaps <= 1e-8)), float(gaps.max())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", default="fcls_unmix")
    parser.add_argument("--pixels", type=int, default=100_000)
    parser.add_argument("--baseline-pixels", type=int, default=2_000)
    parser.add_argument("--accuracy-pixels", type=int, default=1_000)
    args = parser.parse_args()

    fcls = kaphost.load(args.plugin)
    cores = os.cpu_count()
    print(f"plug-in {fcls}; {cores} cores; load average {os.getloadavg()[0]:.1f}; "
          f"endmembers from {'the USGS library' if LIBRARY.exists() else 'random smooth spectra'}")
    print(f"{'p':>3} {'all cores px/s':>15} {'1 thread px/s':>14} {'efficiency':>10} "
          f"{'SciPy px/s':>11} {'x SciPy':>8} {'within 1e-8':>11} {'worst gap':>10}")
    for p in (4, 8, 16):
        rng = np.random.default_rng(p)
        E, Y = scene(rng, p, args.pixels)
        fcls(E, Y[:, :100])  # warm up the library and the thread pool
        all_cores, one_thread = all_cores_and_one_thread(lambda: fcls(E, Y), args.pixels)
        sub = np.asfortranarray(Y[:, : args.baseline_pixels])
        baseline = pixels_per_second(lambda: scipy_baseline(E, sub), sub.shape[1], repeats=1)
        within, worst = accuracy(fcls, E, np.asfortranarray(Y[:, : args.accuracy_pixels]))
        print(f"{p:>3} {all_cores:>15,.0f} {one_thread:>14,.0f} {all_cores / (one_thread * cores):>10.2f} "
              f"{baseline:>11,.0f} {all_cores / baseline:>8.1f} {within:>11.3f} {worst:>10.2e}")


if __name__ == "__main__":
    main()
