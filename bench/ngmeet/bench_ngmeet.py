"""Benchmark of ngmeet_denoise (run by hand; not a test).

    PYTHONPATH=build/python /usr/bin/python3 bench/ngmeet/bench_ngmeet.py \
        --build build [--scenes synthetic cave_chart_toy salinas_a] [--iterations 5] [--skip-serial]

For each scene, scaled to [0, 1] with Gaussian noise of sigma 0.1 added
(seeded), it reports for single and double precision: the wall time on all
cores and on one thread with the time of every phase (from
ngmeet_phase_bench, same kernels), the plug-in's own wall time through the
host on all cores (checked to give the same bits), and the PSNR (mean over
bands, peak 1) of the noisy and of the denoised cube against the clean one.

The groups are shrunk concurrently only when the loaded LAPACK takes
concurrent calls (the OpenMP or POSIX-threads OpenBLAS, each call kept on its
calling thread); with a sequential OpenBLAS, whose buffer pool has no locks,
they are shrunk on one thread. Each run says which ("LAPACK concurrent").
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "data"))
PHASES = ["spectral", "extraction", "matching", "estimation", "aggregation"]


def synthetic_scene(rows=200, cols=200, bands=100, seed=0):
    """Eight smooth spectra mixed by piecewise-smooth abundance maps."""
    rng = np.random.default_rng(seed)
    wl = np.linspace(0, 1, bands)
    spectra = np.stack([
        0.2 + 0.6 * sum(rng.random() * np.exp(-((wl - rng.random()) / (0.05 + 0.2 * rng.random())) ** 2)
                        for _ in range(3))
        for _ in range(8)])
    y, x = np.mgrid[0:rows, 0:cols]
    centres = rng.random((8, 2)) * [rows, cols]
    dist = np.stack([np.hypot(y - cy, x - cx) for cy, cx in centres])
    regions = np.argmin(dist, axis=0)
    abundances = np.zeros((rows, cols, 8))
    for e in range(8):
        abundances[:, :, e] = (regions == e) * (0.6 + 0.4 * np.cos(x / (9 + e) + y / (13 + 2 * e)) ** 2)
    abundances += 0.15 * np.exp(-dist.transpose(1, 2, 0) / 40.0)
    abundances /= abundances.sum(axis=2, keepdims=True)
    cube = abundances.reshape(-1, 8) @ spectra
    return np.asfortranarray(cube.reshape(rows, cols, bands))


def real_scene(name):
    cube = np.load(os.path.join(DATA, name, name + "_cube.npy")).astype(np.float64)
    cube = np.clip(cube, 0, None)
    return np.asfortranarray(cube / cube.max())


def psnr(estimate, clean):
    mse = ((np.asarray(estimate, np.float64) - clean) ** 2).mean(axis=(0, 1))
    return float(np.mean(10 * np.log10(1.0 / mse)))


def params(bands, iterations):
    c = (5.0 if bands <= 100 else 8.0) * math.sqrt(2.0)
    return (5, 30, 4, iterations, 6, 150, 0.1, c, 0.56)


def phase_run(program, cube_file, shape, precision, threads, iterations, out_file=None):
    cmd = [program, "--cube", cube_file, "--shape", *map(str, shape), "--precision", precision,
           "--threads", str(threads), "--iterations", str(iterations)]
    if out_file:
        cmd += ["--out", out_file]
    result = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(result.stdout)


def describe(run):
    parts = ", ".join(f"{p} {run[p]:.2f}" for p in PHASES)
    concurrent = "yes" if run.get("concurrent_lapack") else "no"
    return f"wall {run['wall']:.2f} s ({parts}; LAPACK concurrent: {concurrent})"


def bench_scene(name, clean, args, plugin, program):
    rng = np.random.default_rng(1)
    noisy = np.asfortranarray(clean + 0.1 * rng.standard_normal(clean.shape))
    shape = clean.shape
    print(f"\n== {name}: {shape[0]} x {shape[1]} x {shape[2]}, sigma 0.1, {args.iterations} iterations, "
          f"PSNR noisy {psnr(noisy, clean):.2f} dB")
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        cube_file = os.path.join(tmp, "noisy.raw")
        noisy.ravel(order="F").astype(np.float64).tofile(cube_file)
        for precision, dtype in (("single", np.float32), ("double", np.float64)):
            out_file = os.path.join(tmp, "denoised.raw")
            many = phase_run(program, cube_file, shape, precision, cores, args.iterations, out_file)
            denoised = np.fromfile(out_file).reshape(shape, order="F")
            print(f"{precision}: {cores} threads: {describe(many)}")
            if not args.skip_serial:
                one = phase_run(program, cube_file, shape, precision, 1, args.iterations)
                print(f"{precision}: 1 thread:   {describe(one)}")
                print(f"{precision}: speed-up: wall {one['wall'] / many['wall']:.1f}x, group estimation "
                      f"{one['estimation'] / many['estimation']:.1f}x, block matching "
                      f"{one['matching'] / max(many['matching'], 1e-9):.1f}x")
            if plugin is not None:
                start = time.perf_counter()
                out = plugin(noisy.astype(dtype, order="F"), *params(shape[2], args.iterations))[0]
                took = time.perf_counter() - start
                same = np.array_equal(np.asarray(out, np.float64), denoised)
                print(f"{precision}: plug-in through the host, {cores} threads: {took:.2f} s, "
                      f"same bits as the phase run: {same}")
            print(f"{precision}: PSNR noisy {psnr(noisy.astype(dtype), clean):.2f} dB -> denoised "
                  f"{psnr(denoised, clean):.2f} dB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--scenes", nargs="+", default=["synthetic", "cave_chart_toy"])
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--skip-serial", action="store_true", help="no one-thread runs")
    parser.add_argument("--no-plugin", action="store_true", help="skip the runs through the host")
    args = parser.parse_args()
    program = os.path.join(args.build, "bin", "ngmeet_phase_bench")
    if not os.path.exists(program):
        sys.exit(f"bench_ngmeet: {program} not found; build the target ngmeet_phase_bench first")
    plugin = None
    if not args.no_plugin:
        import kaphost
        plugin = kaphost.load(os.path.join(args.build, "plugins", "ngmeet_denoise.so"))
    for name in args.scenes:
        clean = synthetic_scene() if name == "synthetic" else real_scene(name)
        bench_scene(name, clean, args, plugin, program)


if __name__ == "__main__":
    main()
