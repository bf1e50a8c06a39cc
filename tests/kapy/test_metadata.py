"""A scene's own metadata drives every call: the README's examples on an
ENVI scene as users hold them (int16 reflectance x 10000 with its factor in
the header, a no-data border, wavelengths, a map grid), in Python and on
the command line alike, and what the metadata decides (scale, no-data,
values a method cannot take, defaults that must fit the bands)."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
import rasterio

import kapy
from build_tree import require_plugin
from kapy import io
from kapy._notes import KapyNote
from scene_files import MAP_INFO, write_envi_by_hand

BANDS = 30
NODATA = -9999
BORDER = 4          # rows of no data at the top
SIGMA = 0.02        # in reflectance, the scene's units once its factor is applied


def stored(reflectance):
    """Reflectance as the file stores it: int16 x 10000."""
    return np.round(reflectance * 10000).astype(np.int16)


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """scene.hdr (int16 x 10000, data ignore value, wavelengths, map info)
    with dark zeros and one negative outlier among its pixels; library.csv
    (its endmembers in 0 .. 1 with wavelengths); the truth."""
    folder = tmp_path_factory.mktemp("metadata")
    truth = kapy.make_scene(seed=7, rows=40, cols=36, n_bands=BANDS, n_endmembers=3, sigma=SIGMA)
    raw = stored(np.clip(truth.noisy, 0.0, None))
    raw[10, 5:9] = 0          # dark pixels
    raw[20, 20, 3] = -1322    # an outlier such as denoising leaves
    raw[:BORDER] = NODATA
    wavelengths = ", ".join(repr(float(w)) for w in truth.wavelengths_nm)
    write_envi_by_hand(folder, raw, extra=(f"wavelength = {{{wavelengths}}}\nwavelength units = Nanometers\n"
                                           f"map info = {MAP_INFO}\ndata ignore value = {NODATA}\n"
                                           "reflectance scale factor = 10000\n"))
    rows = ["wavelength (nm),rock,tree,water"] + [",".join(repr(float(v)) for v in (w, *e))
                                                  for w, e in zip(truth.wavelengths_nm, truth.endmembers)]
    (folder / "library.csv").write_text("\n".join(rows) + "\n")
    return folder, raw, truth


def kapy_command(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kapy", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def test_the_file_is_read_in_its_units_and_says_so(scene):
    folder, raw, _ = scene
    image = kapy.read_image(folder / "scene.hdr")
    assert image.dtype == np.float32 and image.stored_dtype == np.int16
    inside = raw[BORDER:].astype(np.float64) / 10000
    np.testing.assert_allclose(image.data[BORDER:], inside, rtol=1e-6)
    assert np.all(image.data[:BORDER] == NODATA), "no-data pixels keep the value that marks them"
    lazy = io.read_lazy_image(folder / "scene.hdr", chunk_rows=7)
    np.testing.assert_array_equal(lazy.data.compute(), image.data)
    np.testing.assert_array_equal(np.concatenate([b for _, _, b in image.row_blocks(max_bytes=4096)]), image.data)
    done = kapy_command("info", "scene.hdr", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert "int16 read as float32" in done.stdout
    assert "scale:          reflectance scale factor 10000: values are stored x 0.0001" in done.stdout


def test_a_geotiffs_band_scale_and_offset_are_applied_as_the_header_states_them(tmp_path):
    stored = np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4) * 100
    stored[0, 0] = 65535
    with rasterio.open(tmp_path / "scaled.tif", "w", driver="GTiff", width=3, height=2, count=4, dtype="uint16",
                       nodata=65535) as dataset:
        dataset.write(stored.transpose(2, 0, 1))
        dataset.scales = [1e-4, 1e-4, 2e-4, 2e-4]
        dataset.offsets = [0.0, 0.0, 0.0, -0.01]
    image = kapy.read_image(tmp_path / "scaled.tif")
    expected = stored * np.array([1e-4, 1e-4, 2e-4, 2e-4]) + np.array([0.0, 0.0, 0.0, -0.01])
    np.testing.assert_allclose(image.data[0, 1:], expected[0, 1:], rtol=1e-6)
    assert np.all(image.data[0, 0] == 65535) and image.dtype == np.float32
    assert image.scaling.describe() == ("band scale and offset: values are stored x 0.0001 to 0.0002 + -0.01 to 0 "
                                        "(applied when read)")


def _python_example(name, folder):
    """What the README's Python lines give for the command ``name``."""
    scene = kapy.read_image(folder / "scene.hdr")
    if name == "denoise":
        return kapy.denoise_ngmeet(scene.drop_bad_bands(), sigma=SIGMA)
    if name == "segment":
        return kapy.superpixels(scene, n_segments=300)[0]
    if name == "unmix":
        return kapy.fcls(kapy.read_endmembers(folder / "library.csv"), scene.select_bands(np.arange(28)))
    return kapy.endmembers(scene, 3)


