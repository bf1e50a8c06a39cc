"""Benchmark of ngmeet_denoise (run by hand; not a test).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/ngmeet/bench_ngmeet.py \
        --build build [--scenes kapy synthetic cave_chart_toy salinas_a] [--params kapy original]
        [--iterations 5] [--sigma 0.1] [--skip-serial] [--no-plugin] [--reference] [--data DIR]
        [--ceiling] [--throughput X]

Scenes: "kapy" is kapy.make_scene(rows=256, cols=256, n_bands=191, sigma=30/255)
with its own noise; the others ("synthetic", or a scene of the shared data
folder) are scaled to [0, 1] and get Gaussian noise of --sigma (seeded).

Parameter sets, both with the scene's noise level as sigma:
  kapy      kapy.denoise_ngmeet's defaults, read from its signature (patch 5,
            radius 20, step 4, subspace 4, groups of 60, noiseScale 0.56 when
            this was written), wnnmConstant kapy.default_wnnm_constant(bands);
  original  the set the method was published with for sigma = 0.1: patch 5,
            radius 30, step 4, subspace 6, groups of 150, noiseScale 0.56,
            wnnmConstant the same.

For each scene, set and precision it reports the wall time on all cores and
on one thread with the time of every phase and the rest ("other": setup and
what lies between the phases), the speed-ups, the peak resident memory of
the phase run, the plug-in's own wall time through the host on all cores
(checked to give the same bits), and the PSNR (mean over bands, peak 1) of
the noisy and the denoised cube against the clean one. --reference also runs
the one-call spectral route on all cores and reports how far its result
lies from the blocked one.

With the one-thread run it also reports the limit, (estimation + spectral
time of the one-thread run) / cores: the time if both scaled perfectly (the
spectral steps' serial part, the small decomposition of every iteration,
is a few milliseconds per iteration and left out), and wall / limit, for
cores = the CPU count and, with --throughput X, for X cores' worth. A
machine may deliver less than one core's throughput per CPU (shared cores,
a busy host): --ceiling measures it by running CPU-count one-thread runs at
once against one alone, and reports the throughput as the ratio of their
estimation times times the number of runs.

The groups are shrunk concurrently only when the loaded LAPACK takes
concurrent calls (the OpenMP or POSIX-threads OpenBLAS, each call kept on its
calling thread); with a sequential OpenBLAS, whose buffer pool has no locks,
they are shrunk on one thread. Each run says which ("LAPACK concurrent").
"""
import argparse
import inspect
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
KAPY_SCENE = dict(seed=0, rows=256, cols=256, n_bands=191, sigma=30 / 255)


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


def real_scene(data, name):
    cube = np.load(os.path.join(data, name, name + "_cube.npy")).astype(np.float64)
    cube = np.clip(cube, 0, None)
    return np.asfortranarray(cube / cube.max())


def scene(name, args):
    """(clean, noisy, sigma) of a scene."""
    if name == "kapy":
        import kapy
        drawn = kapy.make_scene(**KAPY_SCENE)
        return np.asfortranarray(drawn.clean), np.asfortranarray(drawn.noisy), drawn.sigma
    clean = synthetic_scene() if name == "synthetic" else real_scene(args.data, name)
    rng = np.random.default_rng(1)
    return clean, np.asfortranarray(clean + args.sigma * rng.standard_normal(clean.shape)), args.sigma


def psnr(estimate, clean):
    mse = ((np.asarray(estimate, np.float64) - clean) ** 2).mean(axis=(0, 1))
    return float(np.mean(10 * np.log10(1.0 / mse)))


def parameter_set(name, bands, iterations, sigma):
    """The plug-in's inputs 2 to 10 for a parameter set."""
    import kapy
    c = kapy.default_wnnm_constant(bands)
    if name == "original":
        return (5, 30, 4, iterations, 6, 150, sigma, c, 0.56)
    defaults = {k: v.default for k, v in inspect.signature(kapy.denoise_ngmeet).parameters.items()}
    return (defaults["patch_size"], defaults["search_radius"], defaults["grid_step"], iterations,
            defaults["subspace_dim"], defaults["group_size"], sigma, c, defaults["noise_scale"])


OPTIONS = ["--patch", "--radius", "--step", "--iterations", "--subspace", "--group", "--sigma", "--wnnm",
           "--noise-scale"]


def phase_run(program, cube_file, shape, precision, threads, params, out_file=None, spectral="blocks"):
    cmd = [program, "--cube", cube_file, "--shape", *map(str, shape), "--precision", precision,
           "--threads", str(threads), "--spectral", spectral]
    for option, value in zip(OPTIONS, params):
        cmd += [option, repr(value)]
    if out_file:
        cmd += ["--out", out_file]
    result = subprocess.run(cmd, check=True, capture_output=True, text=True)
    run = json.loads(result.stdout)
    run["other"] = run["wall"] - sum(run[p] for p in PHASES)
    return run


def describe(run):
    parts = ", ".join(f"{p} {run[p]:.2f}" for p in PHASES + ["other"])
    concurrent = "yes" if run.get("concurrent_lapack") else "no"
    blocks = "blocks" if run.get("spectral_blocks") else "one call"
    return (f"wall {run['wall']:.2f} s ({parts}); peak RSS {run['peak_rss_mib']:.0f} MiB; "
            f"spectral steps: {blocks}; LAPACK concurrent: {concurrent}")


