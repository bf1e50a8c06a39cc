"""`kapy unmix` on a large ENVI scene against the same work in plain Python.

Makes a rows x cols x bands float32 ENVI scene (2,000 x 1,000 x 200 by
default, about 1.6 GB; BSQ) and an endmember file in a temporary folder,
then runs, each as its own process, in turn:

  command  `kapy unmix scene.hdr out.hdr --endmembers em.npy` (the scene
           read through its memory map, a row block at a time);
  python   numpy.fromfile of the whole data file, kapy.fcls on the cube,
           numpy.save of the abundances.

and prints whole-process wall time and peak resident memory of each (from
the kernel's accounting of the finished child), the ratios, and the target
for the command: peak below 1.5 x the output's size + 200 MB. Everything it
made is removed at the end. The machine may be shared: compare figures of
one run, not across runs.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/io/bench_kapy_unmix.py [--rows 2000 --cols 1000 --bands 200]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

PYTHON_WAY = """
import sys, numpy as np, kapy
rows, cols, bands, data, em, out = sys.argv[1:]
rows, cols, bands = int(rows), int(cols), int(bands)
cube = np.fromfile(data, dtype="<f4").reshape(bands, rows, cols).transpose(1, 2, 0)
np.save(out, kapy.fcls(np.load(em), cube))
"""


def make_scene(folder, rows, cols, bands, endmembers):
    """A linear mixture of ``endmembers`` (bands x p) plus noise, written band by band."""
    rng = np.random.default_rng(1)
    p = endmembers.shape[1]
    abundances = rng.dirichlet(np.ones(p), size=rows * cols).astype(np.float32)  # pixels x p
    data = os.path.join(folder, "scene.img")
    with open(data, "wb") as f:
        for b in range(bands):
            band = abundances @ endmembers[b].astype(np.float32)
            band += rng.normal(0, 0.005, band.shape).astype(np.float32)
            band.astype("<f4").tofile(f)
    wavelengths = ", ".join(f"{w:.2f}" for w in np.linspace(400, 2500, bands))
    with open(os.path.join(folder, "scene.hdr"), "w") as f:
        f.write(f"ENVI\nsamples = {cols}\nlines = {rows}\nbands = {bands}\nheader offset = 0\n"
                f"file type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n"
                f"wavelength = {{{wavelengths}}}\nwavelength units = Nanometers\n")
    np.save(os.path.join(folder, "em.npy"), endmembers)
    return data


def measured(argv):
    """(wall seconds, peak resident MB, exit status) of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--cols", type=int, default=1000)
    parser.add_argument("--bands", type=int, default=200)
    parser.add_argument("--endmembers", type=int, default=5)
    parser.add_argument("--folder", default=None, help="where to make the scene (default: the system's temp folder)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kapy-bench-unmix-", dir=args.folder)
    try:
        rng = np.random.default_rng(0)
        endmembers = rng.uniform(0.1, 0.9, size=(args.bands, args.endmembers))
        print(f"making a {args.rows} x {args.cols} x {args.bands} float32 ENVI scene in {folder} ...", flush=True)
        data = make_scene(folder, args.rows, args.cols, args.bands, endmembers)
        scene_mb = os.path.getsize(data) / 2**20
        command = [sys.executable, "-m", "kapy", "unmix", os.path.join(folder, "scene.hdr"),
                   os.path.join(folder, "out.hdr"), "--endmembers", os.path.join(folder, "em.npy")]
        python_way = [sys.executable, "-c", PYTHON_WAY, str(args.rows), str(args.cols), str(args.bands), data,
                      os.path.join(folder, "em.npy"), os.path.join(folder, "out.npy")]
        figures = {}
        for name, argv in (("command", command), ("python", python_way)):
            wall, peak, status = measured(argv)
            if status != 0:
                sys.exit(f"{name}: exit status {status}")
            figures[name] = (wall, peak)
        output_mb = os.path.getsize(os.path.join(folder, "out.img")) / 2**20
        same = np.array_equal(np.load(os.path.join(folder, "out.npy")),
                              np.fromfile(os.path.join(folder, "out.img"), dtype="<f8")
                              .reshape(args.endmembers, args.rows, args.cols).transpose(1, 2, 0))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    target = 1.5 * output_mb + 200
    print(f"scene {scene_mb:.0f} MB, abundances {output_mb:.0f} MB ({args.endmembers} endmembers, float64); "
          f"results identical: {same}")
    print(f"{'way':<9}{'wall s':>9}{'peak MB':>10}")
    for name, (wall, peak) in figures.items():
        print(f"{name:<9}{wall:>9.2f}{peak:>10.0f}")
    (cw, cp), (pw, pp) = figures["command"], figures["python"]
    print(f"command / python: wall {cw / pw:.2f}, peak memory {cp / pp:.2f}")
    print(f"command peak {cp:.0f} MB, target < 1.5 x output + 200 MB = {target:.0f} MB: "
          f"{'met' if cp < target else 'NOT met'}")


if __name__ == "__main__":
    main()
