#!/usr/bin/python3
"""The main job: a scientist's day with the package, from a scene file to
every result on disk.

  1. install the package into folders of the job's own: the plug-ins with the
     package's bootstrap_installer (OUT/plugins), the kapy command and module
     with cmake --install (OUT/kapy);
  2. write a synthetic scene as the file a sensor delivers (OUT/scene/scene.hdr:
     an ENVI cube with wavelengths, a map projection, no data outside a tilted
     swath, a few bad bands of noise alone, noise whose level changes across
     bands) and its truth beside it (OUT/scene/truth);
  3. work from that file alone through the installed command, as a user
     would: kapy info; kapy denoise (noise levels estimated); kapy endmembers
     twice (their count estimated on the scene as delivered, then that many
     minimum-volume vertices of the denoised scene); kapy unmix (exact FCLS
     with those endmembers);
     kapy segment; every result a georeferenced file in OUT/results;
  4. compare every result with the truth: figures and a report (report.txt,
     report.json) in OUT, with the wall time, CPU time and peak memory of
     every step.

On a terminal every kapy step shows its progress bar; Ctrl-C stops the job.

Usage (from the repository, after a build into build/):

    /usr/bin/python3 demo/run_demo.py --build-dir build --out build/demo-output [--reduced] [--seed N]
"""

import argparse
import contextlib
import os
import sys
import time

import numpy as np

DEMO_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(DEMO_DIR)

# Scene and method settings. The full scene is the one the README shows; the
# reduced one keeps every step but runs in seconds, for tests and quick looks
# (a smaller search window and three denoising iterations).
PRESETS = {
    "full": dict(rows=128, cols=128, n_bands=120, n_endmembers=5, n_regions=12,
                 denoise=[], n_segments=200),
    "reduced": dict(rows=48, cols=48, n_bands=60, n_endmembers=4, n_regions=6,
                    denoise=["--search-radius", "8", "--n-iterations", "3", "--group-size", "40"],
                    n_segments=60),
}
ENDMEMBER_METHOD = "minvol"
# Noise of a sensor whose signal is weakest at both ends of its range:
# 0.015 in the middle of the spectrum rising to 0.05 at the ends.
NOISE_MIDDLE, NOISE_ENDS = 0.015, 0.05
# Bands of strong water absorption deliver nothing but noise.
BAD_BAND_NM = (1400.0, 1890.0, 1930.0)
SWATH_TILT_DEG = 12.0
STEP_COUNT = 9


def noise_levels(bands):
    t = np.linspace(0.0, 1.0, bands)
    return NOISE_MIDDLE + (NOISE_ENDS - NOISE_MIDDLE) * (2.0 * t - 1.0) ** 2


