#!/usr/bin/python3
"""The main job: the whole package at work on a synthetic scene.

  1. draw a synthetic scene with known endmembers, abundances and regions;
  2. install the plug-ins with the package's bootstrap_installer into a folder
     of the job's own (OUT/plugins);
  3. run the four plug-ins from that folder: denoise the noisy cube, cut the
     denoised cube into superpixels, unmix it per pixel with NCLS and all at
     once with FCLS;
  4. write figures and a short report (report.txt, report.json) into OUT.

On a terminal the long steps show a progress bar; Ctrl-C stops the job.

Usage (from the repository, after a build into build/):

    /usr/bin/python3 demo/run_demo.py --build-dir build --out build/demo-output [--reduced] [--seed N]
"""

import argparse
import contextlib
import os
import sys
import time

DEMO_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(DEMO_DIR)

# Scene and method settings. The full scene is the one the README shows; the
# reduced one keeps every step but runs in seconds, for tests and quick looks.
# The full scene denoises with the API's defaults (five iterations, subspace
# 4 to 24, search radius 20): about ten seconds on two cores. The reduced one
# uses a smaller window and three iterations, enough to remove most noise.
PRESETS = {
    "full": dict(rows=128, cols=128, bands=120, endmember_count=5, region_count=12, sigma=0.04,
                 ngmeet=dict(), n_segments=200, n_iterations=10),
    "reduced": dict(rows=48, cols=48, bands=60, endmember_count=4, region_count=6, sigma=0.04,
                    ngmeet=dict(search_radius=8, iteration_count=3, group_size=40),
                    n_segments=60, n_iterations=10),
}

