"""Sparse unmixing and matching against the USGS library (run by hand; not
a test).

    PYTHONPATH=<build>/python:python /usr/bin/python3 bench/sparse/bench_sparse.py --data ../shared/data \
        [--pixels 10000] [--draws 10] [--baseline-pixels 512]

Synthetic: every draw mixes --pixels pixels from 4 library spectra chosen
among those at least 3 degrees from every other library spectrum, with
Dirichlet(1) abundances and white noise at 30 dB, and unmixes them against
the whole library (498 spectra, 224 bands) with kapy.sparse_unmix:
  - default: lam from the estimated noise, the library pruned to the
    pixels' signal subspace (subspace="auto", its dimension counted by
    kapy.estimate_count) and the abundances of the spectra that occur refitted
    by NCLS (refit=True);
  - sum to one: the same with sum_to_one=True (the refit by FCLS), as
    abundances known to sum to one are unmixed;
  - raw whole library: every pixel against all 498 spectra, the ADMM's
    abundances as they are (subspace=None, refit=False), the baseline.
For each it prints whether the 4 largest mean abundances are the true 4 and
the abundance SRE, 10 log10 ||X||^2 / ||X - X^||^2, in dB, and the time of
the default call on all cores; then the pixels per second of the
sunsal_unmix plug-in on the whole library against a NumPy
transcription of the same ADMM with the same stopping rule (on
--baseline-pixels pixels; the ratio is per pixel, timed within one run); and
whether one thread gives the bits of all on the default path.

Salinas-A (bands 1-180 of the scene, the library's matching AVIRIS
channels, reflectance scaled by 1/10000): the whole scene's sparse unmixing
and matching times, and the library spectra that occur (kapy.sparse.occurring,
as kapy unmix --library writes them).
"""
import argparse
import os
import time
import warnings
from pathlib import Path

import numpy as np

import kaphost
import kapy
from kapy._notes import KapyNote
from kapy.sparse import OCCURS_ABUNDANCE, OCCURS_FRACTION, occurring

# The AVIRIS channels (from 1) that Salinas-A leaves out: water absorption.
SALINAS_DROPPED = set(range(108, 113)) | set(range(154, 168)) | {224}


def separated(A, degrees=3.0):
    unit = A / np.linalg.norm(A, axis=0)
    angles = np.degrees(np.arccos(np.clip(unit.T @ unit, -1, 1)))
    np.fill_diagonal(angles, 180.0)
    return np.flatnonzero(angles.min(axis=0) >= degrees)


def draw(rng, A, candidates, N, snr_db=30.0):
    true = np.sort(rng.choice(candidates, 4, replace=False))
    X = np.zeros((A.shape[1], N))
    X[true] = rng.dirichlet(np.ones(4), N).T
    clean = A @ X
    sigma = np.sqrt(np.mean(clean ** 2) / 10 ** (snr_db / 10))
    return true, X, np.asfortranarray(clean + sigma * rng.standard_normal(clean.shape))


def sre(X, estimate):
    return 10 * np.log10(np.sum(X ** 2) / np.sum((X - estimate) ** 2))


def numpy_admm(A, Y, lam, tol=1e-4, max_iterations=1000):
    """sunsal_unmix's iteration and stopping rule on whole matrices."""
    m = A.shape[1]
    mu = 0.01 * np.sum(A ** 2) / m
    P = np.linalg.inv(A.T @ A + mu * np.eye(m))
    C = P @ (A.T @ Y)
    x = C
    z = np.maximum(x - lam / mu, 0)
    dual, d = np.linalg.norm(z - x, axis=0), np.zeros_like(x)
    Z, running = np.zeros_like(x), np.ones(Y.shape[1], bool)
    for k in range(1, max_iterations + 1):
        x = C + mu * (P @ (z + d))
        primal = np.linalg.norm(x - z, axis=0)
        d = d - (x - z)
        done = running & (((primal <= tol) & (dual <= tol)) | (k == max_iterations))
        Z[:, done] = z[:, done]
        running &= ~done
        if not running.any():
            break
        following = np.maximum(x - d - lam / mu, 0)
        dual, z = np.linalg.norm(following - z, axis=0), following
    return Z


def timed(run):
    start = time.perf_counter()
    result = run()
    return result, time.perf_counter() - start


def top4(X):
    return set(np.argsort(-X.mean(axis=1), kind="stable")[:4])


