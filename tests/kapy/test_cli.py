"""The kapy command end to end on a small ENVI scene: each subcommand once,
the results against the Python functions, georeferencing carried over, and
the exit status and message of each kind of refusal."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
import rasterio
from rasterio.crs import CRS

import kapy
from build_tree import BUILD_DIR, require_plugin
from scene_files import BAD_FILES, MAP_INFO, write_bad_scene, write_envi_by_hand
from kapy import io
from kapy.cli import main
from kapy.io import describe

BANDS = 30
BAD_BANDS = (0, 29)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """scene.hdr (40 x 36 x 30 float32, wavelengths, bbl, UTM georeferencing)
    and its endmembers as em.npy (bands x p) and em.csv (with wavelengths)."""
    folder = tmp_path_factory.mktemp("cli")
    truth = kapy.make_scene(seed=4, rows=40, cols=36, n_bands=BANDS, n_endmembers=3, sigma=0.02)
    bbl = ", ".join("0" if b in BAD_BANDS else "1" for b in range(BANDS))
    wavelengths = ", ".join(repr(float(w)) for w in truth.wavelengths_nm)
    crs = CRS.from_epsg(32633).to_wkt()
    write_envi_by_hand(folder, truth.noisy.astype(np.float32), interleave="bil",
                       extra=(f"wavelength = {{{wavelengths}}}\nwavelength units = Nanometers\nbbl = {{{bbl}}}\n"
                              f"map info = {MAP_INFO}\ncoordinate system string = {{{crs}}}\n"
                              "description = {cli test scene}\n"))
    np.save(folder / "em.npy", truth.endmembers)
    rows = ["wavelength (nm),a,b,c"] + [",".join(repr(float(v)) for v in (w, *e))
                                        for w, e in zip(truth.wavelengths_nm, truth.endmembers)]
    (folder / "em.csv").write_text("\n".join(rows) + "\n")
    np.save(folder / "guide.npy", truth.noisy[:, :, 5])
    return folder


def kapy_command(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kapy", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def test_info_prints_the_metadata(files):
    done = kapy_command("info", "scene.hdr", cwd=files)
    assert done.returncode == 0, done.stderr
    for text in ("40 rows x 36 columns x 30 bands, float32", "ENVI, bil, little-endian",
                 "wavelengths:    400 to 2500 Nanometers", "bad bands:      2: 1, 30", "EPSG:32633",
                 "origin (500000, 4e+06), pixel 30 x 30", "cli test scene"):
        assert text in done.stdout


@pytest.mark.parametrize("selection", [[], ["--bands", "2-5,9", "--drop-bad-bands"]])
def test_info_describes_a_scene_from_its_header_alone(files, tmp_path, monkeypatch, capsys, selection):
    scene = io.read_image(files / "scene.hdr")
    io.write_image(tmp_path / "scene.tif", scene)
    eager = io.read_image(tmp_path / "scene.tif")
    if selection:
        eager = eager.select_bands(np.array([1, 2, 3, 4, 8])).drop_bad_bands()
    monkeypatch.setattr("rasterio.io.DatasetReader.read", lambda *args, **kwargs: pytest.fail("a pixel was read"))
    assert main(["info", str(tmp_path / "scene.tif"), *selection]) == 0
    assert capsys.readouterr().out.splitlines() == [f"{label + ':':<16}{value}" for label, value in describe(eager)]


@pytest.mark.parametrize("command, output, plugin", [
    (("denoise", "--sigma", "0.02", "--n-iterations", "2", "--threads", "2"), "denoised.tif", "ngmeet_denoise"),
    (("segment", "--n-segments", "30", "--no-progress"), "labels.tif", "slic_segment"),
    (("segment", "--n-segments", "30", "--compactness", "0.01", "--guide", "guide.npy"), "compact.tif",
     "slic_segment"),
    (("unmix", "--endmembers", "em.csv", "--drop-bad-bands"), "fcls.hdr", "fcls_exact"),
    (("unmix", "--endmembers", "em.npy", "--method", "ncls", "--bands", "2-29", "--format", "envi"), "ncls.dat",
     "ncls_unmix"),
])
def test_each_subcommand_matches_the_python_function(files, command, output, plugin):
    require_plugin(plugin)
    done = kapy_command(command[0], "scene.hdr", output, *command[1:], cwd=files)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "", "no bar when standard error is not a terminal"
    scene = io.read_image(files / "scene.hdr")
    result = io.read_image(files / output)
    cube = np.asarray(scene.data)
    good = [b for b in range(BANDS) if b not in BAD_BANDS]
    if command[0] == "denoise":
        expected = kapy.denoise_ngmeet(cube, sigma=0.02, n_iterations=2)
        assert np.array_equal(result.wavelengths, scene.wavelengths)
    elif command[0] == "segment":
        extra = dict(compactness=0.01, guide=np.load(files / "guide.npy")) if "--guide" in command else {}
        expected = kapy.superpixels(cube, n_segments=30, **extra)[0][:, :, None]
        assert result.dtype == np.int32
    else:
        endmembers = np.load(files / "em.npy")[good]
        solve = kapy.fcls if "ncls" not in command else kapy.ncls
        expected = solve(endmembers, cube[:, :, good]).astype(np.float32)  # abundances are written as float32
        assert result.band_names == (("a", "b", "c") if "em.csv" in command else
                                     ("endmember 1", "endmember 2", "endmember 3"))
        assert result.wavelengths is None
    np.testing.assert_array_equal(result.data, expected)
    # The georeferencing goes along: GeoTIFF by CRS and transform, ENVI by its own fields.
    assert CRS.from_wkt(result.georef.crs) == CRS.from_epsg(32633)
    assert result.georef.transform == scene.georef.transform
    if output.endswith((".hdr", ".dat")):
        assert result.georef.envi_fields == scene.georef.envi_fields
    else:
        with rasterio.open(files / output) as dataset:
            assert dataset.crs == CRS.from_epsg(32633)


def test_endmembers_take_threads_and_progress_for_the_finder_that_runs_in_parallel(files, capsys, monkeypatch):
    require_plugin("minvol_endmembers")
    monkeypatch.chdir(files)
    for threads in ("1", "3"):
        assert main(["endmembers", "scene.hdr", f"minvol{threads}.npy", "--n-endmembers", "3", "--find", "minvol",
                     "--threads", threads, "--no-progress"]) == 0
    assert capsys.readouterr().err == ""
    np.testing.assert_array_equal(np.load(files / "minvol1.npy"), np.load(files / "minvol3.npy"))
    seen = []
    kapy.endmembers(np.asarray(io.read_image(files / "scene.hdr").data), 3, "minvol",
                    progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1]


def test_endmembers_found_in_the_scene_are_written_and_unmix_finds_them_itself(files):
    require_plugin("fcls_exact")
    done = kapy_command("endmembers", "scene.hdr", "found.csv", "--n-endmembers", "3", "--drop-bad-bands", cwd=files)
    assert done.returncode == 0, done.stderr
    assert "found.csv: 3 endmembers of 28 bands (vca)" in done.stdout
    scene = io.read_image(files / "scene.hdr").drop_bad_bands()
    cube = np.asarray(scene.data)
    expected = kapy.endmembers(cube, 3)
    written = io.read_endmembers(files / "found.csv")
    np.testing.assert_array_equal(written.matrix, expected)
    np.testing.assert_array_equal(written.wavelengths, scene.wavelengths)

    done = kapy_command("unmix", "scene.hdr", "found.tif", "--n-endmembers", "3", "--drop-bad-bands", cwd=files)
    assert done.returncode == 0, done.stderr
    assert "scene.hdr: 3 endmembers found (vca)" in done.stdout
    np.testing.assert_array_equal(io.read_image(files / "found.tif").data, kapy.fcls(expected, cube).astype(np.float32))


def test_unmix_without_endmembers_prints_the_count_and_warns_when_the_counts_disagree(files, tmp_path, capsys,
                                                                                      monkeypatch):
    require_plugin("minvol_endmembers")
    for name in ("scene.hdr", "scene.img"):
        os.symlink(files / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    assert main(["unmix", "scene.hdr", "found.tif", "--drop-bad-bands"]) == 0
    out, err = capsys.readouterr()
    cube = np.asarray(io.read_image(files / "scene.hdr").drop_bad_bands().data)
    details = kapy.estimate_count(cube, return_details=True)
    line = re.search(r"^scene.hdr: (\d+) materials \(geometric count; geometric (\d+), hysime (\d+), hfc (\d+); "
                     r"spread (\d+) to (\d+)\)$", out, re.M)
    assert line, out
    assert [int(v) for v in line.groups()] == [3, 3, details["estimates"]["hysime"], details["estimates"]["hfc"],
                                               *details["spread"]]
    assert io.read_image(tmp_path / "found.tif").data.shape[2] == 3
    assert ("warning: the counts disagree" in err) == details["disagree"]

    disagreeing = dict(details, estimates={"geometric": 3, "hysime": 7, "hfc": 3}, spread=(3, 7), disagree=True)
    monkeypatch.setattr("kapy.cli.endmembers.estimate_count", lambda *args, **kwargs: disagreeing)
    assert main(["unmix", "scene.hdr", "again.tif", "--drop-bad-bands"]) == 0
    assert ("scene.hdr: warning: the counts disagree by more than 2x (3 to 7); the geometric count is used, "
            "--n-endmembers sets it\n") in capsys.readouterr().err


def test_denoise_without_sigma_prints_the_levels_it_estimated(files):
    require_plugin("ngmeet_denoise")
    done = kapy_command("denoise", "scene.hdr", "estimated.tif", "--n-iterations", "2", "--drop-bad-bands",
                        cwd=files)
    assert done.returncode == 0, done.stderr
    cube = np.asarray(io.read_image(files / "scene.hdr").drop_bad_bands().data)
    expected, levels = kapy.denoise_ngmeet(cube, n_iterations=2, return_sigma=True)
    assert np.array_equal(io.read_image(files / "estimated.tif").data, expected)
    assert f"estimated.tif: noise level estimated, {levels[0]:.6g} in every band" in done.stdout


@pytest.fixture(scope="module")
def swath(files):
    """swath.hdr: scene.hdr with its first ten rows outside the swath (-9999,
    the file's data ignore value), and the cube as read."""
    cube = np.asarray(io.read_image(files / "scene.hdr").data).copy()
    cube[:10] = -9999.0
    write_envi_by_hand(files, cube, extra="data ignore value = -9999\n", name="swath")
    return cube


@pytest.mark.parametrize("command, plugin", [
    (("denoise", "--sigma", "0.02", "--n-iterations", "2"), "ngmeet_denoise"),
    (("segment", "--n-segments", "30"), "slic_segment"),
    (("unmix", "--endmembers", "em.npy"), "fcls_unmix"),
])
def test_the_files_nodata_value_keeps_pixels_out_of_every_subcommand(files, swath, command, plugin, monkeypatch):
    require_plugin(plugin)
    # Blocks of four rows: the first ones lie wholly outside the swath.
    blocks = io.Image.row_blocks
    monkeypatch.setattr(io.Image, "row_blocks", lambda image: blocks(image, max_bytes=4 * 36 * BANDS * 8))
    monkeypatch.chdir(files)
    output = f"swath-{command[0]}.tif"
    assert main([command[0], "swath.hdr", output, *command[1:]]) == 0
    result = io.read_image(files / output).data
    inside = swath[10:]
    if command[0] == "denoise":
        assert np.all(result[:10] == -9999)
        expected = kapy.denoise_ngmeet(swath, 0.02, nodata=-9999, n_iterations=2)
    elif command[0] == "segment":
        assert np.all(result[:10] == 0) and np.all(result[10:] > 0)
        expected = kapy.superpixels(swath, n_segments=30, nodata=-9999)[0][:, :, None]
    else:
        assert np.isnan(result[:10]).all()
        expected = np.concatenate([np.full((10, 36, 3), np.nan), kapy.fcls(np.load(files / "em.npy"), inside)])
        expected = expected.astype(np.float32)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("argv", [
    [],                                                            # no subcommand
    ["info", "scene.hdr", "--bands", "3-x"],
    ["unmix", "scene.hdr", "out.tif", "--endmembers", "em.npy", "--method", "pca"],
    ["unmix", "scene.hdr", "out.tif", "--endmembers", "em.npy", "--n-endmembers", "3"],
], ids=["none", "bad band list", "bad method", "a count with endmembers given"])
def test_usage_errors_exit_2(files, argv, capsys, monkeypatch):
    monkeypatch.chdir(files)
    with pytest.raises(SystemExit) as exit_status:
        main(argv)
    assert exit_status.value.code == 2
    err = capsys.readouterr().err
    assert "usage: kapy" in err
    if "--n-endmembers" in argv:
        assert "--n-endmembers 3 is for endmembers found in the scene, but --endmembers em.npy gives them" in err
    assert not os.path.exists(files / "out.tif")


def test_version_and_option_help_say_what_and_by_default_what(capsys):
    with pytest.raises(SystemExit) as exit_status:
        main(["--version"])
    assert exit_status.value.code == 0
    cache = open(os.path.join(BUILD_DIR, "CMakeCache.txt")).read()
    assert capsys.readouterr().out == f"kapy {kapy.__version__}\n"
    assert f"CMAKE_PROJECT_VERSION:STATIC={kapy.__version__}\n" in cache, "the build's version is kapy's"
    with pytest.raises(SystemExit):
        main(["denoise", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    for words in ("--patch-size PATCH_SIZE side of the square spatial patches in pixels, 1 .. min(rows, cols) "
                  "(default: 5)", "--sigma SIGMA standard deviation of the noise in the scene's units",
                  "(default: 5, or as many as the bands allow"):
        assert words in text
    assert "denoise_ngmeet's" not in text


def test_info_wraps_band_names_and_a_geotiff_without_a_crs_gets_a_note(tmp_path, capsys):
    require_plugin("slic_segment")
    names = tuple(f"reflectance band {b + 1} (corrected)" for b in range(40))
    cube = kapy.make_scene(seed=2, rows=16, cols=16, n_bands=40).clean.astype(np.float32)
    io.write_image(tmp_path / "plain.tif", io.Image(cube, io.Metadata(band_names=names)))
    assert main(["info", str(tmp_path / "plain.tif")]) == 0
    out = capsys.readouterr().out.splitlines()
    assert max(map(len, out)) <= 100
    named = " ".join(line for line in out if not line[:16].strip() or line.startswith("band names:"))
    assert named.split() == ("band names: " + ", ".join(names)).split()
    assert main(["segment", str(tmp_path / "plain.tif"), str(tmp_path / "labels.tif"), "--n-segments", "4"]) == 0
    assert capsys.readouterr().err == (f"kapy segment: note: {tmp_path / 'plain.tif'}: a GeoTIFF without a "
                                       "coordinate reference system; the results carry none either\n")


REFUSALS = [(kind, ["info"], message) for kind, message in BAD_FILES] + [
    ("no bands left", ["info", "--bands", "1,30", "--drop-bad-bands"],
     r"scene.hdr: every one of the 2 bands is marked bad \(bbl\); no bands left after dropping bad bands"),
    ("band beyond the file", ["info", "--bands", "31"], r"scene.hdr: --bands names band 31, but the file has 30"),
    ("endmember bands", ["unmix", "--endmembers", "em5.npy"],
     r"em5.npy: has 5 bands \(rows\), but the scene scene.hdr has 30, and the endmembers carry no wavelengths"),
    ("output format", ["segment"], r"out.xyz: cannot tell the output format from the extension '.xyz'"),
    ("guide of several bands", ["segment", "--guide", "scene.hdr"],
     r"scene.hdr: --guide takes a one-band image, this one has 30 bands; write the band to use"),
    ("guide off the grid", ["segment", "--guide", "em5.npy"],
     r"em5.npy: --guide is 5 x 3 pixels but the scene is 40 x 36; give a guide on the scene's grid"),
    ("negative compactness", ["segment", "--compactness", "-1"],
     r"superpixels: compactness must be from 0 to 1e\+06, got -1"),
    ("endmember file", ["unmix", "--endmembers", "missing.csv"], r"missing.csv: no such file"),
    ("endmembers in other units", ["unmix", "--endmembers", "em_percent.npy"],
     r"fcls: pixels and endmembers are in different units: the bright pixels' values are about [\d.]+, the "
     r"endmembers' [\d.]+, [\d.]+ times smaller \(more than 50\)"),
    ("endmember output", ["endmembers"], r"out.tif: endmembers are written as .csv or .npy"),
]


@pytest.mark.parametrize("kind, argv, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_exit_1_naming_the_file_and_write_nothing(files, tmp_path, capsys, monkeypatch, kind, argv,
                                                          message):
    monkeypatch.chdir(tmp_path)
    scene = "scene.hdr"
    if kind in dict(BAD_FILES):
        scene = os.path.basename(write_bad_scene(tmp_path, kind))
    else:
        for name in ("scene.hdr", "scene.img", "em.npy"):
            os.symlink(files / name, tmp_path / name)
        np.save(tmp_path / "em5.npy", np.ones((5, 3)))
        np.save(tmp_path / "em_percent.npy", np.load(files / "em.npy") * 100)
    before = sorted(os.listdir(tmp_path))
    output = [] if argv[0] == "info" else ["out.xyz" if kind == "output format" else "out.tif"]
    assert main([argv[0], scene, *output, *argv[1:]]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"kapy {argv[0]}: error: ") and err.count("\n") == 1
    assert re.search(message, err), err
    assert sorted(os.listdir(tmp_path)) == before


def test_a_failure_while_solving_leaves_the_earlier_output_and_no_scraps(files, tmp_path, capsys, monkeypatch):
    for name in ("scene.hdr", "scene.img", "em.npy"):
        os.symlink(files / name, tmp_path / name)
    (tmp_path / "out.hdr").write_text("an earlier result\n")
    before = sorted(os.listdir(tmp_path))

    def failing_solver(*args, **kwargs):
        raise RuntimeError("kaphost: the solver failed")

    monkeypatch.setattr("kapy.out_of_core.fcls", failing_solver)
    monkeypatch.chdir(tmp_path)
    assert main(["unmix", "scene.hdr", "out.hdr", "--endmembers", "em.npy"]) == 1
    assert "the solver failed" in capsys.readouterr().err
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "out.hdr").read_text() == "an earlier result\n"


@pytest.mark.parametrize("argv, dest, value", [
    (("denoise", "in.hdr", "out.tif", "--iteration-count", "2"), "n_iterations", 2),
    (("endmembers", "in.hdr", "out.csv", "--n", "3"), "n_endmembers", 3),
])
def test_renamed_flags_are_taken_for_a_release_with_a_note(argv, dest, value, capsys):
    from kapy.cli import build_parser

    args = build_parser().parse_args(argv)
    assert getattr(args, dest) == value
    assert f"kapy {argv[0]}: {argv[3]} is now --{dest.replace('_', '-')}" in capsys.readouterr().err