def bad_band_indices(wavelengths):
    return tuple(sorted({int(np.argmin(np.abs(wavelengths - w))) for w in BAD_BAND_NM}))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO_DIR, "build"),
                        help="the CMake build folder holding python/ and package/ (default: %(default)s)")
    parser.add_argument("--out", default=None,
                        help="output folder for the installation, scene, results, figures and report "
                             "(default: BUILD_DIR/demo-output)")
    parser.add_argument("--reduced", action="store_true", help="a small scene that runs in seconds")
    parser.add_argument("--size", type=int, nargs="+", default=None, metavar=("ROWS", "COLS"),
                        help="rows and columns of the scene, one number for a square (overrides the preset)")
    parser.add_argument("--bands", type=int, default=None, help="bands of the scene (overrides the preset)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic scene (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=None, help="cap on the worker threads of every kapy step")
    args = parser.parse_args(argv)
    if args.size is not None and len(args.size) > 2:
        parser.error(f"--size takes ROWS and COLS, or one number for both, got {len(args.size)} numbers")
    args.build_dir = os.path.abspath(args.build_dir)
    args.out = os.path.abspath(args.out or os.path.join(args.build_dir, "demo-output"))
    return args


class Steps:
    """Announces each step on stdout and records its figures."""

    def __init__(self, total):
        self.total = total
        self.figures = {}

    @contextlib.contextmanager
    def step(self, key, title):
        number = len(self.figures) + 1
        print(f"[{number}/{self.total}] {title} ...", flush=True)
        start = time.perf_counter()
        record = {}
        yield record
        record.setdefault("seconds", time.perf_counter() - start)
        self.figures[key] = record
        print(f"      done in {record['seconds']:.2f} s", flush=True)


def run(args):
    sys.path.insert(0, DEMO_DIR)
    import installation
    from commands import command_environment, run_step

    preset = dict(PRESETS["reduced" if args.reduced else "full"])
    if args.size is not None:
        preset["rows"], preset["cols"] = args.size[0], args.size[-1]
    if args.bands is not None:
        preset["n_bands"] = args.bands
    os.makedirs(args.out, exist_ok=True)
    plugin_dir = os.path.join(args.out, "plugins")
    prefix = os.path.join(args.out, "kapy")
    scene_dir = os.path.join(args.out, "scene")
    results_dir = os.path.join(args.out, "results")
    os.makedirs(results_dir, exist_ok=True)
    steps = Steps(total=STEP_COUNT)
    threads = [] if args.threads is None else ["--threads", str(args.threads)]

    with steps.step("install", f"Installing the plug-ins into {plugin_dir} and kapy into {prefix}"):
        installation.install_plugins(args.build_dir, plugin_dir)
        program, python_dir = installation.install_command(args.build_dir, prefix)
        env = command_environment(plugin_dir)
        # From here on kapy is the installed copy, in this process as in the commands.
        sys.path.insert(0, python_dir)
        import kapy
        plugins = _plugins_found(env, python_dir)
        for name, path in plugins.items():
            print(f"      {name}: {path}", flush=True)

    import evaluation
    import figures
    from report import format_report, write_reports

    with steps.step("scene", f"Writing a {preset['rows']} x {preset['cols']} x {preset['n_bands']} scene file "
                             f"(seed {args.seed}) and its truth into {scene_dir}"):
        bands = preset["n_bands"]
        wavelengths = np.linspace(400.0, 2500.0, bands)
        drawn = kapy.make_scene(seed=args.seed, rows=preset["rows"], cols=preset["cols"], n_bands=bands,
                                n_endmembers=preset["n_endmembers"], n_regions=preset["n_regions"],
                                sigma=noise_levels(bands), bad_bands=bad_band_indices(wavelengths),
                                swath_tilt_deg=SWATH_TILT_DEG)
        written = kapy.write_scene(scene_dir, drawn)
        del drawn  # the rest of the job knows the scene from its files only
        scene = written["scene"]

    files = {"denoised": os.path.join(results_dir, "denoised.hdr"),
             "counted": os.path.join(results_dir, "endmembers-as-delivered.csv"),
             "endmembers": os.path.join(results_dir, "endmembers.csv"),
             "abundances": os.path.join(results_dir, "abundances.tif"),
             "superpixels": os.path.join(results_dir, "superpixels.tif")}
    commands = [
        ("info", "What the file holds: kapy info", [program, "info", scene]),
        ("denoise", "Denoising, noise levels estimated, bad bands dropped: kapy denoise",
         [program, "denoise", scene, files["denoised"], "--drop-bad-bands", *preset["denoise"], *threads]),
        # The count from the scene as delivered, whose noise the count's
        # methods weigh for what it is; the endmembers, of that count, from
        # the denoised scene by the minimum-volume method, since no pixel of
        # this scene is pure (bench/count/README.md).
        ("count", "Counting the materials of the scene as delivered: kapy endmembers",
         [program, "endmembers", scene, files["counted"], "--drop-bad-bands", "--find", ENDMEMBER_METHOD]),
        ("endmembers", "Finding that many endmembers in the denoised scene: kapy endmembers",
         lambda: [program, "endmembers", files["denoised"], files["endmembers"], "--find", ENDMEMBER_METHOD,
                  "--n-endmembers", str(evaluation.printed_count(runs["count"].stdout)["count"])]),
        ("unmix", "Abundances of those endmembers (exact FCLS): kapy unmix",
         [program, "unmix", files["denoised"], files["abundances"], "--endmembers", files["endmembers"],
          "--method", "fcls", *threads]),
        ("segment", "Superpixels of the denoised scene: kapy segment",
         [program, "segment", files["denoised"], files["superpixels"], "--n-segments", str(preset["n_segments"]),
          *threads]),
    ]
    runs = {}
    for key, title, argv in commands:
        argv = argv() if callable(argv) else argv  # a step that needs an earlier one's output
        with steps.step(key, title) as record:
            print("      $ " + " ".join(_shown(a, args.out) for a in argv), flush=True)
            runs[key] = run_step(argv, env)
            record.update(seconds=runs[key].seconds, cpu_seconds=runs[key].cpu_seconds,
                          peak_mib=runs[key].peak_mib)

    with steps.step("report", f"Comparing every result with the truth; figures into {args.out}"):
        truth = kapy.read_scene_truth(scene_dir)
        levels = evaluation.printed_noise_levels(runs["denoise"].stdout, int((~truth.bad_bands).sum()))
        results, arrays = evaluation.evaluate(kapy, truth, files, levels)
        good = ~truth.bad_bands
        results["count"] = evaluation.count_details(kapy, runs["count"].stdout, scene, good, truth.valid)
        paths = [os.path.join(args.out, name) for name in
                 ("false_colour.png", "noise.png", "endmembers.png", "abundances.png", "superpixels.png",
                  "count.png")]
        figures.before_after_figure(paths[0], arrays["noisy"], arrays["denoised"], arrays["clean"], truth.valid,
                                    truth.wavelengths_nm[good],
                                    {"noisy": results["psnr_noisy_db"], "denoised": results["psnr_denoised_db"]})
        figures.noise_figure(paths[1], truth.wavelengths_nm, truth.noise_levels, truth.bad_bands, levels)
        _, angles = evaluation.match_endmembers(truth.endmembers[good], arrays["found"])
        figures.endmember_figure(paths[2], truth.wavelengths_nm[good], truth.endmembers[good], arrays["found"],
                                 arrays["pairs"], angles)
        figures.abundance_figure(paths[3], truth.abundances, arrays["abundances"], arrays["pairs"], truth.valid)
        figures.superpixel_figure(paths[4], arrays["denoised"], truth.wavelengths_nm[good], arrays["labels"],
                                  truth.regions, truth.valid, results["superpixels"]["count"],
                                  results["superpixels"]["asa"])
        figures.count_figure(paths[5], results["count"], int(truth.endmembers.shape[1]))
        for path in paths:
            print(f"      {path}", flush=True)

    rows, cols, bands = truth.shape
    results.update(
        scene=dict(rows=rows, cols=cols, bands=bands, bad_bands=int(truth.bad_bands.sum()),
                   pixels_with_data=int(truth.valid.sum()), endmembers=int(truth.endmembers.shape[1]),
                   regions=truth.n_regions, seed=args.seed),
        files=dict(scene=scene, truth=os.path.dirname(written["clean"])), results=files,
        prefix=prefix, program=program, plugin_dir=plugin_dir, plugins=plugins, figures=paths,
        steps=steps.figures, commands={key: run.argv for key, run in runs.items()})
    text_path = os.path.join(args.out, "report.txt")
    write_reports(text_path, os.path.join(args.out, "report.json"), results)
    print()
    print(format_report(results), end="")
    print(f"\nReport written to {text_path}")
    return results


def _plugins_found(env, python_dir):
    """Where the installed runtime finds each plug-in, in the commands'
    environment: the installer's folder, not the build."""
    import subprocess

    import installation

    probe = ("import kaphost\n"
             f"for name in {installation.PLUGIN_NAMES!r}:\n"
             "    print(name, kaphost.find(name))\n")
    done = subprocess.run([sys.executable, "-c", probe], env=dict(env, PYTHONPATH=python_dir), check=True,
                          capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in done.stdout.splitlines())


def _shown(arg, out):
    """Paths inside the output folder, shorter on screen."""
    return "OUT" + arg[len(out):] if arg.startswith(out + os.sep) else arg


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        run(args)
    except (ValueError, TypeError, RuntimeError, OSError) as error:  # one clear line instead of a traceback
        print(f"run_demo: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # the running kapy step has stopped on the same Ctrl-C
        print("run_demo: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
