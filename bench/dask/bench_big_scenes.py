"""Native speed through kapy, and scenes larger than memory through Dask
(run by hand; not a test).

    PYTHONPATH=<build>/python:python KAPHOST_PLUGIN_PATH=<build>/plugins \\
        /usr/bin/python3 bench/dask/bench_big_scenes.py [--folder DIR] [--parts zero-copy,unmix,denoise]
        [--rows 20000 --cols 1000 --bands 200] [--crop-rows 4096] [--workers 4]

zero-copy: kapy.fcls against its plug-in called directly on the same
    C-ordered 1,024 x 512 x 200 float64 cube, for each method (best of five,
    ratio).
unmix: writes a rows x cols x bands float32 scene to DIR (an .npy file,
    memory-mapped; removed afterwards), reads it with kapy.read_lazy in
    chunks of 250 rows, unmixes it with kapy.fcls through Dask's threaded
    scheduler and stores the abundances into an .npy file on disk; then the
    same on an in-memory part that fits (2,000 rows) in one kapy.fcls call.
denoise: a crop-rows x cols part of the same scene through Dask tiles of
    256 x 256, and one in-memory call on a 512 x 512 part.

Every measured step runs in a child process of its own under /usr/bin/time -v,
which reports the child's wall time and peak resident set (the step's whole
process tree: the threaded scheduler keeps it one process). The machine may
be shared, so compare the ratios of one run rather than absolute figures.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

ENDMEMBERS = 5
SIGMA = 0.01


def endmembers(bands):
    """Five smooth spectra of a few bumps each, bands x 5."""
    grid = np.linspace(0.0, 1.0, bands)[:, None]
    rng = np.random.default_rng(7)
    centres, widths = rng.uniform(0, 1, (3, ENDMEMBERS)), rng.uniform(0.05, 0.3, (3, ENDMEMBERS))
    bumps = np.exp(-((grid[:, :, None] - centres[None]) / widths[None]) ** 2).sum(axis=1)
    return 0.1 + 0.8 * bumps / bumps.max(axis=0)


def write_scene(path, rows, cols, bands):
    """A mixed scene with Gaussian noise, written a few hundred rows at a
    time by plain writes, so that the scene never sits in this process's
    memory or page cache as a whole mapping."""
    E = endmembers(bands).astype(np.float32)
    rng = np.random.default_rng(1)
    step = max(1, (64 << 20) // (cols * bands * 4))
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(
            f, {"descr": "<f4", "fortran_order": False, "shape": (rows, cols, bands)})
        for start in range(0, rows, step):
            stop = min(rows, start + step)
            a = rng.dirichlet(np.ones(ENDMEMBERS), (stop - start) * cols).astype(np.float32)
            block = (a @ E.T).reshape(stop - start, cols, bands)
            block += rng.standard_normal(block.shape, dtype=np.float32) * np.float32(SIGMA)
            f.write(block.astype("<f4").tobytes())


def child(step, args):
    """One measured step; prints a JSON line with its own timings."""
    import dask
    import dask.array as da

    import kapy

    E = endmembers(args.bands)
    scene = os.path.join(args.folder, "scene.npy")
    if step == "zero-copy":
        import kaphost

        rng = np.random.default_rng(0)
        cube = rng.dirichlet(np.ones(ENDMEMBERS), (1024, 512)) @ E.T + rng.normal(0, SIGMA, (1024, 512, args.bands))

        def best(run):
            times = []
            for _ in range(5):
                start = time.perf_counter()
                run()
                times.append(time.perf_counter() - start)
            return min(times)

        figures = {}
        for method, plugin_name in kapy.unmix.FCLS_METHODS.items():
            plugin = kaphost.load(plugin_name)
            outputs = 2 if method == "exact" else 1  # the exact solver returns its residuals too
            direct = best(lambda: plugin(E, cube.reshape(-1, args.bands).T, nout=outputs))
            through = best(lambda: kapy.fcls(E, cube, method=method))
            figures[method] = dict(direct_s=direct, kapy_s=through, ratio=through / direct)
        return figures
    if step == "write":
        start = time.perf_counter()
        write_scene(scene, args.rows, args.cols, args.bands)
        return dict(seconds=time.perf_counter() - start)
    if step == "unmix-dask":
        out_path = os.path.join(args.folder, "abundances.npy")
        lazy = kapy.fcls(E, kapy.read_lazy(scene, chunk_rows=250))
        out = np.lib.format.open_memmap(out_path, mode="w+", dtype=np.float64, shape=lazy.shape)
        start = time.perf_counter()
        with dask.config.set(scheduler="threads", num_workers=args.workers):
            da.store(lazy, out, lock=False)
        seconds = time.perf_counter() - start
        out.flush()
        del out
        os.remove(out_path)
        return dict(seconds=seconds, pixels_per_s=args.rows * args.cols / seconds)
    if step == "unmix-memory":
        rows = min(args.rows, 2000)
        cube = np.array(np.load(scene, mmap_mode="r")[:rows])
        start = time.perf_counter()
        kapy.fcls(E, cube)
        seconds = time.perf_counter() - start
        return dict(seconds=seconds, pixels_per_s=rows * args.cols / seconds)
    if step == "denoise-dask":
        crop = kapy.read_lazy(scene, chunk_rows=256)[:args.crop_rows].rechunk((256, 256, -1))
        lazy = kapy.denoise_ngmeet(crop, SIGMA)
        start = time.perf_counter()
        with dask.config.set(scheduler="threads", num_workers=2):
            total = float(lazy.sum(dtype=np.float64).compute())
        seconds = time.perf_counter() - start
        return dict(seconds=seconds, pixels_per_s=crop.shape[0] * crop.shape[1] / seconds, checksum=total)
    if step == "denoise-memory":
        cube = np.array(np.load(scene, mmap_mode="r")[:512, :512])
        start = time.perf_counter()
        kapy.denoise_ngmeet(cube, SIGMA)
        seconds = time.perf_counter() - start
        return dict(seconds=seconds, pixels_per_s=512 * 512 / seconds)
    raise ValueError(step)


def measured(step, args):
    """Runs ``step`` in a child under /usr/bin/time -v: its figures, wall and peak RSS."""
    command = ["/usr/bin/time", "-v", sys.executable, os.path.abspath(__file__), "--child", step,
               "--folder", args.folder, "--rows", str(args.rows), "--cols", str(args.cols),
               "--bands", str(args.bands), "--crop-rows", str(args.crop_rows), "--workers", str(args.workers)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{step} failed:\n{done.stdout}\n{done.stderr}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            figures["peak_rss_gib"] = int(line.split(":")[1]) / 2**20
        if "Elapsed (wall clock)" in line:
            figures["wall"] = line.split(": ")[1].strip()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--folder", default=os.path.join(os.getcwd(), "big-scene-bench"))
    parser.add_argument("--parts", default="zero-copy,unmix,denoise")
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--cols", type=int, default=1000)
    parser.add_argument("--bands", type=int, default=200)
    parser.add_argument("--crop-rows", type=int, default=4096)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args)))
        return

    parts = args.parts.split(",")
    need = args.rows * args.cols * args.bands * 4
    os.makedirs(args.folder, exist_ok=True)
    free = shutil.disk_usage(args.folder).free
    if ("unmix" in parts or "denoise" in parts) and need > 0.8 * free:
        sys.exit(f"the scene needs {need / 2**30:.1f} GiB but {args.folder} has {free / 2**30:.1f} GiB free; "
                 f"pass fewer --rows")
    print(f"scene {args.rows} x {args.cols} x {args.bands} float32 = {need / 2**30:.1f} GiB in {args.folder}")
    try:
        if "zero-copy" in parts:
            print("zero-copy", measured("zero-copy", args), flush=True)
        if "unmix" in parts or "denoise" in parts:
            print("write", measured("write", args), flush=True)
        if "unmix" in parts:
            dask_run = measured("unmix-dask", args)
            memory_run = measured("unmix-memory", args)
            print("unmix dask", dask_run, flush=True)
            print("unmix one-shot in memory", memory_run, flush=True)
            print(f"unmix px/s one-shot / dask: {memory_run['pixels_per_s'] / dask_run['pixels_per_s']:.2f}")
        if "denoise" in parts:
            dask_run = measured("denoise-dask", args)
            memory_run = measured("denoise-memory", args)
            print("denoise dask", dask_run, flush=True)
            print("denoise one-shot in memory", memory_run, flush=True)
            print(f"denoise px/s one-shot / dask: {memory_run['pixels_per_s'] / dask_run['pixels_per_s']:.2f}")
    finally:
        shutil.rmtree(args.folder, ignore_errors=True)


if __name__ == "__main__":
    main()
