"""The main job end to end on the reduced scene: the package installed into
the job's own folders, a scene file written with its truth, the installed
kapy command run on it step by step, and the report's figures checked
against bounds that follow from how the scene is made."""

import glob
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kapy
from build_tree import BUILD_DIR, PLUGIN_DIR, SOURCE_DIR

RUN_DEMO = os.path.join(SOURCE_DIR, "demo", "run_demo.py")
PLUGINS = ("ngmeet_denoise", "slic_segment", "ncls_unmix", "fcls_unmix", "fcls_exact", "fcls_elimination",
           "sunsal_unmix", "spectral_match", "minvol_endmembers")
STEPS = ("install", "scene", "info", "denoise", "count", "endmembers", "unmix", "segment", "report")
# The count is kapy endmembers on the scene as delivered.
COMMANDS = {"count": "endmembers"}
FIGURES = ("false_colour.png", "noise.png", "endmembers.png", "abundances.png", "superpixels.png", "count.png")
RASTERS = ("denoised", "abundances", "superpixels")
SEED = 2


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    missing = [name for name in PLUGINS if not os.path.isfile(os.path.join(PLUGIN_DIR, name + ".so"))]
    if missing:
        pytest.skip("plug-ins not built yet: " + ", ".join(missing))
    if not glob.glob(os.path.join(BUILD_DIR, "package", "*.app", "Contents", "MacOS", "bootstrap_installer")):
        pytest.skip(f"the package is not built in {BUILD_DIR}/package")
    out = tmp_path_factory.mktemp("demo")
    # Nothing but the installed copies may serve the commands: no plug-in
    # path and no module path into the source tree or the build.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["KAPHOST_PLUGIN_PATH"] = ""
    completed = subprocess.run(
        [sys.executable, RUN_DEMO, "--reduced", "--seed", str(SEED), "--threads", "2",
         "--build-dir", BUILD_DIR, "--out", str(out)],
        capture_output=True, text=True, env=env, timeout=240)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    with open(out / "report.json", encoding="utf-8") as f:
        report = json.load(f)
    return out, completed.stdout, report


@pytest.fixture(scope="module")
def truth(job):
    out, _, _ = job
    return kapy.read_scene_truth(out / "scene")


def test_every_step_runs_the_installed_command_with_plugins_from_the_installers_folder(job):
    out, stdout, report = job
    for number in range(1, len(STEPS) + 1):
        assert f"[{number}/{len(STEPS)}]" in stdout
    assert stdout.count("done in") == len(STEPS)
    assert set(report["steps"]) == set(STEPS)
    program = str(out / "kapy" / "bin" / "kapy")
    assert report["program"] == program
    for name, argv in report["commands"].items():
        assert argv[:2] == [program, COMMANDS.get(name, name)]
        step = report["steps"][name]
        assert step["seconds"] > 0 and step["cpu_seconds"] > 0 and step["peak_mib"] > 10
    assert sorted(report["plugins"]) == sorted(PLUGINS)
    for path in report["plugins"].values():
        assert os.path.dirname(path) == str(out / "plugins") and os.path.isfile(path)


def test_the_scene_file_is_what_a_sensor_delivers(job, truth):
    out, _, _ = job
    image = kapy.read_image(out / "scene" / "scene.hdr")
    assert image.shape == truth.shape and image.dtype == np.float32
    assert int(image.bad_bands.sum()) == 3 and np.array_equal(image.bad_bands, truth.bad_bands)
    assert image.nodata == -9999.0
    assert 0.5 < truth.valid.mean() < 0.95  # a swath with no data at its sides
    assert image.wavelengths is not None and image.wavelength_units == "Nanometers"
    assert np.ptp(truth.noise_levels[~truth.bad_bands]) > 0.03  # the levels differ across bands


def test_noise_levels_are_estimated_within_a_fifth_of_the_truth(job, truth):
    _, _, report = job
    assert report["noise"]["bands_estimated"] == int((~truth.bad_bands).sum())
    assert report["noise"]["max_relative_error"] < 0.2, report["noise"]


