"""Scene files: what is written reads back with the same values and metadata,
and every kind of bad file is refused naming the file and the field."""

import os

import h5py
import numpy as np
import pytest
import rasterio
from rasterio.crs import CRS

from scene_files import BAD_FILES, MAP_INFO, assert_header_of, cube_of, write_bad_scene, write_envi_by_hand
from kapy import io

DTYPES = (np.uint8, np.int16, np.int32, np.float32, np.float64, np.uint16, np.uint32, np.int64, np.uint64)
SPECTRAL_FIELDS = ("wavelength = {450.5, 550, 650, 750.25}\nwavelength units = Nanometers\n"
                   "fwhm = {10, 10, 12, 12}\nbbl = {1, 0, 1, 1}\ndata ignore value = -9\n"
                   "description = {a test scene}\n")


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("byte_order", (0, 1), ids=("little", "big"))
@pytest.mark.parametrize("interleave", ("bsq", "bil", "bip"))
def test_envi_reads_the_file_and_writes_it_back(tmp_path, interleave, byte_order, dtype):
    cube = cube_of(dtype)
    header = write_envi_by_hand(tmp_path, cube, interleave=interleave, byte_order=byte_order,
                                extra=SPECTRAL_FIELDS + f"map info = {MAP_INFO}\n")
    image = io.read_image(header)
    assert isinstance(image.data.base, np.memmap) or isinstance(image.data, np.memmap)  # mapped, not copied
    assert (image.interleave, image.byte_order) == (interleave, "big" if byte_order else "little")
    assert image.shape == cube.shape and np.array_equal(image.data, cube)
    blocks = [block for _, _, block in image.row_blocks(max_bytes=2 * 7 * 4 * 8)]  # read, not mapped
    assert len(blocks) == 3 and np.array_equal(np.concatenate(blocks), cube) and blocks[0].dtype.isnative
    _assert_spectral_fields(image)
    assert_header_of(image, header)
    assert image.georef.transform == (500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0)
    assert CRS.from_wkt(image.georef.crs).to_epsg() == 32633

    out = tmp_path / "copy.hdr"
    io.write_image(out, image, interleave=interleave)
    again = io.read_image(out)
    assert again.dtype == np.dtype(dtype).newbyteorder("=") and np.array_equal(again.data, cube)
    _assert_spectral_fields(again)
    assert again.georef.envi_fields == image.georef.envi_fields
    assert again.interleave == interleave


def _assert_spectral_fields(image):
    assert np.array_equal(image.wavelengths, [450.5, 550, 650, 750.25])
    assert image.wavelength_units == "Nanometers"
    assert np.array_equal(image.fwhm, [10, 10, 12, 12])
    assert image.bad_bands.tolist() == [False, True, False, False]
    assert image.nodata == -9 and image.description == "a test scene"


FULL_METADATA = io.Metadata(
    wavelengths=np.array([0.45, 0.55, 0.65, 0.75]), wavelength_units="Micrometers", fwhm=np.full(4, 0.01),
    bad_bands=np.array([False, False, True, False]), band_names=("b1", "b2", "b3", "b4"), nodata=0.0,
    georef=io.Georeference(crs=CRS.from_epsg(32610).to_wkt(), transform=(1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0)),
    description="metadata kept")


@pytest.mark.parametrize("name, keeps_metadata", [
    ("out.tif", True), ("out.hdr", True), ("out.img", True), ("out.npy", False), ("out.mat", False)])
def test_every_format_round_trips(tmp_path, name, keeps_metadata):
    cube = np.random.default_rng(3).uniform(size=(6, 5, 4)).astype(np.float32)
    io.write_image(tmp_path / name, io.Image(cube, FULL_METADATA))
    back = io.read_image(tmp_path / name)
    assert back.shape == cube.shape and np.array_equal(back.data, cube)
    assert_header_of(back, tmp_path / name)
    if keeps_metadata:
        for field in ("wavelengths", "fwhm", "bad_bands"):
            assert np.array_equal(getattr(back, field), getattr(FULL_METADATA, field)), field
        assert (back.wavelength_units, back.band_names, back.nodata, back.description) == (
            "Micrometers", ("b1", "b2", "b3", "b4"), 0.0, "metadata kept")
        assert back.georef.transform == FULL_METADATA.georef.transform
        assert CRS.from_wkt(back.georef.crs) == CRS.from_epsg(32610)
    assert sorted(os.listdir(tmp_path)) == sorted([name] + ({"out.hdr": ["out.img"], "out.img": ["out.hdr"]}
                                                          .get(name, [])))


