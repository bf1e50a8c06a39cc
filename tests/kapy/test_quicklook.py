"""kapy.quicklook and ``kapy quicklook``: each kind of file drawn as a PNG of
the size it states, no-data grey, bands chosen by wavelength, and refusals
that write nothing."""

import os
import re

import matplotlib.image
import numpy as np
import pytest

import kapy
from build_tree import require_plugin
from kapy import io, pictures
from kapy.cli import main

ROWS, COLS, BANDS = 45, 35, 40
NO_DATA_RGB = np.array(pictures.NO_DATA_RGB)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """scene.hdr (wavelengths 400-2500 nm, no data -9999 outside a swath),
    abundances.tif (kapy's fcls of it), labels.tif (kapy's superpixels)."""
    folder = tmp_path_factory.mktemp("quicklook")
    truth = kapy.make_scene(seed=3, rows=ROWS, cols=COLS, n_bands=BANDS, n_endmembers=3, sigma=0.01,
                            swath_tilt_deg=15)
    paths = kapy.write_scene(folder / "scene", truth)
    scene = io.read_image(paths["scene"])
    require_plugin("fcls_exact")
    io.write_image(folder / "abundances.tif", kapy.fcls(truth.endmembers, scene))
    require_plugin("slic_segment")
    io.write_image(folder / "labels.tif", kapy.superpixels(scene, 40)[0])
    return folder, paths["scene"], truth.valid


def png(path):
    return matplotlib.image.imread(str(path))[:, :, :3]


# Scenes this small are enlarged by 400 // longer side, pixel for pixel.
FACTOR = 400 // max(ROWS, COLS)


@pytest.mark.parametrize("name, kwargs, kind, description", [
    ("scene", {}, "image", r"false colour \(SWIR, NIR, red, 16\d\d, 8\d\d, 6\d\d nm\)"),
    ("scene", dict(bands=[3, 2, 1]), "image", r"false colour \(bands 4, 3, 2\)"),
    ("abundances.tif", {}, "abundances", r"3 abundance maps"),
    ("labels.tif", {}, "labels", r"\d+ labels in colours"),
    ("labels.tif", dict(over="scene"), "labels", r"\d+ labels over .*scene.hdr \(SWIR, NIR, red"),
])
def test_each_kind_is_told_from_its_file_and_drawn_at_the_size_stated(files, tmp_path, name, kwargs, kind,
                                                                      description):
    folder, scene, valid = files
    source = scene if name == "scene" else folder / name
    kwargs = {key: scene if value == "scene" else value for key, value in kwargs.items()}
    drawn = kapy.quicklook(source, tmp_path / "out.png", **kwargs)
    assert drawn.kind == kind
    assert re.search(description, drawn.description), drawn.description
    picture = png(tmp_path / "out.png")
    assert picture.shape[:2] == drawn.size
    if kind == "abundances":
        # Two maps a row, each at least a pixel per scene pixel, one colour bar.
        assert drawn.size[1] > 2 * COLS and drawn.size[0] > 2 * ROWS
        return
    assert drawn.size == (ROWS * FACTOR, COLS * FACTOR)
    # No-data pixels are grey (boundaries aside, drawn only between labels).
    outside = pictures.enlarge(~valid, FACTOR)
    grey = np.all(np.abs(picture - NO_DATA_RGB) < 0.01, axis=2)
    assert grey[outside].mean() > 0.9 and grey[~outside].mean() < 0.05


