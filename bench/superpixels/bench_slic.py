#!/usr/bin/python3
"""slic_segment against scikit-image's slic: speed and quality. Run by hand.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/superpixels/bench_slic.py [--build <build>]

Speed: on a synthetic 256 x 256 x 100 cube and on the Salinas-A scene, K = 400
and 10 iterations, slic_segment on all cores, slic_segment on one thread
(kaphost.threads(1)) and scikit-image's slic (one thread), as ratios measured
in the same run: the three are timed in turn, --turns times, and each keeps
its best time, so that a burst of load from other work on the machine hits
all three alike. Targets: parallel efficiency (one-thread time / all-core
time / cores) at least 0.7, and all cores at least 2x faster than
scikit-image. The labels of all cores and of one thread must be equal.

Quality on Salinas-A, whose class map is the reference,
at the same K for both: achievable segmentation accuracy (ASA, higher is
better) and under-segmentation error (UE, lower is better), both over the
labelled pixels only.

The two methods do not share a distance: scikit-image weighs a Euclidean
spectral distance against the spatial one with `compactness` (its default of
10 suits Lab colour, not reflectance scaled to [0, 1], so --compactness sets
it), while slic_segment multiplies the spatial distance by a spectral term
and adds a spatial term of its own only with its compactness (0 by default;
--slic-compactness gives the values also measured, in speed with the first).
Quality also shows the segments' mean perimeter^2 / area (16 for a square,
more for longer shapes). The cubes are scaled to [0, 1] by their maximum for
both.
"""
import argparse
import contextlib
import os
import sys
import time

import numpy as np


def parse_args():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"), help="build folder holding plugins/ and python/")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(root), "shared", "data"),
                        help="folder of the shared scenes")
    parser.add_argument("--segments", type=int, default=400)
    parser.add_argument("--iterations", type=int, default=10)
    # 0.3 is near scikit-image's best ASA and UE on Salinas-A at K = 100 and 400
    # among 0.01 .. 10.
    parser.add_argument("--compactness", type=float, default=0.3, help="scikit-image's spatial weight")
    parser.add_argument("--slic-compactness", type=float, nargs="+", default=[0.003, 0.03],
                        help="slic_segment's compactness values measured besides 0")
    parser.add_argument("--quality-segments", type=int, nargs="+", default=[100, 200, 400],
                        help="K values at which the Salinas-A quality is measured")
    parser.add_argument("--turns", type=int, default=3, help="timed turns of the three methods")
    return parser.parse_args()


def synthetic_cube(rows=256, cols=256, bands=100, regions=300, seed=0):
    """Voronoi regions, each with a smooth positive spectrum, plus 2 % noise."""
    rng = np.random.default_rng(seed)
    sites = rng.random((regions, 2)) * [rows, cols]
    rr, cc = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    owner = np.argmin((rr[..., None] - sites[:, 0]) ** 2 + (cc[..., None] - sites[:, 1]) ** 2, axis=2)
    wavelengths = np.linspace(0.0, 1.0, bands)
    centres = rng.random((regions, 3))
    heights = 0.2 + rng.random((regions, 3))
    spectra = 0.05 + np.sum(heights[:, :, None] * np.exp(-((wavelengths - centres[:, :, None]) / 0.15) ** 2), axis=1)
    cube = spectra[owner] * (1.0 + 0.02 * rng.standard_normal((rows, cols, bands)))
    return np.asfortranarray(np.clip(cube, 1e-3, None) / cube.max())


def salinas(data):
    folder = os.path.join(data, "salinas_a")
    cube = np.load(os.path.join(folder, "salinas_a_cube.npy")).astype(np.float64)
    truth = np.load(os.path.join(folder, "salinas_a_gt.npy"))
    return np.asfortranarray(cube / cube.max()), truth


def guide_of(cube):
    return np.asfortranarray(cube.mean(axis=2))


def run_ours(plugin, cube, segments, iterations, dtype, threads=None, compactness=0.0):
    import kaphost

    data = np.asfortranarray(cube.astype(dtype))
    guide = guide_of(data).astype(dtype)
    cap = contextlib.nullcontext() if threads is None else kaphost.threads(threads)
    extra = (np.empty((0, 0)), compactness) if compactness else ()
    with cap:
        start = time.perf_counter()
        labels, count = plugin(guide, segments, iterations, data, *extra, nout=2)
        elapsed = time.perf_counter() - start
    return elapsed, labels.astype(np.int64), int(count[0, 0])


def run_skimage(cube, segments, iterations, compactness):
    from skimage.segmentation import slic

    start = time.perf_counter()
    labels = slic(cube, n_segments=segments, compactness=compactness, max_num_iter=iterations, channel_axis=-1,
                  convert2lab=False, start_label=1)
    return time.perf_counter() - start, labels.astype(np.int64), int(labels.max())


