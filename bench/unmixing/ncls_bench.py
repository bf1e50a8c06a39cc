"""NCLS through the host against scipy.optimize.nnls on the same pixels.

Run from the repository root after a build:
    PYTHONPATH=build/python /usr/bin/python3 bench/unmixing/ncls_bench.py

For L = 200 bands and n = 5, 20, 50 endmembers: random non-negative
endmembers, sparse non-negative mixtures plus Gaussian noise. The plug-in
gets M^T M and M^T r (formed once, outside the timing), SciPy gets M and r.
Prints the time per pixel of each, their ratio from the same run, and the
largest difference between the two solutions; then the time per pixel of
the whole-scene path (one each_column call over --batch-pixels pixels, all
cores, best of three) and its ratio to SciPy. The machine may be shared:
the ratios come from one run, the figures drift with the load.
"""
import argparse
import time

import numpy as np
from scipy.optimize import nnls

import kaphost


def problems(rng, bands, n, pixels, noise):
    M = rng.uniform(0.0, 1.0, size=(bands, n))
    X = rng.uniform(0.0, 1.0, size=(n, pixels)) * (rng.uniform(size=(n, pixels)) < 0.5)
    R = M @ X + noise * rng.normal(size=(bands, pixels))
    return M, R


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pixels", type=int, default=2000)
    parser.add_argument("--bands", type=int, default=200)
    parser.add_argument("--batch-pixels", type=int, default=50000)
    parser.add_argument("--tol", type=float, default=1e-10)
    args = parser.parse_args()

    plug = kaphost.load("ncls_unmix")
    rng = np.random.default_rng(2026)
    print(f"{'n':>4} {'plug-in us/px':>14} {'scipy us/px':>12} {'speed-up':>9} {'max |x - x_scipy|':>18} "
          f"{'batch us/px':>12} {'batch speed-up':>15}")
    for n in (5, 20, 50):
        M, R = problems(rng, args.bands, n, args.pixels, noise=0.01)
        A = M.T @ M
        B = np.asfortranarray(M.T @ R)

        start = time.perf_counter()
        ours = np.empty((n, args.pixels))
        for j in range(args.pixels):
            ours[:, j] = plug(A, B[:, j], args.tol)[0][:, 0]
        t_plugin = (time.perf_counter() - start) / args.pixels

        start = time.perf_counter()
        theirs = np.empty((n, args.pixels))
        for j in range(args.pixels):
            theirs[:, j] = nnls(M, R[:, j])[0]
        t_scipy = (time.perf_counter() - start) / args.pixels

        diff = np.max(np.abs(ours - theirs))

        _, R_batch = problems(rng, args.bands, n, args.batch_pixels, noise=0.01)
        B_batch = np.asfortranarray(M.T @ R_batch)
        plug.each_column(A, B_batch[:, :100], args.tol, split=(1,))  # wake the worker threads
        t_batch = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            plug.each_column(A, B_batch, args.tol, split=(1,))
            t_batch = min(t_batch, (time.perf_counter() - start) / args.batch_pixels)
        print(f"{n:>4} {t_plugin * 1e6:>14.1f} {t_scipy * 1e6:>12.1f} {t_scipy / t_plugin:>8.2f}x {diff:>18.3g} "
              f"{t_batch * 1e6:>12.2f} {t_scipy / t_batch:>14.1f}x")


if __name__ == "__main__":
    main()
