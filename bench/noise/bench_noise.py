"""Benchmark of noise estimation and of denoising without a given sigma (run
by hand; not a test).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/noise/bench_noise.py \
        [--scenes builtin salinas_a samson cave_chart_toy] [--sigma 0.03] [--data ../shared/data] \
        [--spreads 1.1 1.25 1.5 2 3 5]

Every scene is scaled to [0, 1] by its maximum (negative values clipped) and
seeded Gaussian noise of known level is added. For each scene it prints:

(a) the levels ``estimate_noise`` finds against the added ones, per band:
    worst and mean relative error, for uniform noise and for band-dependent
    noise (levels spread 5x across the bands, lowest in the middle of the
    range), by regression and by the wavelet cross-check. A real scene
    carries noise of its own, so its "truth" is only the added part; the
    level the estimator finds in the scene before any noise is added is
    printed beside it.
(b) PSNR of ``denoise_ngmeet(sigma=None)`` against the call with the true
    sigma, uniform noise.
(c) with the 5x band-dependent noise, PSNR with whitening against without it
    (levels estimated in both), and the same with the true levels.
(d) PSNR gained by whitening (true levels) as the spread of the levels grows,
    the figure behind the whitening threshold.

PSNR is over the whole cube, peak 1. Default denoiser parameters.
"""
import argparse
import os
import sys
import time

import numpy as np

import kapy

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "data"))


def load(name, data):
    if name == "builtin":
        return kapy.make_scene(seed=1, sigma=0.0).clean
    cube = np.load(os.path.join(data, name, name + "_cube.npy")).astype(np.float64)
    cube = np.clip(cube, 0, None)
    return cube / cube.max()


def spread_levels(bands, low, spread):
    """Levels from ``low`` in the middle of the band range to ``spread`` x low at both ends."""
    t = np.abs(np.linspace(-1.0, 1.0, bands))
    return low * spread ** t


def errors(estimate, truth):
    rel = np.abs(estimate / truth - 1.0)
    return f"worst {100 * rel.max():5.1f} %  mean {100 * rel.mean():5.1f} %"


def psnr(clean, estimate):
    return kapy.psnr(clean, estimate, peak=1.0)


def bench_scene(name, data, sigma, rng_seed, spreads):
    clean = load(name, data)
    rows, cols, bands = clean.shape
    print(f"\n== {name}: {rows} x {cols} x {bands}")
    own = kapy.estimate_noise(clean)
    print(f"   noise the scene holds itself (regression): median {np.median(own):.4f}, max {own.max():.4f}")
    rng = np.random.default_rng(rng_seed)
    uniform = np.full(bands, sigma)
    spread = spread_levels(bands, sigma / np.sqrt(5.0), 5.0)
    noisy = {"uniform": clean + uniform * rng.standard_normal(clean.shape),
             "5x spread": clean + spread * rng.standard_normal(clean.shape)}
    truth = {"uniform": uniform, "5x spread": spread}

    print("(a) estimated level against the added one")
    for case, cube in noisy.items():
        for method in ("regression", "wavelet"):
            start = time.perf_counter()
            estimate = kapy.estimate_noise(cube, method=method)
            took = time.perf_counter() - start
            print(f"    {case:10s} {method:10s} {errors(estimate, truth[case])}; against added and own noise "
                  f"{errors(estimate, np.hypot(truth[case], own))}   ({took:.2f} s)")

    cube = noisy["uniform"]
    start = time.perf_counter()
    known = kapy.denoise_ngmeet(cube, sigma)
    took = time.perf_counter() - start
    guessed, used = kapy.denoise_ngmeet(cube, return_sigma=True)
    gap = psnr(clean, guessed) - psnr(clean, known)
    print(f"(b) uniform sigma {sigma}: noisy {psnr(clean, cube):.2f} dB, true sigma {psnr(clean, known):.2f} dB, "
          f"sigma=None {psnr(clean, guessed):.2f} dB (level used {used[0]:.4f}, whitened "
          f"{bool(np.ptp(used) > 0)}): {gap:+.2f} dB   ({took:.1f} s a call)")

    cube = noisy["5x spread"]
    estimated = kapy.denoise_ngmeet(cube, return_sigma=True, whiten=True)
    flat = kapy.denoise_ngmeet(cube, whiten=False)
    true_white = kapy.denoise_ngmeet(cube, spread, whiten=True)
    true_flat = kapy.denoise_ngmeet(cube, spread, whiten=False)
    auto = kapy.denoise_ngmeet(cube, return_sigma=True)[1]
    print(f"(c) 5x spread ({spread.min():.4f} to {spread.max():.4f}): noisy {psnr(clean, cube):.2f} dB; "
          f"estimated levels: whitened {psnr(clean, estimated[0]):.2f} dB, one level {psnr(clean, flat):.2f} dB "
          f"({psnr(clean, estimated[0]) - psnr(clean, flat):+.2f} dB); true levels: whitened "
          f"{psnr(clean, true_white):.2f} dB, one level {psnr(clean, true_flat):.2f} dB "
          f"({psnr(clean, true_white) - psnr(clean, true_flat):+.2f} dB); sigma=None whitens: "
          f"{bool(np.ptp(auto) > 0)}")

    if spreads:
        print("(d) PSNR gained by whitening (true levels) against the spread of the levels")
        for factor in spreads:
            levels = spread_levels(bands, sigma / np.sqrt(factor), factor)
            cube = clean + levels * np.random.default_rng(rng_seed + 1).standard_normal(clean.shape)
            white = psnr(clean, kapy.denoise_ngmeet(cube, levels, whiten=True))
            one = psnr(clean, kapy.denoise_ngmeet(cube, levels, whiten=False))
            print(f"    spread {factor:4.2f}: whitened {white:.2f} dB, one level {one:.2f} dB ({white - one:+.2f} dB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenes", nargs="+", default=["builtin", "salinas_a", "samson", "cave_chart_toy"])
    parser.add_argument("--sigma", type=float, default=0.03, help="uniform level added (scenes scaled to [0, 1])")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--spreads", type=float, nargs="*", default=[1.1, 1.25, 1.5, 2.0, 3.0, 5.0],
                        help="spreads of the levels for (d); none to skip it")
    parser.add_argument("--data", default=DATA, help="folder of the real scenes (default: %(default)s)")
    args = parser.parse_args()
    for name in args.scenes:
        if name != "builtin" and not os.path.isdir(os.path.join(args.data, name)):
            print(f"\n== {name}: not found in {args.data}, skipped")
            continue
        bench_scene(name, args.data, args.sigma, args.seed, args.spreads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