def test_geotiff_is_band_first_on_disk(tmp_path):
    cube = cube_of(np.int16, (3, 4, 2))
    io.write_image(tmp_path / "c.tif", cube)
    with rasterio.open(tmp_path / "c.tif") as dataset:
        assert dataset.count == 2 and np.array_equal(dataset.read(2), cube[:, :, 1])


def test_mat_files_of_both_generations(tmp_path):
    import scipy.io

    cube = cube_of(np.float64, (4, 3, 5))
    scipy.io.savemat(tmp_path / "v5.mat", {"cube": cube, "gt": np.ones((4, 3))})
    with h5py.File(tmp_path / "v73.mat", "w") as f:  # how a version 7.3 file stores a 4 x 3 x 5 array
        f["cube"] = cube.T
    for name in ("v5.mat", "v73.mat"):
        image = io.read_image(tmp_path / name, variable="cube")
        assert np.array_equal(image.data, cube)
        assert_header_of(image, tmp_path / name, variable="cube")
    for read in (io.read_image, io.read_header):
        with pytest.raises(io.ImageFileError, match=r"v5.mat: holds several numeric 2-D or 3-D variables; name one"):
            read(tmp_path / "v5.mat")


def test_band_selections_stay_views_where_they_can(tmp_path):
    cube = cube_of(np.float32, (4, 3, 10))
    image = io.read_image(write_envi_by_hand(tmp_path, cube, extra="wavelength = {1,2,3,4,5,6,7,8,9,10}\n"))
    every_other = image.select_bands(slice(0, 10, 2))
    assert np.shares_memory(every_other.data, image.data)
    picked = image.select_bands([7, 2, 3])
    assert np.array_equal(picked.data, cube[:, :, [7, 2, 3]]) and picked.wavelengths.tolist() == [8, 3, 4]
    assert np.array_equal(picked.rows(1, 3), cube[1:3][:, :, [7, 2, 3]])
    blocks = list(image.row_blocks(max_bytes=3 * 10 * 8))
    assert [(a, b) for a, b, _ in blocks] == [(0, 1), (1, 2), (2, 3), (3, 4)]
    assert np.array_equal(np.concatenate([b for _, _, b in blocks]), cube)


@pytest.mark.parametrize("kind, message", BAD_FILES, ids=[k for k, _ in BAD_FILES])
def test_bad_files_are_refused_by_name_and_field(tmp_path, kind, message):
    header = write_bad_scene(tmp_path, kind)
    for read in (io.read_image, io.read_header):
        with pytest.raises(io.ImageFileError, match=message):
            read(header)


def test_a_failed_write_leaves_the_earlier_file_and_no_scraps(tmp_path):
    out = tmp_path / "out.tif"
    out.write_bytes(b"earlier result")
    with pytest.raises(RuntimeError, match="stopped"):
        with io.open_output(out, (4, 3, 2), np.float32, io.Metadata()) as writer:
            writer.write_rows(0, np.zeros((2, 3, 2), np.float32))
            raise RuntimeError("stopped")
    assert os.listdir(tmp_path) == ["out.tif"] and out.read_bytes() == b"earlier result"


def test_dropping_every_band_is_refused(tmp_path):
    header = write_envi_by_hand(tmp_path, cube_of(np.float32, (2, 2, 2)), extra="bbl = {0, 0}\n")
    with pytest.raises(io.ImageFileError, match=r"scene.hdr: every one of the 2 bands is marked bad"):
        io.read_image(header).drop_bad_bands()