def test_denoising_gains_more_than_subspace_projection_alone_would(job):
    _, _, report = job
    # The clean cube has rank 4 (four endmembers); the last iteration works in
    # a 10-dimensional subspace of 57 bands, whose projection alone keeps a
    # sixth of white noise: 10*log10(5.7) = 7.6 dB. Anything short of 6 dB
    # means the denoiser is not working, whatever its patch phases do.
    assert report["psnr_denoised_db"] - report["psnr_noisy_db"] > 6.0, report
    assert report["denoised_nodata_kept"]


def test_endmembers_are_counted_and_found_close_to_the_truth(job):
    _, _, report = job
    em, count = report["endmembers"], report["count"]
    assert em["found_count"] == em["true_count"] == count["count"] == count["estimates"]["geometric"] == 4
    assert count["method"] == "geometric" and set(count["estimates"]) == {"geometric", "hysime", "hfc"}
    assert len(count["curve"]) == 15 and count["curve"] == sorted(count["curve"], reverse=True)
    # The purest pixels are still mixtures, so the found spectra lean towards
    # their neighbours by a few degrees (up to 10 over the seeds tried); a
    # wrong pixel or a noisy spectrum is well beyond these bounds.
    assert em["max_angle_deg"] < 12.0 and em["mean_angle_deg"] < 7.0, em


def test_abundances_sum_to_one_and_beat_the_uninformed_guess(job, truth):
    _, _, report = job
    ab = report["abundances"]
    p = truth.endmembers.shape[1]
    uniform_rmse = kapy.abundance_rmse(truth.abundances[truth.valid], np.full((truth.valid.sum(), p), 1.0 / p))
    assert ab["rmse"] < 0.5 * uniform_rmse, (ab, uniform_rmse)
    # Given the true endmembers the solver itself is left with the denoiser's
    # residue alone: a few hundredths.
    assert ab["rmse_true_endmembers"] < min(0.05, ab["rmse"]), ab
    # Written as float32: each abundance rounded by at most half its last place.
    assert ab["min_value"] >= -1e-12 and ab["max_sum_error"] <= p * np.finfo(np.float32).eps, ab
    assert ab["nan_outside_swath"]


def test_superpixels_follow_the_region_boundaries(job):
    _, _, report = job
    sp = report["superpixels"]
    # 60 segments requested over the whole grid, of which the swath covers
    # about two thirds.
    assert 20 <= sp["count"] <= 120
    assert sp["asa"] >= 0.95 and sp["asa"] >= sp["asa_blocks"] + 0.03, sp
    assert sp["zero_outside_swath"]


def test_every_result_is_a_readable_file_on_the_scenes_map_grid(job, truth):
    out, _, report = job
    assert report["crs"] == {name: 32633 for name in RASTERS}
    scene = kapy.read_image(out / "scene" / "scene.hdr")
    bands = {"denoised": int((~truth.bad_bands).sum()), "abundances": 4, "superpixels": 1}
    for name in RASTERS:
        image = kapy.read_image(report["results"][name])
        assert image.shape == truth.shape[:2] + (bands[name],), name
        assert image.georef.transform == scene.georef.transform, name
        assert np.asarray(image.data).size  # the data itself reads
    assert kapy.read_endmembers(report["results"]["endmembers"]).matrix.shape == (bands["denoised"], 4)


def test_every_figure_and_the_text_report_are_written(job):
    out, _, report = job
    assert sorted(os.path.basename(path) for path in report["figures"]) == sorted(FIGURES)
    for name in FIGURES:
        path = out / name
        with open(path, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", name
        assert path.stat().st_size > 10_000, name  # a picture, not an empty canvas
    text = (out / "report.txt").read_text(encoding="utf-8")
    for phrase in ("Noise", "PSNR as delivered", "spectral angles", "RMSE", "achievable segmentation accuracy",
                   "EPSG:32633", "peak MiB"):
        assert phrase in text


def test_a_build_without_a_package_stops_the_job_with_one_clear_line(tmp_path):
    completed = subprocess.run(
        [sys.executable, RUN_DEMO, "--reduced", "--build-dir", str(tmp_path / "build"), "--out", str(tmp_path / "out")],
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    assert completed.stderr == (f"run_demo: no package with a bootstrap_installer under {tmp_path}/build/package; "
                                f"build it first: cmake --build {tmp_path}/build\n")
    assert not (tmp_path / "out" / "report.txt").exists()
