"""Time per pixel of minvol_endmembers against kapy's VCA on a 512 x 512 x
200 scene (run by hand; not a test).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/count/bench_minvol_speed.py \
        [--size 512] [--bands 200] [--p 5 10]

The scene mixes p library-like spectra (smooth random curves) with Dirichlet
abundances and 1 % noise. Both run on all cores, in turn, best of three; the
machine is shared, so compare the ratio, not the figures. The same call under
one thread must give the same bits (checked once).
"""
import argparse
import importlib
import time

import numpy as np

import kaphost

# kapy exports the function endmembers under the module's own name.
endmembers_module = importlib.import_module("kapy.endmembers")


def scene(rng, size, bands, p):
    grid = np.linspace(0.0, 1.0, bands)
    spectra = 0.2 + 0.6 * np.abs(sum(rng.normal(0, 1.0 / (k + 1), p)[:, None] * np.cos(np.pi * k * grid)
                                     for k in range(8))).T / 3
    abundances = rng.dirichlet(np.full(p, 0.7), size * size).T
    Y = spectra @ abundances + 0.01 * rng.standard_normal((bands, size * size))
    return np.asfortranarray(Y)


def best_of(run, times=3):
    best = float("inf")
    for _ in range(times):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return result, best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--bands", type=int, default=200)
    parser.add_argument("--p", type=int, nargs="+", default=[5, 10])
    args = parser.parse_args()
    plugin = kaphost.load("minvol_endmembers")
    for p in args.p:
        Y = scene(np.random.default_rng(p), args.size, args.bands, p)
        pixels = Y.shape[1]
        _, vca = best_of(lambda: endmembers_module.endmembers(Y, p, method="vca"))
        (found,), minvol = best_of(lambda: plugin(Y, p))
        with kaphost.threads(1):
            (single,) = plugin(Y, p)
        print(f"{args.size} x {args.size} x {args.bands}, p = {p}: vca {vca:.2f} s ({1e9 * vca / pixels:.0f} ns/pixel), "
              f"minvol_endmembers {minvol:.2f} s ({1e9 * minvol / pixels:.0f} ns/pixel), "
              f"ratio {minvol / vca:.2f}; one thread same bits: {single.tobytes() == found.tobytes()}")


if __name__ == "__main__":
    main()