def synthetic(args, A):
    candidates = separated(A)
    print(f"{len(candidates)} of {A.shape[1]} library spectra are at least 3 degrees from every other")
    print(f"{'draw':>4} {'default: top4':>13} {'SRE':>6} {'time s':>7} {'sum to one: top4':>16} {'SRE':>6} "
          f"{'raw whole: top4':>15} {'SRE':>6}")
    rng = np.random.default_rng(args.seed)
    hits = raw_hits = summed_hits = 0
    times, sres, summed_sres = [], [], []
    first = None
    for k in range(args.draws):
        true, X, Y = draw(rng, A, candidates, args.pixels)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", KapyNote)  # the subspace chosen, every draw
            found, found_time = timed(lambda: kapy.sparse_unmix(A, Y))
            summed = kapy.sparse_unmix(A, Y, sum_to_one=True)
        raw = kapy.sparse_unmix(A, Y, subspace=None, refit=False)
        hits += top4(found) == set(true)
        raw_hits += top4(raw) == set(true)
        summed_hits += top4(summed) == set(true)
        summed_sres.append(sre(X, summed))
        times.append(found_time)
        sres.append(sre(X, found))
        print(f"{k:>4} {str(top4(found) == set(true)):>13} {sres[-1]:>6.1f} {found_time:>7.2f} "
              f"{str(top4(summed) == set(true)):>16} {summed_sres[-1]:>6.1f} {str(top4(raw) == set(true)):>15} {sre(X, raw):>6.1f}")
        if first is None:
            first = Y
    print(f"true 4 on top: default {hits}/{args.draws}, sum to one {summed_hits}/{args.draws}, raw whole library "
          f"{raw_hits}/{args.draws}; SRE default min {min(sres):.1f} median {np.median(sres):.1f} dB, sum to one min "
          f"{min(summed_sres):.1f} median {np.median(summed_sres):.1f} dB; default time median {np.median(times):.2f} s")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KapyNote)
        one = kapy.sparse_unmix(A, first, threads=1)
        every = kapy.sparse_unmix(A, first)
    print(f"default path, 1 thread against all, {first.shape[1]} pixels: same bits {one.tobytes() == every.tobytes()}")

    lam = kapy.sparse.default_lambda(kapy.estimate_noise(first.T.reshape(-1, 1, A.shape[0])))
    plugin = kaphost.load("sunsal_unmix")
    sub = np.asfortranarray(first[:, :args.baseline_pixels])
    ours, ours_time = timed(lambda: plugin(A, first, lam, nout=1)[0])
    theirs, theirs_time = timed(lambda: numpy_admm(A, sub, lam))
    ours_rate, theirs_rate = args.pixels / ours_time, sub.shape[1] / theirs_time
    print(f"sunsal_unmix {ours_rate:,.0f} px/s on {os.cpu_count()} cores, NumPy ADMM {theirs_rate:,.0f} px/s "
          f"({ours_rate / theirs_rate:.0f}x); largest difference on the NumPy pixels "
          f"{np.abs(ours[:, :sub.shape[1]] - theirs).max():.1e}")
    with kaphost.threads(1):
        one = plugin(A, first[:, :1280], lam, nout=2)
    every = plugin(A, first[:, :1280], lam, nout=2)
    print(f"plug-in, 1 thread against all, 1280 pixels: same bits "
          f"{all(a.tobytes() == b.tobytes() for a, b in zip(one, every))}")


def salinas(args, A, names):
    cube = np.load(Path(args.data) / "salinas_a" / "salinas_a_cube.npy")[:, :, :180].astype(np.float64) / 1e4
    channels = [c for c in range(224) if c + 1 not in SALINAS_DROPPED][:180]
    library = np.asfortranarray(A[channels])
    abundances, unmix_time = timed(lambda: kapy.sparse_unmix(library, cube))
    (index, angle, margin), match_time = timed(lambda: kapy.match(library, cube))
    pixels = cube.shape[0] * cube.shape[1]
    counts = (abundances.reshape(pixels, -1) >= OCCURS_ABUNDANCE).sum(axis=0)
    occur = occurring(abundances.reshape(pixels, -1))
    means = abundances.reshape(pixels, -1).mean(axis=0)
    order = occur[np.argsort(-means[occur])]
    print(f"Salinas-A {cube.shape[0]} x {cube.shape[1]} x 180: sparse_unmix {unmix_time:.2f} s, match {match_time:.2f} s;"
          f" {len(occur)} library spectra occur, the most abundant:")
    for k in order[:8]:
        print(f"  {names[k]:<40} mean {means[k]:.3f}, >= {OCCURS_ABUNDANCE:g} in {counts[k]} pixels")
    values, hits = np.unique(index, return_counts=True)
    top = np.argsort(-hits)[:3]
    print("  nearest by angle, most pixels: " + ", ".join(f"{names[values[t]]} ({hits[t]})" for t in top) +
          f"; median angle {np.degrees(np.median(angle)):.1f} deg")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="../shared/data")
    parser.add_argument("--pixels", type=int, default=10_000)
    parser.add_argument("--draws", type=int, default=10)
    parser.add_argument("--baseline-pixels", type=int, default=512)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--skip-synthetic", action="store_true")
    args = parser.parse_args()
    folder = Path(args.data) / "usgs_library"
    A = np.asfortranarray(np.load(folder / "usgs_1995_spectra.npy"))
    names = (folder / "usgs_1995_names.txt").read_text().splitlines()
    print(f"{os.cpu_count()} cores; load average {os.getloadavg()[0]:.1f}")
    if not args.skip_synthetic:
        synthetic(args, A)
    salinas(args, A, names)


if __name__ == "__main__":
    main()
