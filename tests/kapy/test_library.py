"""A spectral library against a scene: kapy.fcls and kapy.ncls refuse more
endmembers than bands and point to the library path; kapy unmix --library
and kapy match on a small ENVI scene against kapy.sparse_unmix and
kapy.match."""
import subprocess
import sys

import numpy as np
import pytest

import kapy
from kapy import io
from kapy._notes import KapyNote
from scene_files import write_envi_by_hand

BANDS = 30
DECOYS = 37  # with the scene's 3 endmembers: 40 spectra, more than the bands


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """scene.hdr (24 x 20 x 30, wavelengths) and lib.csv: its 3 endmembers
    among smooth decoys, 40 spectra in all."""
    folder = tmp_path_factory.mktemp("library")
    truth = kapy.make_scene(seed=6, rows=24, cols=20, n_bands=BANDS, n_endmembers=3, sigma=0.005)
    wavelengths = ", ".join(repr(float(w)) for w in truth.wavelengths_nm)
    write_envi_by_hand(folder, truth.noisy.astype(np.float32), interleave="bsq",
                       extra=f"wavelength = {{{wavelengths}}}\nwavelength units = Nanometers\n")
    rng = np.random.default_rng(1)
    walk = np.cumsum(rng.standard_normal((BANDS, DECOYS)), axis=0)
    decoys = truth.endmembers.min() + np.ptp(truth.endmembers) * (walk - walk.min(0)) / np.ptp(walk, axis=0)
    library = np.column_stack([decoys[:, :10], truth.endmembers, decoys[:, 10:]])
    names = [f"decoy {k}" for k in range(10)] + ["a", "b", "c"] + [f"decoy {k}" for k in range(10, DECOYS)]
    rows = ["wavelength (nm)," + ",".join(names)] + [",".join(repr(float(v)) for v in (w, *spectrum))
                                                     for w, spectrum in zip(truth.wavelengths_nm, library)]
    (folder / "lib.csv").write_text("\n".join(rows) + "\n")
    return folder, truth, library, names


@pytest.mark.parametrize("sum_to_one, solve", [(True, kapy.fcls), (False, kapy.ncls)], ids=["fcls", "ncls"])
def test_default_finds_the_scene_spectra_and_refits_them(files, sum_to_one, solve):
    """The default path prunes the library to a subspace it counts (a note)
    and refits the spectra it finds without the l1 term: the scene's 3
    endmembers, and exactly their least-squares abundances."""
    _, truth, library, _ = files
    true = [10, 11, 12]
    with pytest.warns(KapyNote, match=r"sparse_unmix: subspace=\d+ \(kapy.estimate_count of the pixels"):
        found = kapy.sparse_unmix(library, truth.noisy, sum_to_one=sum_to_one)
    assert np.flatnonzero(np.abs(found).reshape(-1, found.shape[2]).max(axis=0)).tolist() == true
    np.testing.assert_array_equal(found[:, :, true], solve(library[:, true], truth.noisy))
    raw = kapy.sparse_unmix(library, truth.noisy, sum_to_one=sum_to_one, subspace=None, refit=False)
    assert np.abs(raw[:, :, true] - found[:, :, true]).max() > 1e-6  # the refit is not the l1 fit


def kapy_command(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kapy", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("solve", [kapy.fcls, kapy.ncls], ids=["fcls", "ncls"])
def test_more_endmembers_than_bands_are_refused_with_the_library_path(files, solve):
    _, truth, library, _ = files
    with pytest.raises(ValueError, match=r": 40 endmembers but only 30 bands used: .* not unique; unmix against a "
                                         r"library with kapy.sparse_unmix \(kapy unmix --library FILE\)"):
        solve(library, truth.noisy)
    # The bands used count: 28 spectra fit 30 bands, not 20 of them.
    with pytest.raises(ValueError, match=r": 28 endmembers but only 20 bands used"):
        solve(library[:, :28], truth.noisy, bands=range(20))


def test_unmix_with_endmembers_refuses_a_library(files):
    folder = files[0]
    done = kapy_command("unmix", "scene.hdr", "out.hdr", "--endmembers", "lib.csv", cwd=folder)
    assert done.returncode == 1
    assert "40 endmembers but only 30 bands used" in done.stderr and "--library" in done.stderr
    assert not (folder / "out.hdr").exists()


def test_unmix_with_a_library_writes_the_spectra_found_and_the_residual(files):
    folder, truth, library, names = files
    done = kapy_command("unmix", "scene.hdr", "sparse.hdr", "--library", "lib.csv", cwd=folder)
    assert done.returncode == 0, done.stderr
    written = io.read_image(folder / "sparse.hdr")
    band_names = list(written.metadata.band_names)
    assert set(band_names[:3]) == {"a", "b", "c"} and band_names[-1] == "residual"
    expected = kapy.sparse_unmix(library, truth.noisy.astype(np.float32).astype(np.float64))
    for k, name in enumerate(band_names[:-1]):
        np.testing.assert_allclose(written.data[:, :, k], expected[:, :, names.index(name)], atol=1e-6)
    assert np.nanmax(written.data[:, :, -1]) < 0.02  # a fit to the noise (0.005)
    done = kapy_command("unmix", "scene.hdr", "all.hdr", "--library", "lib.csv", "--keep", "all", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert io.read_image(folder / "all.hdr").shape[2] == len(names) + 1


def test_match_writes_the_nearest_spectrum_its_angle_and_margin(files):
    folder, truth, library, _ = files
    done = kapy_command("match", "scene.hdr", "match.hdr", "--library", "lib.csv", cwd=folder)
    assert done.returncode == 0, done.stderr
    written = io.read_image(folder / "match.hdr").data
    index, angle, margin = kapy.match(library, truth.noisy.astype(np.float32).astype(np.float64))
    np.testing.assert_array_equal(written[:, :, 0], index + 1)
    np.testing.assert_allclose(written[:, :, 1], angle, rtol=1e-6)
    np.testing.assert_allclose(written[:, :, 2], margin, rtol=1e-6, atol=1e-7)
    assert "nearest spectra:" in done.stdout