# The README's command lines, and what each result's metadata must say.
README_EXAMPLES = [
    ("denoise", ["scene.hdr", "denoised.tif", "--sigma", SIGMA, "--drop-bad-bands"], "ngmeet_denoise"),
    ("segment", ["scene.hdr", "labels.tif", "--n-segments", 300], "slic_segment"),
    ("unmix", ["scene.hdr", "abundances.hdr", "--endmembers", "library.csv", "--method", "fcls", "--bands", "1-28"],
     "fcls_exact"),
    ("endmembers", ["scene.hdr", "endmembers.csv", "--n-endmembers", 3], None),
]


@pytest.mark.parametrize("name, argv, plugin", README_EXAMPLES, ids=[e[0] for e in README_EXAMPLES])
def test_readme_examples_give_the_same_results_in_python_and_on_the_command_line(scene, name, argv, plugin):
    folder, _, _ = scene
    if plugin:
        require_plugin(plugin)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KapyNote)
        expected = _python_example(name, folder)
    done = kapy_command(name, *argv, cwd=folder)
    assert done.returncode == 0, done.stderr
    if name == "endmembers":
        written = io.read_endmembers(folder / argv[1])
        np.testing.assert_array_equal(written.matrix, expected)
        assert 0 < written.matrix.max() < 1.5, "endmembers in reflectance, the scene's units"
        return
    result = io.read_image(folder / argv[1])
    assert isinstance(expected, io.Image)
    np.testing.assert_array_equal(result.data, expected.data)
    assert result.dtype == expected.dtype == {"denoise": np.float32, "segment": np.int32, "unmix": np.float32}[name]
    missing = result.data[:BORDER]
    if name == "denoise":
        assert result.nodata == expected.nodata == NODATA and np.all(missing == NODATA)
        assert np.array_equal(result.wavelengths, expected.wavelengths)
        assert 0 < np.nanmax(result.data[BORDER:]) < 1.5, "denoised in reflectance"
    elif name == "segment":
        assert result.nodata == expected.nodata == 0 and np.all(missing == 0) and np.all(result.data[BORDER:] > 0)
    else:
        assert np.isnan(result.nodata) and np.isnan(expected.nodata) and np.isnan(missing).all()
        assert result.band_names == expected.band_names == ("rock", "tree", "water")
        np.testing.assert_allclose(np.nansum(result.data, axis=2)[BORDER:], 1.0, atol=1e-6)
    assert result.georef.transform == expected.georef.transform is not None


def test_a_lazy_image_gives_a_lazy_image_with_the_same_values(scene):
    folder, _, truth = scene
    require_plugin("fcls_exact")
    eager = kapy.fcls(truth.endmembers, kapy.read_image(folder / "scene.hdr"))
    lazy = kapy.fcls(truth.endmembers, io.read_lazy_image(folder / "scene.hdr", chunk_rows=9))
    assert isinstance(lazy, io.Image) and hasattr(lazy.data, "dask")
    assert np.isnan(lazy.nodata) and lazy.band_names == eager.band_names
    np.testing.assert_array_equal(lazy.data.compute(), eager.data)


def test_a_library_and_an_image_in_sparse_unmixing_and_matching(scene):
    folder, _, _ = scene
    require_plugin("sunsal_unmix"), require_plugin("spectral_match")
    image, library = kapy.read_image(folder / "scene.hdr"), kapy.read_endmembers(folder / "library.csv")
    abundances = kapy.sparse_unmix(library, image, lam=0.0)
    assert abundances.band_names == ("rock", "tree", "water") and abundances.dtype == np.float32
    assert np.isnan(abundances.data[:BORDER]).all() and np.isfinite(abundances.data[BORDER:]).all()
    index, _, _ = kapy.match(library, image)
    assert np.all(index[:BORDER] == -1) and np.all(index[BORDER:] >= 0)


