"""kapy.fcls against its plug-in called directly (run by hand; not a test).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/unmixing/bench_kapy_fcls.py \
        [--shape 768 512 200] [--endmembers 8] [--repeats 3]

On a C-ordered float64 cube (numpy's default), clean and with 0.1 % of its
pixels NaN (no data), it times kapy.fcls with each method against the
plug-in called directly on the same pixels as a bands x N matrix (the
transpose of the cube's memory, no copy): fcls_exact (with its no-data flag
on the scene with holes) for "exact", fcls_unmix (fcls_elimination on the
scene with holes) for "elimination". Best of ``--repeats`` each, and the
ratio kapy / direct, all from one run.
"""
import argparse
import os
import time

import numpy as np

import kaphost
import kapy


def best_of(run, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shape", type=int, nargs=3, default=[768, 512, 200], metavar=("ROWS", "COLS", "BANDS"))
    parser.add_argument("--endmembers", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rows, cols, bands = args.shape
    rng = np.random.default_rng(0)
    E = rng.uniform(0.05, 1.0, (bands, args.endmembers))
    cube = (rng.dirichlet(np.ones(args.endmembers), rows * cols) @ E.T).reshape(rows, cols, bands)
    cube += 0.01 * rng.standard_normal(cube.shape)
    holes = cube.copy()
    holes.reshape(-1, bands)[rng.choice(rows * cols, rows * cols // 1000, replace=False)] = np.nan
    print(f"{rows} x {cols} x {bands} float64 C-ordered, p = {args.endmembers}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}, best of {args.repeats}")
    plugins = {name: kaphost.load(name) for name in ("fcls_exact", "fcls_unmix", "fcls_elimination")}
    calls = {
        ("clean", "exact"): lambda m: plugins["fcls_exact"](E, m, nout=2),
        ("clean", "elimination"): lambda m: plugins["fcls_unmix"](E, m),
        ("holes", "exact"): lambda m: plugins["fcls_exact"](E, m, True, nout=2),
        ("holes", "elimination"): lambda m: plugins["fcls_elimination"](E, m),
    }
    for (scene, method), direct_call in calls.items():
        pixels = cube if scene == "clean" else holes
        matrix = pixels.reshape(-1, bands).T  # bands x N in Fortran order: read in place
        direct = best_of(lambda: direct_call(matrix), args.repeats)
        through_kapy = best_of(lambda: kapy.fcls(E, pixels, method=method), args.repeats)
        print(f"{scene:>6} {method:>12}: kapy {through_kapy:.3f} s, direct {direct:.3f} s, "
              f"ratio {through_kapy / direct:.2f}")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")

if __name__ == "__main__":
    main()