# The superpixel distance takes logarithms of band ratios, so the cube it sees
# must be positive; denoised values can dip just below zero on dark pixels.
_POSITIVE_FLOOR = 1e-6


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO_DIR, "build"),
                        help="the CMake build folder holding python/ and package/ (default: %(default)s)")
    parser.add_argument("--out", default=None,
                        help="output folder for plug-ins, figures and report (default: BUILD_DIR/demo-output)")
    parser.add_argument("--reduced", action="store_true", help="a small scene that runs in seconds")
    parser.add_argument("--size", type=int, default=None, help="rows and columns of the scene (overrides the preset)")
    parser.add_argument("--bands", type=int, default=None, help="bands of the scene (overrides the preset)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic scene (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=None, help="cap on the worker threads of parallel plug-ins")
    args = parser.parse_args(argv)
    args.build_dir = os.path.abspath(args.build_dir)
    args.out = os.path.abspath(args.out or os.path.join(args.build_dir, "demo-output"))
    return args


class Steps:
    """Announces each step on stdout and records its wall time."""

    def __init__(self, total):
        self.total = total
        self.seconds = {}

    @contextlib.contextmanager
    def step(self, key, title):
        number = len(self.seconds) + 1
        print(f"[{number}/{self.total}] {title} ...", flush=True)
        start = time.perf_counter()
        yield
        elapsed = time.perf_counter() - start
        self.seconds[key] = elapsed
        print(f"      done in {elapsed:.2f} s", flush=True)


def run(args):
    sys.path[:0] = [os.path.join(args.build_dir, "python"), os.path.join(REPO_DIR, "python"), DEMO_DIR]
    import numpy as np

    import figures
    import installation
    import kapy
    from report import format_report, write_reports

    preset = dict(PRESETS["reduced" if args.reduced else "full"])
    if args.size is not None:
        preset["rows"] = preset["cols"] = args.size
    if args.bands is not None:
        preset["bands"] = args.bands
    os.makedirs(args.out, exist_ok=True)
    plugin_dir = os.path.join(args.out, "plugins")
    steps = Steps(total=7)
    results = {}

    with steps.step("scene", f"Drawing a {preset['rows']} x {preset['cols']} x {preset['bands']} scene "
                             f"(seed {args.seed})"):
        scene = kapy.make_scene(seed=args.seed, rows=preset["rows"], cols=preset["cols"], bands=preset["bands"],
                                endmember_count=preset["endmember_count"], region_count=preset["region_count"],
                                sigma=preset["sigma"])

    with steps.step("install", f"Installing the plug-ins into {plugin_dir}"):
        installed = installation.install_plugins(args.build_dir, plugin_dir)
        for name, path in installed.items():
            print(f"      {name}: {path}", flush=True)

    with steps.step("denoise", "Denoising with ngmeet_denoise"):
        settings = preset["ngmeet"]
        if settings:
            print("      " + ", ".join(f"{k}={v}" for k, v in settings.items()), flush=True)
        denoised = kapy.denoise_ngmeet(scene.noisy, scene.sigma, threads=args.threads, plugin_dir=plugin_dir,
                                       progress=True, **settings)
        results["psnr_noisy_db"] = kapy.psnr(scene.clean, scene.noisy)
        results["psnr_denoised_db"] = kapy.psnr(scene.clean, denoised)
        print(f"      PSNR {results['psnr_noisy_db']:.2f} dB -> {results['psnr_denoised_db']:.2f} dB", flush=True)

    with steps.step("superpixels", "Cutting the denoised cube into superpixels with slic_segment"):
        positive = np.maximum(denoised, _POSITIVE_FLOOR)
        labels, count = kapy.superpixels(positive, n_segments=preset["n_segments"], guide=positive.mean(axis=2),
                                         n_iterations=preset["n_iterations"], threads=args.threads,
                                         plugin_dir=plugin_dir, progress=True)
        results["superpixels_requested"] = preset["n_segments"]
        results["superpixel_count"] = count
        results["asa"] = kapy.achievable_segmentation_accuracy(labels, scene.regions)
        blocks = kapy.block_segmentation(scene.shape[0], scene.shape[1], count)
        results["asa_blocks"] = kapy.achievable_segmentation_accuracy(blocks, scene.regions)
        print(f"      {count} superpixels, achievable segmentation accuracy {results['asa']:.4f}", flush=True)

    with steps.step("ncls", "Unmixing pixel by pixel with ncls_unmix"):
        ncls = kapy.ncls(scene.endmembers, denoised, progress=True, threads=args.threads, plugin_dir=plugin_dir)
        results["rmse_ncls"] = kapy.abundance_rmse(scene.abundances, ncls)
        print(f"      abundance RMSE {results['rmse_ncls']:.4f}", flush=True)

    with steps.step("fcls", "Unmixing all pixels with fcls_exact"):
        fcls = kapy.fcls(scene.endmembers, denoised, threads=args.threads, plugin_dir=plugin_dir, progress=True)
        fcls_noisy = kapy.fcls(scene.endmembers, scene.noisy, threads=args.threads, plugin_dir=plugin_dir,
                               progress=True)
        results["rmse_fcls"] = kapy.abundance_rmse(scene.abundances, fcls)
        results["rmse_fcls_noisy"] = kapy.abundance_rmse(scene.abundances, fcls_noisy)
        results["fcls_sum_error"] = float(np.max(np.abs(fcls.sum(axis=2) - 1.0)))
        results["fcls_min"] = float(fcls.min())
        print(f"      abundance RMSE {results['rmse_fcls']:.4f}", flush=True)

    with steps.step("figures", f"Writing figures into {args.out}"):
        band = scene.shape[2] // 2
        band_psnr = {"noisy": results["psnr_noisy_db"], "denoised": results["psnr_denoised_db"]}
        paths = [os.path.join(args.out, name) for name in
                 ("denoising.png", "superpixels.png", "abundances.png", "endmembers.png")]
        figures.denoising_figure(paths[0], scene.noisy, denoised, scene.clean, band, band_psnr)
        figures.superpixel_figure(paths[1], positive, labels, scene.regions, count, results["asa"])
        figures.abundance_figure(paths[2], scene.abundances, {"NCLS": ncls, "FCLS": fcls})
        figures.endmember_figure(paths[3], scene.wavelengths_nm, scene.endmembers)
        for path in paths:
            print(f"      {path}", flush=True)

    rows, cols, bands = scene.shape
    results.update(
        scene=dict(rows=rows, cols=cols, bands=bands, endmembers=scene.endmembers.shape[1],
                   regions=scene.region_count, sigma=scene.sigma, seed=args.seed),
        plugin_dir=plugin_dir, plugins=installed, figures=paths, seconds=steps.seconds)
    text_path = os.path.join(args.out, "report.txt")
    write_reports(text_path, os.path.join(args.out, "report.json"), results)
    print()
    print(format_report(results), end="")
    print(f"\nReport written to {text_path}")
    return results


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        run(args)
    except (ValueError, TypeError, RuntimeError, OSError) as error:  # one clear line instead of a traceback
        print(f"run_demo: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