def bench_scene(name, args, plugin, program):
    clean, noisy, sigma = scene(name, args)
    shape = clean.shape
    print(f"\n== {name}: {shape[0]} x {shape[1]} x {shape[2]}, sigma {sigma:.4g}, {args.iterations} iterations, "
          f"PSNR noisy {psnr(noisy, clean):.2f} dB")
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        cube_file = os.path.join(tmp, "noisy.raw")
        noisy.ravel(order="F").astype(np.float64).tofile(cube_file)
        for set_name in args.params:
            params = parameter_set(set_name, shape[2], args.iterations, sigma)
            print(f"-- parameters {set_name}: {params}")
            for precision, dtype in (("single", np.float32), ("double", np.float64)):
                bench_precision(precision, dtype, params, clean, noisy, cube_file, tmp, args, plugin, program, cores)


def bench_precision(precision, dtype, params, clean, noisy, cube_file, tmp, args, plugin, program, cores):
    shape = clean.shape
    out_file = os.path.join(tmp, "denoised.raw")
    many = phase_run(program, cube_file, shape, precision, cores, params, out_file)
    denoised = np.fromfile(out_file).reshape(shape, order="F")
    print(f"{precision}: {cores} threads: {describe(many)}")
    if not args.skip_serial:
        one = phase_run(program, cube_file, shape, precision, 1, params)
        print(f"{precision}: 1 thread:   {describe(one)}")
        ratios = ", ".join(f"{p} {one[p] / max(many[p], 1e-9):.1f}x" for p in PHASES)
        print(f"{precision}: speed-up: wall {one['wall'] / many['wall']:.1f}x, {ratios}")
        for label, count in [("cores", cores)] + ([("throughput", args.throughput)] if args.throughput else []):
            limit = (one["estimation"] + one["spectral"]) / count
            print(f"{precision}: limit with {label} = {count:g}: {limit:.2f} s, wall / limit {many['wall'] / limit:.2f}")
    if args.reference:
        reference_file = os.path.join(tmp, "reference.raw")
        ref = phase_run(program, cube_file, shape, precision, cores, params, reference_file, "one-call")
        reference = np.fromfile(reference_file).reshape(shape, order="F")
        gap = np.linalg.norm(denoised - reference) / np.linalg.norm(reference)
        print(f"{precision}: one-call spectral route, {cores} threads: {describe(ref)}")
        print(f"{precision}: blocked against one-call: relative difference {gap:.2e}, PSNR "
              f"{psnr(denoised, clean):.4f} against {psnr(reference, clean):.4f} dB")
    if plugin is not None:
        start = time.perf_counter()
        out = plugin(noisy.astype(dtype, order="F"), *params)[0]
        took = time.perf_counter() - start
        same = np.array_equal(np.asarray(out, np.float64), denoised)
        print(f"{precision}: plug-in through the host, {cores} threads: {took:.2f} s, "
              f"same bits as the phase run: {same}")
    print(f"{precision}: PSNR noisy {psnr(noisy.astype(dtype), clean):.2f} dB -> denoised "
          f"{psnr(denoised, clean):.2f} dB")


def ceiling(program, cube_file, shape, params, cores):
    """Throughput of the machine in one-thread runs: cores runs at once against one alone."""
    cmd = [program, "--cube", cube_file, "--shape", *map(str, shape), "--precision", "single", "--threads", "1"]
    cmd += [a for option, value in zip(OPTIONS, params) for a in (option, repr(value))]

    def runs(count):
        procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) for _ in range(count)]
        return [json.loads(p.communicate()[0])["estimation"] for p in procs]
    alone = runs(1)[0]
    together = runs(cores)
    throughput = cores * alone / (sum(together) / len(together))
    print(f"ceiling: one-thread estimation alone {alone:.2f} s, {cores} at once {sum(together) / len(together):.2f} s "
          f"each: throughput {throughput:.1f} cores' worth")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--scenes", nargs="+", default=["kapy"])
    parser.add_argument("--params", nargs="+", choices=["kapy", "original"], default=["kapy", "original"])
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--sigma", type=float, default=0.1, help="noise added to scenes other than kapy's")
    parser.add_argument("--data", default=DATA, help="the shared data folder")
    parser.add_argument("--reference", action="store_true", help="also run the one-call spectral route")
    parser.add_argument("--skip-serial", action="store_true", help="no one-thread runs")
    parser.add_argument("--no-plugin", action="store_true", help="skip the runs through the host")
    parser.add_argument("--ceiling", action="store_true", help="measure the machine's throughput first")
    parser.add_argument("--throughput", type=float, help="cores' worth of throughput for a second wall / limit")
    args = parser.parse_args()
    program = os.path.join(args.build, "bin", "ngmeet_phase_bench")
    if not os.path.exists(program):
        sys.exit(f"bench_ngmeet: {program} not found; build the target ngmeet_phase_bench first")
    plugin = None
    if not args.no_plugin:
        import kaphost
        plugin = kaphost.load(os.path.join(args.build, "plugins", "ngmeet_denoise.so"))
    if args.ceiling:
        clean, noisy, sigma = scene(args.scenes[0], args)
        with tempfile.TemporaryDirectory() as tmp:
            cube_file = os.path.join(tmp, "noisy.raw")
            noisy.ravel(order="F").astype(np.float64).tofile(cube_file)
            ceiling(program, cube_file, clean.shape, parameter_set(args.params[0], clean.shape[2], args.iterations,
                                                                   sigma), os.cpu_count())
    for name in args.scenes:
        bench_scene(name, args, plugin, program)


if __name__ == "__main__":
    main()
