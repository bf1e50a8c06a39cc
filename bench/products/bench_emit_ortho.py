"""Orthorectification of a full-size EMIT scene through its GLT, by rows.

Writes an EMIT_L2A_RFL file of 1,280 x 1,242 x 285 float32 (1.8 GB) in a
temporary folder, its GLT that of a swath turned by ``--degrees`` on a
north-up grid (as the space station's orbit turns EMIT's), then, as a
process of its own, reads the whole grid row block by row block through
``kapy.io.products.read_product_rows(..., ortho=True)`` and writes nothing.
Prints wall time and the reading's peak resident memory (the child's
high-water mark less its resident memory after imports and the header) against the target:
below twice one swath window plus one output row block. The machine may be
shared: compare figures of one run, not across runs.

    PYTHONPATH=build/python:python /usr/bin/python3 bench/products/bench_emit_ortho.py [--grid-rows 32]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kapy"))

READ = """
import sys, time
import numpy as np
from kapy.io import products
from kapy.io.products import glt
path, block = sys.argv[1], int(sys.argv[2])
options = products.ProductOptions(ortho=True)
header = products.product_header(path, options)
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
base = status("VmRSS")
rows, cols, bands = header.shape
checksum = 0.0
start_time = time.perf_counter()
for start in range(0, rows, block):
    out = products.read_product_rows(path, start, min(rows, start + block), options)
    checksum += float(out[::16, ::16, 0].sum(dtype=np.float64))  # touches the block, allocates little
    del out
wall = time.perf_counter() - start_time
# The mapping's own high-water mark: getrusage's would count the parent's
# memory at the fork too.
peak = status("VmHWM")
print(wall, peak - base, rows, cols, bands, glt.WINDOW_BYTES, checksum)
"""


def rotated_glt(rows, cols, degrees):
    """The GLT of a rows x cols swath turned by ``degrees`` about its centre
    onto a north-up grid of the same pixel size (nearest pixel, 0 outside)."""
    a = np.deg2rad(degrees)
    c, s = np.cos(a), np.sin(a)
    height = int(np.ceil(abs(rows * c) + abs(cols * s)))
    width = int(np.ceil(abs(rows * s) + abs(cols * c)))
    gy = np.zeros((height, width), np.int32)
    gx = np.zeros((height, width), np.int32)
    y = np.arange(height)[:, None] - (height - 1) / 2
    for i0 in range(0, width, 256):
        x = np.arange(i0, min(width, i0 + 256))[None, :] - (width - 1) / 2
        r = np.rint(c * y - s * x + (rows - 1) / 2).astype(np.int64)
        q = np.rint(s * y + c * x + (cols - 1) / 2).astype(np.int64)
        inside = (r >= 0) & (r < rows) & (q >= 0) & (q < cols)
        gy[:, i0:i0 + x.shape[1]] = np.where(inside, r + 1, 0)
        gx[:, i0:i0 + x.shape[1]] = np.where(inside, q + 1, 0)
    return gx, gy


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1280)
    parser.add_argument("--cols", type=int, default=1242)
    parser.add_argument("--bands", type=int, default=285)
    parser.add_argument("--degrees", type=float, default=38.0)
    parser.add_argument("--grid-rows", type=int, default=32, help="grid rows per output block")
    args = parser.parse_args()

    from product_files import write_emit

    folder = tempfile.mkdtemp(prefix="kapy-emit-bench-")
    try:
        rng = np.random.default_rng(5)
        spectrum = rng.uniform(0.05, 0.5, args.bands).astype(np.float32)

        def rows_of(start, stop):
            level = (np.arange(start, stop, dtype=np.float32)[:, None, None] % 97) / 97
            return np.broadcast_to(spectrum * (0.5 + level), (stop - start, args.cols, args.bands))

        began = time.perf_counter()
        glt = rotated_glt(args.rows, args.cols, args.degrees)
        emit = write_emit(folder, args.rows, args.cols, args.bands, glt=glt, row_source=rows_of)
        print(f"wrote {os.path.getsize(emit.path) / 1e9:.2f} GB ({args.rows} x {args.cols} x {args.bands}, "
              f"GLT grid {glt[0].shape[0]} x {glt[0].shape[1]}) in {time.perf_counter() - began:.1f} s")
        env = dict(os.environ)
        done = subprocess.run([sys.executable, "-c", READ, emit.path, str(args.grid_rows)], env=env,
                              capture_output=True, text=True)
        if done.returncode:
            sys.exit(done.stderr)
        wall, peak_kb, rows, cols, bands, window_bytes, _ = done.stdout.split()
        rows, cols, bands = int(rows), int(cols), int(bands)
        window = (int(window_bytes) // (args.cols * args.bands * 8)) * args.cols * args.bands * 4
        block = args.grid_rows * cols * bands * 4
        target = 2 * window + block
        peak = int(peak_kb) * 1024
        print(f"orthorectified {rows} x {cols} x {bands} in blocks of {args.grid_rows} grid rows: "
              f"{float(wall):.2f} s wall")
        print(f"peak memory of the reading {peak / 2**20:.0f} MiB; one swath window {window / 2**20:.0f} MiB, "
              f"one output block {block / 2**20:.0f} MiB; target below {target / 2**20:.0f} MiB "
              f"(ratio {peak / target:.2f})")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
