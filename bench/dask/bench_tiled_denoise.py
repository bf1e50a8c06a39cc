"""Tiled denoising of a Dask cube against one call on the whole cube (run
by hand; not a test).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/dask/bench_tiled_denoise.py \
        [--seeds 0 1 2] [--iterations 2 5] [--rows 160 --cols 150 --bands 60] [--tile-rows 80 --tile-cols 75]

For each seed of ``kapy.make_scene`` (sigma 0.04) and each iteration count it
prints the PSNR (peak 1) of ``denoise_ngmeet`` on the whole cube and on a Dask
cube in tiles of the given size (threaded scheduler, default overlap), and,
for the tiled result, the mean squared error within 2 pixels of a tile edge
over the mean squared error elsewhere (a seam would show as a ratio above 1).
Each tile finds its own subspace and groups its own patches, so the two
results differ; this is the figure behind what the notes of
``denoise_ngmeet`` say about tiles.
"""
import argparse

import dask.array as da
import numpy as np

import kapy

SIGMA = 0.04


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--iterations", type=int, nargs="+", default=[2, 5])
    parser.add_argument("--rows", type=int, default=160)
    parser.add_argument("--cols", type=int, default=150)
    parser.add_argument("--bands", type=int, default=60)
    parser.add_argument("--tile-rows", type=int, default=80)
    parser.add_argument("--tile-cols", type=int, default=75)
    args = parser.parse_args()

    print(f"{args.rows} x {args.cols} x {args.bands}, sigma {SIGMA}, tiles {args.tile_rows} x {args.tile_cols}")
    print(f"{'seed':>4} {'iterations':>10} {'one call dB':>12} {'tiled dB':>9} {'edge / inside':>14}")
    for seed in args.seeds:
        scene = kapy.make_scene(seed=seed, rows=args.rows, cols=args.cols, n_bands=args.bands, sigma=SIGMA)
        near_edge = np.zeros((args.rows, args.cols), dtype=bool)
        for edge in range(args.tile_rows, args.rows, args.tile_rows):
            near_edge[edge - 2:edge + 2, :] = True
        for edge in range(args.tile_cols, args.cols, args.tile_cols):
            near_edge[:, edge - 2:edge + 2] = True
        for iterations in args.iterations:
            one = kapy.denoise_ngmeet(scene.noisy, sigma=SIGMA, n_iterations=iterations)
            lazy = da.from_array(scene.noisy, chunks=(args.tile_rows, args.tile_cols, -1))
            tiled = kapy.denoise_ngmeet(lazy, sigma=SIGMA, n_iterations=iterations).compute(scheduler="threads")
            error = ((tiled - scene.clean) ** 2).mean(axis=2)
            print(f"{seed:>4} {iterations:>10} {kapy.psnr(scene.clean, one):>12.1f} "
                  f"{kapy.psnr(scene.clean, tiled):>9.1f} {error[near_edge].mean() / error[~near_edge].mean():>14.2f}")


if __name__ == "__main__":
    main()