@pytest.mark.parametrize("solve", ["fcls", "ncls"])
@pytest.mark.parametrize("factor", [10000, 1e-4])
def test_endmembers_and_pixels_in_other_units_are_refused_naming_both(scene, solve, factor):
    folder, raw, truth = scene
    require_plugin({"fcls": "fcls_exact", "ncls": "ncls_unmix"}[solve])
    pixels = raw[BORDER:].astype(np.float64) if factor > 1 else np.asarray(kapy.read_image(folder / "scene.hdr"))
    endmembers = truth.endmembers if factor > 1 else truth.endmembers / factor
    with pytest.raises(ValueError, match=rf"{solve}: pixels and endmembers are in different units: the bright "
                                         r"pixels' values are about [\d.]+, the endmembers' [\d.e+]+, [\d.e+]+ times "
                                         rf"{'larger' if factor > 1 else 'smaller'} \(more than 50\)"):
        getattr(kapy, solve)(endmembers, pixels, nodata=NODATA)


def test_segment_clips_values_at_or_below_zero_with_a_note_or_refuses(scene):
    folder, raw, _ = scene
    require_plugin("slic_segment")
    image = kapy.read_image(folder / "scene.hdr")
    cube = np.asarray(image.data)[BORDER:]
    low = int(np.count_nonzero(cube <= 0))
    assert low == np.count_nonzero(raw[BORDER:] <= 0) > 4 * BANDS  # the dark pixels and the outlier
    floor = np.float32(kapy.segment.FLOOR_SHARE * cube.max())
    with pytest.warns(KapyNote, match=rf"superpixels: {np.count_nonzero(cube < floor)} values below [\d.e-]+ "
                                      rf"\(0.0001 of the largest, [\d.]+\) raised to it, {low} of them <= 0"):
        labels, _ = kapy.superpixels(image, 60)   # the no-data border is no part of the count
    assert np.all(labels.data[:BORDER] == 0)
    data = np.asarray(image.data)
    expected, _ = kapy.superpixels(np.where(data == NODATA, data, np.maximum(data, floor)), 60, nodata=NODATA)
    np.testing.assert_array_equal(labels.data[:, :, 0], expected)
    with pytest.raises(ValueError, match=rf"found {low} values <= 0, the smallest -0.1322; pass nonpositive='clip'"):
        kapy.superpixels(image, 60, nonpositive="refuse")
    done = kapy_command("segment", "scene.hdr", "clipped.hdr", "--n-segments", 60, cwd=folder)
    assert done.returncode == 0 and done.stderr.startswith("kapy segment: note: superpixels: "), done.stderr
    with rasterio.open(folder / "clipped.img") as dataset:
        assert dataset.nodata == 0, "a label map declares 0 as no data, so viewers leave those pixels out"


def test_denoising_defaults_fit_a_scene_of_few_bands_and_explicit_values_are_still_refused(scene):
    require_plugin("ngmeet_denoise")
    cube = scene[2].noisy[:, :, :12].astype(np.float32)
    with pytest.warns(KapyNote, match=r"denoise_ngmeet: 12 bands allow 3 iterations \(subspaces of 4, 6, 10 "
                                      r"dimensions\) rather than the default 5"):
        fitted = kapy.denoise_ngmeet(cube, SIGMA, search_radius=6, group_size=40)
    np.testing.assert_array_equal(fitted, kapy.denoise_ngmeet(cube, SIGMA, search_radius=6, group_size=40,
                                                              n_iterations=3))
    with pytest.raises(ValueError, match=r"denoise_ngmeet: subspace_dim must keep .* = 12, got 4 to 24 over 5"):
        kapy.denoise_ngmeet(cube, SIGMA, n_iterations=5)
    tiny = cube[:, :, :3]
    with pytest.warns(KapyNote, match=r"3 bands allow 1 iterations \(subspaces of 3 dimensions\)"):
        assert kapy.denoise_ngmeet(tiny, SIGMA, search_radius=6, group_size=40).shape == tiny.shape


def test_a_geotiff_beside_a_same_stem_header_is_read_as_the_geotiff(scene, tmp_path):
    image = kapy.read_image(scene[0] / "scene.hdr")
    io.write_image(tmp_path / "scene.tif", image)
    (tmp_path / "scene.hdr").write_text("ENVI\nsamples = 3\nlines = 3\nbands = 1\ndata type = 4\n"
                                        "interleave = bsq\nbyte order = 0\n")
    again = kapy.read_image(tmp_path / "scene.tif")
    assert again.file_format == "GTiff"
    np.testing.assert_array_equal(again.data, image.data)
    assert io.read_header(tmp_path / "scene.tif").file_format == "GTiff"
    # ENVI data without an extension still finds its header.
    os.rename(scene[0] / "scene.img", tmp_path / "plain")
    try:
        os.link(scene[0] / "scene.hdr", tmp_path / "plain.hdr")
        assert kapy.read_image(tmp_path / "plain").file_format == "ENVI"
    finally:
        os.rename(tmp_path / "plain", scene[0] / "scene.img")
