"""The main job end to end on the reduced scene: install from the package,
run the four plug-ins from the installed folder, and check the report's
figures against bounds that follow from how the scene is made."""

import glob
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kapy
from conftest import BUILD_DIR, PLUGIN_DIR, SOURCE_DIR

RUN_DEMO = os.path.join(SOURCE_DIR, "demo", "run_demo.py")
PLUGINS = ("ngmeet_denoise", "slic_segment", "ncls_unmix", "fcls_unmix", "fcls_exact")
FIGURES = ("denoising.png", "superpixels.png", "abundances.png", "endmembers.png")
SEED = 2


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    missing = [name for name in PLUGINS if not os.path.isfile(os.path.join(PLUGIN_DIR, name + ".so"))]
    if missing:
        pytest.skip("plug-ins not built yet: " + ", ".join(missing))
    if not glob.glob(os.path.join(BUILD_DIR, "package", "*.app", "Contents", "MacOS", "bootstrap_installer")):
        pytest.skip(f"the package is not built in {BUILD_DIR}/package")
    out = tmp_path_factory.mktemp("demo")
    env = dict(os.environ, KAPHOST_PLUGIN_PATH="")  # nothing but the installed folder may serve the plug-ins
    completed = subprocess.run(
        [sys.executable, RUN_DEMO, "--reduced", "--seed", str(SEED), "--threads", "2",
         "--build-dir", BUILD_DIR, "--out", str(out)],
        capture_output=True, text=True, env=env, timeout=240)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    with open(out / "report.json", encoding="utf-8") as f:
        report = json.load(f)
    return out, completed.stdout, report


@pytest.fixture(scope="module")
def scene(job):
    """The same scene the job drew, from the same preset and seed."""
    sys.path.insert(0, os.path.dirname(RUN_DEMO))
    try:
        import run_demo
    finally:
        sys.path.remove(os.path.dirname(RUN_DEMO))
    p = run_demo.PRESETS["reduced"]
    return kapy.make_scene(seed=SEED, rows=p["rows"], cols=p["cols"], bands=p["bands"],
                           endmember_count=p["endmember_count"], region_count=p["region_count"], sigma=p["sigma"])


def test_every_step_shows_progress_and_the_plugins_come_from_the_installed_folder(job):
    out, stdout, report = job
    for number in range(1, 8):
        assert f"[{number}/7]" in stdout
    assert stdout.count("done in") == 7
    assert report["plugin_dir"] == str(out / "plugins")
    assert sorted(report["plugins"]) == sorted(PLUGINS)
    for path in report["plugins"].values():
        assert os.path.dirname(path) == str(out / "plugins") and os.path.isfile(path)
    assert set(report["seconds"]) == {"scene", "install", "denoise", "superpixels", "ncls", "fcls", "figures"}
    assert all(seconds >= 0 for seconds in report["seconds"].values())


def test_denoising_gains_more_than_subspace_projection_alone_would(job):
    _, _, report = job
    # The clean cube has rank 4 (four endmembers); the last iteration works in
    # a 10-dimensional subspace of 60 bands, whose projection alone keeps a
    # sixth of white noise: 10*log10(6) = 7.8 dB. Anything short of 6 dB means
    # the denoiser is not working, whatever its patch phases do.
    gain = report["psnr_denoised_db"] - report["psnr_noisy_db"]
    assert gain > 6.0, report


def test_superpixels_follow_the_region_boundaries(job):
    _, _, report = job
    # 60 segments requested: the seed grid and the connectivity clean-up move
    # the count, but not by a factor of two.
    assert 30 <= report["superpixel_count"] <= 120
    # Equal rectangles of the same count ignore the content; segments that
    # follow the spectra must do clearly better, and with six large regions
    # and superpixels of about 40 pixels no more than 5 % of the pixels may
    # sit in superpixels that straddle a boundary.
    assert report["asa"] >= 0.95, report
    assert report["asa"] >= report["asa_blocks"] + 0.03, report


def test_abundances_beat_the_uninformed_guess_and_fcls_stays_on_the_simplex(job, scene):
    _, _, report = job
    p = scene.endmembers.shape[1]
    uniform_rmse = kapy.abundance_rmse(scene.abundances, np.full(scene.abundances.shape, 1.0 / p))
    assert report["rmse_ncls"] < 0.5 * uniform_rmse, (report, uniform_rmse)
    assert report["rmse_fcls"] < 0.5 * uniform_rmse, (report, uniform_rmse)
    # Unmixing the denoised cube must beat unmixing the noisy one.
    assert report["rmse_fcls"] < report["rmse_fcls_noisy"]
    assert report["fcls_min"] >= -1e-12
    assert report["fcls_sum_error"] <= 1e-9


def test_every_figure_and_the_text_report_are_written(job):
    out, _, report = job
    assert sorted(os.path.basename(path) for path in report["figures"]) == sorted(FIGURES)
    for name in FIGURES:
        path = out / name
        with open(path, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", name
        assert path.stat().st_size > 10_000, name  # a picture, not an empty canvas
    text = (out / "report.txt").read_text(encoding="utf-8")
    for phrase in ("PSNR noisy", "superpixels", "achievable segmentation accuracy", "NCLS", "FCLS",
                   "Wall time per step"):
        assert phrase in text


def test_a_build_without_a_package_stops_the_job_with_one_clear_line(tmp_path):
    completed = subprocess.run(
        [sys.executable, RUN_DEMO, "--reduced", "--build-dir", str(tmp_path / "build"), "--out", str(tmp_path / "out")],
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    assert completed.stderr == (f"run_demo: no package with a bootstrap_installer under {tmp_path}/build/package; "
                                f"build it first: cmake --build {tmp_path}/build\n")
    assert not (tmp_path / "out" / "report.txt").exists()