def quality(labels, truth):
    """ASA and UE over the pixels that carry a class (truth > 0)."""
    known = truth > 0
    sp = labels[known]
    gt = truth[known]
    _, sp = np.unique(sp, return_inverse=True)
    _, gt = np.unique(gt, return_inverse=True)
    overlap = np.zeros((sp.max() + 1, gt.max() + 1), dtype=np.int64)
    np.add.at(overlap, (sp, gt), 1)
    total = overlap.sum()
    asa = overlap.max(axis=1).sum() / total
    size = overlap.sum(axis=1, keepdims=True)
    # Neubert and Protzel's form: each superpixel that crosses a class border
    # counts the smaller of its parts inside and outside that class.
    leak = np.where(overlap > 0, np.minimum(overlap, size - overlap), 0)
    return asa, leak.sum() / total


def roundness(labels):
    """Mean perimeter^2 / area of the segments, the image border counted."""
    padded = np.pad(labels, 1)
    perimeter = np.zeros(labels.max() + 1)
    for axis in (0, 1):
        a, b = np.delete(padded, -1, axis), np.delete(padded, 0, axis)
        edge = a != b
        np.add.at(perimeter, a[edge], 1)
        np.add.at(perimeter, b[edge], 1)
    area = np.bincount(labels.ravel(), minlength=labels.max() + 1)
    present = area[1:] > 0
    return float(np.mean(perimeter[1:][present] ** 2 / area[1:][present]))


def main():
    args = parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import kaphost

    plugin = kaphost.load(os.path.join(args.build, "plugins", "slic_segment.so"))
    warm = synthetic_cube(32, 32, 8, regions=5)
    run_ours(plugin, warm, 4, 1, np.float64)
    run_skimage(warm, 4, 1, args.compactness)

    scenes = [("synthetic 256 x 256 x 100", synthetic_cube(), None)]
    cube, truth = salinas(args.data)
    scenes.append(("Salinas-A %d x %d x %d" % cube.shape, cube, truth))

    k, iters = args.segments, args.iterations
    cores = len(os.sched_getaffinity(0))
    print(f"speed: K = {k}, {iters} iterations, {cores} cores, best of {args.turns} turns "
          f"(scikit-image compactness {args.compactness}, one thread); load average before: "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'scene':28} {'type':6} {'w':>6} {'all s':>7} {'one s':>7} {'sk s':>7} {'speed-up':>9} {'effic.':>7}"
          f" {'sk/all':>7} {'sk/one':>7} {'labels':>7} {'same':>5}")
    for name, data, _ in scenes:
        for dtype, w in ((np.float64, 0.0), (np.float32, 0.0), (np.float64, args.slic_compactness[0])):
            best = {"all": np.inf, "one": np.inf, "sk": np.inf}
            same = True
            for _ in range(args.turns):
                t_all, labels_all, count = run_ours(plugin, data, k, iters, dtype, compactness=w)
                t_one, labels_one, count_one = run_ours(plugin, data, k, iters, dtype, threads=1, compactness=w)
                t_sk, _, _ = run_skimage(data, k, iters, args.compactness)
                same = same and count == count_one and np.array_equal(labels_all, labels_one)
                best = {"all": min(best["all"], t_all), "one": min(best["one"], t_one), "sk": min(best["sk"], t_sk)}
            speed_up = best["one"] / best["all"]
            print(f"{name:28} {np.dtype(dtype).name:6} {w:6g} {best['all']:7.3f} {best['one']:7.3f} {best['sk']:7.3f}"
                  f" {speed_up:9.2f} {speed_up / cores:7.2f} {best['sk'] / best['all']:7.2f}"
                  f" {best['sk'] / best['one']:7.2f} {count:7d} {'yes' if same else 'NO':>5}")

    print()
    print(f"quality on Salinas-A ({int((truth > 0).sum())} labelled pixels), {iters} iterations:")
    print(f"{'K':>5} {'method':28} {'labels':>7} {'ASA':>7} {'UE':>7} {'P^2/A':>7}")
    for segments in args.quality_segments:
        results = [
            ("slic_segment double", run_ours(plugin, cube, segments, iters, np.float64)),
            ("slic_segment single", run_ours(plugin, cube, segments, iters, np.float32)),
        ] + [(f"slic_segment double, w {w:g}", run_ours(plugin, cube, segments, iters, np.float64, compactness=w))
             for w in args.slic_compactness] + [
            ("scikit-image slic", run_skimage(cube, segments, iters, args.compactness)),
        ]
        for method, (_, labels, count) in results:
            asa, ue = quality(labels, truth)
            print(f"{segments:5d} {method:28} {count:7d} {asa:7.4f} {ue:7.4f} {roundness(labels):7.1f}")


if __name__ == "__main__":
    main()