@pytest.mark.parametrize("low, high, bad, expected", [
    (400, 2500, (), "SWIR, NIR, red, 1650, 850, 650 nm"),
    (400, 1000, (), "colour infrared, 860, 650, 550 nm"),
    (400, 700, (), "true colour, 640, 550, 470 nm"),
    (400, 2500, (44, 45, 46), "SWIR, NIR, red, 1650, 830, 650 nm"),   # 840 to 860 nm marked bad
    (None, None, (), "bands 31, 21, 11"),
    (None, None, (30,), "bands 32, 21, 11"),
])
def test_bands_are_chosen_by_wavelength_leaving_bad_bands_out(low, high, bad, expected):
    n_bands = 41 if low is None else int((high - low) / 10) + 1
    wavelengths = None if low is None else np.linspace(low, high, n_bands)
    usable = np.ones(n_bands, dtype=bool)
    usable[list(bad)] = False
    bands, shown = pictures.colour_bands(wavelengths, n_bands, usable)
    assert shown == expected and not set(bands) & set(bad)


def test_a_long_scene_is_drawn_from_every_kth_pixel(tmp_path):
    np.save(tmp_path / "long.npy", np.random.default_rng(0).random((5000, 12, 3)).astype(np.float32) + 2)
    drawn = kapy.quicklook(tmp_path / "long.npy", tmp_path / "long.png")
    assert drawn.kind == "image" and drawn.size == (1667, 4) == png(tmp_path / "long.png").shape[:2]


REFUSALS = [
    ("not a png", dict(output="out.jpg"), r"out.jpg: a picture is written as .png; name the output e.g. .*out.png"),
    ("unknown kind", dict(kind="rgb"), r"quicklook: kind must be one of 'image', 'abundances', 'labels', got 'rgb'"),
    ("falling percentiles", dict(percentiles=(98, 2)), r"quicklook: percentiles must rise, got \(98, 2\)"),
    ("percentile beyond 100", dict(percentiles=(2, 101)), r"quicklook: percentiles must be from 0 to 100, got 101"),
    ("two bands", dict(bands=[1, 2]), r"quicklook: bands must be three \(red, green, blue\), got 2"),
    ("band beyond the cube", dict(bands=[1, 2, 40]), r"quicklook: bands must be from 0 to 39, got 40"),
    ("labels over another grid", dict(source="labels.tif", over="small.npy"),
     r"small.npy: is 4 x 5 pixels but the label map .*labels.tif is 45 x 35"),
    ("labels of several bands", dict(kind="labels"), r"quicklook: a label map has one band, .*scene.hdr has 40"),
    ("no pixel with data", dict(nodata=-9999, source="void.npy"), r"quicklook: no pixel of .*void.npy holds data"),
]


@pytest.mark.parametrize("kwargs, message", [case[1:] for case in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_name_the_argument_and_write_nothing(files, tmp_path, kwargs, message):
    folder, scene, _ = files
    np.save(tmp_path / "small.npy", np.ones((4, 5, 3)))
    np.save(tmp_path / "void.npy", np.full((4, 5, 3), -9999.0))
    kwargs = dict(kwargs)
    output = tmp_path / kwargs.pop("output", "out.png")
    source = kwargs.pop("source", None)
    source = scene if source is None else folder / source if source.endswith(".tif") else tmp_path / source
    if "over" in kwargs:
        kwargs["over"] = tmp_path / kwargs["over"]
    before = sorted(os.listdir(tmp_path))
    with pytest.raises((ValueError, TypeError, io.ImageFileError), match=message):
        kapy.quicklook(source, output, **kwargs)
    assert sorted(os.listdir(tmp_path)) == before


def test_the_command_draws_and_says_what(files, tmp_path, capsys):
    folder, scene, _ = files
    assert main(["quicklook", str(folder / "labels.tif"), str(tmp_path / "labels.png"), "--over", scene,
                 "--rgb", "30,20,10", "--percentiles", "1,99"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"{tmp_path / 'labels.png'}: ") and "over" in out and "(bands 30, 20, 10)" in out
    assert out.rstrip().endswith(f"{COLS * FACTOR} x {ROWS * FACTOR} pixels")
    assert png(tmp_path / "labels.png").shape[:2] == (ROWS * FACTOR, COLS * FACTOR)
    assert main(["quicklook", scene, str(tmp_path / "scene.tif")]) == 1
    assert "a picture is written as .png" in capsys.readouterr().err
