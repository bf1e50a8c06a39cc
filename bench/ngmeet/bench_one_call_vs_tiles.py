"""Why a large scene denoised in one call comes out worse than in tiles
(run by hand; not a test).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/ngmeet/bench_one_call_vs_tiles.py \
        [--data ../shared/data] [--size 512] [--sigma 0.026] [--tile 256]

Three tables, all from one run:

1. ``make_scene`` of ``--size`` squared pixels and 100 bands at ``--sigma``:
   PSNR of one call in double and in single precision, and in tiles of
   ``--tile`` pixels (the lazy path's overlap and blending).
2. The same scene in one call over first-iteration subspace dimensions
   3 to 10, next to the scene's singular values (of the clean cube, and of
   one tile's): the first iteration's subspace is fitted to the whole scene,
   and a scene holding more independent spectra than it has dimensions
   loses the rest for good, while each tile holds fewer.
3. The real scenes of the data folder, scaled to a peak of 1, as they are
   and mosaicked 2 x 2 (the scene beside mirror images of itself), with
   added noise ``--sigma``: one call against tiles of half the mosaic's
   side.
"""
import argparse
import time
from pathlib import Path

import dask.array as da
import numpy as np

import kapy
from kapy import _tiling


def tiled(noisy, tile, sigma, **params):
    """The lazy path, in chunks of at least ``tile`` pixels (the rest shared
    out, as a cube in memory is cut)."""
    chunks = tuple(_tiling.even_chunks(n, tile) for n in noisy.shape[:2]) + (noisy.shape[2],)
    lazy = da.from_array(noisy, chunks=chunks)
    return kapy.denoise_ngmeet(lazy, sigma=sigma, **params).compute(scheduler="threads", num_workers=2)


def timed(run):
    start = time.perf_counter()
    out = run()
    return out, time.perf_counter() - start


def singular_values(cube, count):
    s = np.linalg.svd(cube.reshape(-1, cube.shape[2]).astype(np.float64), compute_uv=False)
    return " ".join(f"{v:.4f}" for v in s[:count] / s[0])


def real_scenes(folder):
    for name in ("samson", "salinas_a", "cave_chart_toy"):
        path = folder / name / f"{name}_cube.npy"
        if path.exists():
            cube = np.load(path).astype(np.float64)
            yield name, cube / np.abs(cube).max()


def mosaic(cube):
    top = np.concatenate([cube, cube[:, ::-1]], axis=1)
    return np.ascontiguousarray(np.concatenate([top, top[::-1]], axis=0))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parents[3] / "shared" / "data")
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--sigma", type=float, default=0.026)
    parser.add_argument("--tile", type=int, default=256)
    args = parser.parse_args()
    sigma, tile = args.sigma, args.tile

    scene = kapy.make_scene(seed=0, rows=args.size, cols=args.size, n_bands=100, sigma=sigma)
    print(f"make_scene {args.size} x {args.size} x 100, sigma {sigma}")
    for label, run in (("one call, double", lambda: kapy.denoise_ngmeet(scene.noisy, sigma=sigma, tile_size=None)),
                       ("one call, single", lambda: kapy.denoise_ngmeet(scene.noisy.astype(np.float32), sigma=sigma,
                                                                        tile_size=None)),
                       (f"tiles of {tile}", lambda: tiled(scene.noisy, tile, sigma))):
        out, seconds = timed(run)
        print(f"  {label:<20} {kapy.psnr(scene.clean, out):6.2f} dB  {seconds:6.1f} s")

    print(f"singular values / the first: whole clean scene {singular_values(scene.clean, 6)}")
    print(f"                             one tile of it    {singular_values(scene.clean[:tile, :tile], 6)}")
    for dim in range(3, 11):
        out = kapy.denoise_ngmeet(scene.noisy, sigma=sigma, subspace_dim=dim, tile_size=None)
        print(f"  one call, subspace_dim {dim:>2}: {kapy.psnr(scene.clean, out):6.2f} dB")

    print(f"real scenes scaled to a peak of 1, sigma {sigma}")
    rng = np.random.default_rng(0)
    for name, clean in real_scenes(args.data):
        for label, reference in ((name, clean), (f"{name} 2 x 2 mosaic", mosaic(clean))):
            noisy = reference + sigma * rng.standard_normal(reference.shape)
            side = min(reference.shape[:2]) // 2
            one = kapy.denoise_ngmeet(noisy, sigma=sigma, tile_size=None)
            parts = tiled(noisy, side, sigma) if side >= 50 else None
            parts_text = f"{kapy.psnr(reference, parts):6.2f} dB in tiles of {side}" if parts is not None else \
                "(too small to tile)"
            print(f"  {label:<28} {reference.shape}: one call {kapy.psnr(reference, one):6.2f} dB, {parts_text}")


if __name__ == "__main__":
    main()
