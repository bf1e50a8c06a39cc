"""The cost of progress reports (run by hand; not a test).

    PYTHONPATH=build/python:python KAPHOST_PLUGIN_PATH=build/plugins \
        /usr/bin/python3 bench/progress/bench_progress.py [--rounds 5] [--only fcls_unmix ...]

Every plug-in on the inputs of its own benchmark, timed through the host
with and without a progress callback (which the host calls a few times a
second): each round times one call of each, in alternating order, and the
best of each is kept. Prints both times and their ratio, from one run. A
call without a callback still runs with the channel, so the ratio is the
cost of the callback and of the reports that reach it.

Inputs: ngmeet_denoise on the 200 x 200 x 100 synthetic scene with noise
0.1 and kapy's parameters (5 iterations); slic_segment on the
256 x 256 x 100 synthetic cube, K = 400, 10 iterations; fcls_unmix and
fcls_exact on 100 000 pixels of 200 bands and 8 endmembers; ncls_unmix on
one pixel of 200 bands and 20 endmembers, repeated 2000 times per timing.
"""
import argparse
import os
import sys
import time

import numpy as np

import kaphost

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for folder in ("ngmeet", "superpixels", "unmixing"):
    sys.path.insert(0, os.path.join(BENCH, folder))

import bench_fcls  # noqa: E402
import bench_ngmeet  # noqa: E402
import bench_slic  # noqa: E402


def ngmeet_call(rng):
    clean = bench_ngmeet.synthetic_scene()
    noisy = np.asfortranarray(clean + 0.1 * rng.standard_normal(clean.shape))
    return "ngmeet_denoise", (noisy, *bench_ngmeet.parameter_set("kapy", noisy.shape[2], 5, 0.1)), {}, 1


def slic_call(rng):
    cube = bench_slic.synthetic_cube()
    return "slic_segment", (bench_slic.guide_of(cube), 400.0, 10.0, cube), {"nout": 2}, 1


def fcls_call(rng, name):
    E, Y = bench_fcls.scene(rng, 8, 100_000)
    return name, (E, Y), {"nout": 2 if name == "fcls_exact" else 1}, 1


def ncls_call(rng):
    M = rng.uniform(0.0, 1.0, (200, 20))
    r = M @ rng.uniform(0.0, 1.0, 20)
    return "ncls_unmix", (M.T @ M, M.T @ r, 1e-10), {}, 2000


CALLS = {
    "ngmeet_denoise": ngmeet_call,
    "slic_segment": slic_call,
    "fcls_unmix": lambda rng: fcls_call(rng, "fcls_unmix"),
    "fcls_exact": lambda rng: fcls_call(rng, "fcls_exact"),
    "ncls_unmix": ncls_call,
}


def timed(plugin, inputs, options, repeats, progress):
    start = time.perf_counter()
    for _ in range(repeats):
        plugin(*inputs, **options, progress=progress)
    return (time.perf_counter() - start) / repeats


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", nargs="+", choices=sorted(CALLS), default=list(CALLS))
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    seen = [0]

    def progress(done, total):
        seen[0] += 1

    print(f"{'plug-in':<16} {'without s':>10} {'with s':>10} {'ratio':>7} {'callbacks/call':>15}")
    for name in args.only:
        plugin_name, inputs, options, repeats = CALLS[name](rng)
        plugin = kaphost.load(plugin_name)
        timed(plugin, inputs, options, repeats, None)  # warm-up: pages, caches, worker threads
        plain, reported = [], []
        seen[0] = 0
        for turn in range(args.rounds):
            order = (None, progress) if turn % 2 == 0 else (progress, None)
            for callback in order:
                (reported if callback else plain).append(timed(plugin, inputs, options, repeats, callback))
        best_plain, best_reported = min(plain), min(reported)
        print(f"{name:<16} {best_plain:>10.4f} {best_reported:>10.4f} {best_reported / best_plain:>7.3f} "
              f"{seen[0] / (args.rounds * repeats):>15.1f}", flush=True)


if __name__ == "__main__":
    main()
