"""Parallel efficiency of small whole-scene calls (run by hand; not a test).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/unmixing/bench_efficiency.py \
        [--plugin fcls_unmix] [--pixels 100000 10000] [--endmembers 4 16]

For every pixel count and endmember count (L = 200 bands) it reports, from
one run: the best wall time of a call on all cores and on one thread
(kaphost.threads(1)), the speed-up, the efficiency (speed-up / cores), the
CPU time a call on all cores spends against one on one thread, and the page
faults per call. Before the table come the fixed costs: a call of no pixels
and of one pixel, on all cores and in an arena of four threads (an arena is
made per call with a cap). The load average is printed first: other work on
the machine takes cores from the call, and efficiency is only meaningful on
a quiet machine.
"""
import argparse
import contextlib
import os
import resource
import time

import numpy as np

import kaphost

BANDS = 200


def scene(rng, p, pixels):
    E = np.asfortranarray(rng.uniform(0.05, 1.0, (BANDS, p)))
    Y = E @ rng.dirichlet(np.ones(p), pixels).T
    Y += 0.01 * Y.mean() * rng.standard_normal(Y.shape)
    return E, np.asfortranarray(Y)


def measure(run, threads=None, at_least=0.5, repeats=5):
    """Best wall time, CPU time and minor page faults per call, over at
    least `repeats` calls and `at_least` seconds."""
    cap = contextlib.nullcontext() if threads is None else kaphost.threads(threads)
    with cap:
        run()
        best, calls = float("inf"), 0
        start, before = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
        while calls < repeats or time.perf_counter() - start < at_least:
            t = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - t)
            calls += 1
        after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return best, cpu / calls, (after.ru_minflt - before.ru_minflt) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--plugin", default="fcls_unmix")
    parser.add_argument("--pixels", type=int, nargs="+", default=[100000, 10000])
    parser.add_argument("--endmembers", type=int, nargs="+", default=[4, 16])
    args = parser.parse_args()
    plugin = kaphost.load(args.plugin)
    cores = os.cpu_count()
    rng = np.random.default_rng(0)
    print(f"{args.plugin}, {cores} cores, load average {os.getloadavg()[0]:.1f}")

    E, _ = scene(rng, 4, 1)
    for pixels in (0, 1):
        Y = scene(rng, 4, pixels)[1] if pixels else np.zeros((BANDS, 0), order="F")
        every, _, _ = measure(lambda: plugin(E, Y))
        arena, _, _ = measure(lambda: plugin(E, Y), threads=4)
        print(f"fixed cost, {pixels} pixel(s): {every * 1e6:.0f} us on all cores, {arena * 1e6:.0f} us in an arena of 4")

    print(f"{'pixels':>8} {'p':>3} {'all ms':>8} {'one ms':>8} {'speed-up':>9} {'efficiency':>10} "
          f"{'cpu all/one':>11} {'faults':>7}")
    for pixels in args.pixels:
        for p in args.endmembers:
            E, Y = scene(rng, p, pixels)
            every, cpu_every, faults = measure(lambda: plugin(E, Y))
            one, cpu_one, _ = measure(lambda: plugin(E, Y), threads=1, repeats=3)
            speedup = one / every
            print(f"{pixels:>8} {p:>3} {every * 1e3:>8.2f} {one * 1e3:>8.2f} {speedup:>9.2f} {speedup / cores:>10.2f} "
                  f"{cpu_every / cpu_one:>11.2f} {faults:>7.0f}")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
