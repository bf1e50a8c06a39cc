"""Endmember files onto a scene's bands: straight when the band counts agree,
resampled by wavelength when both carry wavelengths, refused otherwise."""

import numpy as np
import pytest
import scipy.io
from spectral.io import envi as spy_envi

from scene_files import write_envi_by_hand
from kapy import io

SCENE_NM = np.array([500.0, 600.0, 700.0, 800.0])
# Spectra linear in wavelength, so linear interpolation is exact on any grid.
LIBRARY_NM = np.linspace(400.0, 900.0, 11)
SLOPES = np.array([[1e-3, -5e-4, 2e-4]])
OFFSETS = np.array([[0.1, 0.9, 0.4]])


def spectra_at(nm):
    return OFFSETS + SLOPES * (nm[:, None] - 400.0)


@pytest.fixture
def scene(tmp_path):
    wavelengths = "wavelength = {" + ", ".join(f"{w:g}" for w in SCENE_NM) + "}\nwavelength units = Nanometers\n"
    return io.read_image(write_envi_by_hand(tmp_path, np.ones((2, 3, 4), np.float32), extra=wavelengths))


def write_library(folder, nm, spectra, units="Micrometers", scale=1e-3):
    library = spy_envi.SpectralLibrary(spectra.T.astype(np.float32),
                                       {"wavelength": list(nm * scale), "wavelength units": units,
                                        "spectra names": ["rock", "tree", "water"]})
    library.save(str(folder / "lib"))
    return folder / "lib.sli"


def write_csv(folder, nm, spectra):
    rows = ["wavelength (nm),rock,tree,water"] + [",".join(f"{v!r}" for v in (w, *s)) for w, s in zip(nm, spectra)]
    (folder / "em.csv").write_text("\n".join(rows) + "\n")
    return folder / "em.csv"


def write_npy(folder, nm, spectra):
    np.save(folder / "em.npy", spectra)
    return folder / "em.npy"


def write_mat(folder, nm, spectra):
    scipy.io.savemat(folder / "em.mat", {"M": spectra})
    return folder / "em.mat"


@pytest.mark.parametrize("write, grid, names", [
    (write_library, LIBRARY_NM, ("rock", "tree", "water")),     # resampled, µm onto nm
    (write_csv, LIBRARY_NM, ("rock", "tree", "water")),         # resampled
    (write_npy, SCENE_NM, ("endmember 1", "endmember 2", "endmember 3")),  # same bands, no wavelengths
    (write_mat, SCENE_NM, ("endmember 1", "endmember 2", "endmember 3")),
])
def test_endmembers_land_on_the_scene_bands(tmp_path, scene, write, grid, names):
    endmembers = io.read_endmembers(write(tmp_path, grid, spectra_at(grid)))
    assert endmembers.names == names
    tolerance = 1e-6 if write is write_library else 1e-12   # the library stores float32
    np.testing.assert_allclose(io.endmembers_for(endmembers, scene), spectra_at(SCENE_NM), atol=tolerance)


def test_a_band_selection_picks_the_same_rows(tmp_path, scene):
    endmembers = io.read_endmembers(write_npy(tmp_path, SCENE_NM, spectra_at(SCENE_NM)))
    np.testing.assert_array_equal(io.endmembers_for(endmembers, scene.select_bands([1, 3])),
                                  spectra_at(SCENE_NM)[[1, 3]])


@pytest.mark.parametrize("grid, message", [
    (np.linspace(1000.0, 2000.0, 6), r"lib.sli: wavelength ranges do not overlap: the endmembers span 1000 to "
                                     r"2000 nm, the scene's bands 500 to 800"),
    (np.linspace(550.0, 900.0, 8), r"lib.sli: 1 of the scene's 4 bands lie outside the endmembers' wavelengths"),
])
def test_wavelengths_outside_the_library_are_refused(tmp_path, scene, grid, message):
    endmembers = io.read_endmembers(write_library(tmp_path, grid, spectra_at(grid)))
    with pytest.raises(io.ImageFileError, match=message):
        io.endmembers_for(endmembers, scene)


def test_a_band_count_matching_nothing_is_refused(tmp_path, scene):
    endmembers = io.read_endmembers(write_npy(tmp_path, LIBRARY_NM[:5], spectra_at(LIBRARY_NM[:5])))
    with pytest.raises(io.ImageFileError, match=r"em.npy: has 5 bands \(rows\), but the scene .* has 4, and the "
                                                r"endmembers carry no wavelengths to resample by"):
        io.endmembers_for(endmembers, scene)
