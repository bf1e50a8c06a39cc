"""Lazy, chunked work on Dask arrays and xarray DataArrays (threaded scheduler)."""

import numpy as np
import pytest

import kapy
from build_tree import require_plugin, watch_reads

da = pytest.importorskip("dask.array")
xr = pytest.importorskip("xarray")

SCENE = kapy.make_scene(seed=3, rows=96, cols=80, n_bands=40, sigma=0.04)
# Small windows keep the tiles quick: overlap 10, so chunks of at least 20.
DENOISE = dict(sigma=SCENE.sigma, n_iterations=2, search_radius=6, patch_size=4, group_size=40)


def compute(lazy):
    return lazy.compute(scheduler="threads")


@pytest.mark.parametrize("method", ["fcls", "ncls"])
@pytest.mark.parametrize(("pixels", "chunks"), [
    (SCENE.noisy, (30, 25, 40)),
    (SCENE.noisy.astype(np.float32), (50, 80, 13)),           # band axis split: merged first
    (SCENE.noisy.reshape(-1, 40).T, (40, 1000)),               # a bands x N pixel matrix
], ids=["cube", "float32-band-chunks", "matrix"])
def test_unmixing_is_the_one_shot_result_bit_for_bit(method, pixels, chunks):
    plugin_dir = require_plugin(method + "_unmix")
    solve = getattr(kapy, method)
    lazy = solve(SCENE.endmembers, da.from_array(pixels, chunks=chunks), plugin_dir=plugin_dir)
    assert isinstance(lazy, da.Array) and lazy.npartitions > 1
    np.testing.assert_array_equal(compute(lazy), solve(SCENE.endmembers, pixels, plugin_dir=plugin_dir))


def test_blocks_without_data_come_back_as_nan():
    plugin_dir = require_plugin("fcls_unmix")
    mask = np.ones((96, 80), dtype=bool)
    mask[:48] = False  # the whole first row of chunks
    lazy = kapy.fcls(SCENE.endmembers, da.from_array(SCENE.noisy, chunks=(24, 40, 40)), mask=da.from_array(mask),
                     plugin_dir=plugin_dir)
    expected = kapy.fcls(SCENE.endmembers, SCENE.noisy, mask=mask, plugin_dir=plugin_dir)
    np.testing.assert_array_equal(compute(lazy), expected)


def test_data_arrays_come_back_in_their_order_with_their_coordinates():
    plugin_dir = require_plugin("fcls_unmix")
    names = [f"em{k}" for k in range(SCENE.endmembers.shape[1])]
    # rioxarray's layout: bands first, the CRS on a spatial_ref coordinate the encoding names.
    cube = xr.DataArray(np.moveaxis(SCENE.noisy, 2, 0), dims=("band", "y", "x"),
                        coords={"band": SCENE.wavelengths_nm, "y": np.arange(96) * 2.0, "spatial_ref": 0})
    cube["spatial_ref"].attrs["crs_wkt"] = 'PROJCS["WGS 84 / UTM zone 33N"]'
    cube.encoding["grid_mapping"] = "spatial_ref"
    endmembers = xr.DataArray(SCENE.endmembers, dims=("band", "mineral"), coords={"mineral": names})
    for data in (cube, cube.chunk({"y": 32})):
        abundances = kapy.fcls(endmembers, data, plugin_dir=plugin_dir)
        assert abundances.dims == ("mineral", "y", "x") and list(abundances["mineral"].values) == names
        np.testing.assert_array_equal(abundances["y"], cube["y"])
        assert abundances["spatial_ref"].attrs == cube["spatial_ref"].attrs and abundances.encoding == cube.encoding
        np.testing.assert_array_equal(np.asarray(abundances.transpose("y", "x", "mineral")),
                                      kapy.fcls(SCENE.endmembers, SCENE.noisy, plugin_dir=plugin_dir))
    labels, _ = kapy.superpixels(cube.transpose("x", "band", "y"), 20, plugin_dir=require_plugin("slic_segment"))
    assert labels.dims == ("x", "y")
    denoised = kapy.denoise_ngmeet(cube.chunk({"y": 48, "x": 40}), plugin_dir=require_plugin("ngmeet_denoise"),
                                   **DENOISE)
    assert denoised.dims == ("band", "y", "x") and denoised.chunks is not None
    assert denoised["spatial_ref"].attrs == cube["spatial_ref"].attrs
    np.testing.assert_array_equal(denoised["band"], SCENE.wavelengths_nm)


def test_tiled_denoising_is_close_to_one_shot_without_seams():
    plugin_dir = require_plugin("ngmeet_denoise")
    one_shot = kapy.denoise_ngmeet(SCENE.noisy, tile_size=None, plugin_dir=plugin_dir, **DENOISE)
    tiled = compute(kapy.denoise_ngmeet(da.from_array(SCENE.noisy, chunks=(32, 40, 40)), plugin_dir=plugin_dir,
                                        **DENOISE))
    # Each tile finds its own subspace, so the results differ; they must not
    # be worse than one call by more than 1 dB.
    assert kapy.psnr(SCENE.clean, tiled) > kapy.psnr(SCENE.clean, one_shot) - 1.0
    error = ((tiled - SCENE.clean) ** 2).mean(axis=2)
    near_edge = np.zeros(error.shape, dtype=bool)
    near_edge[[30, 31, 32, 33, 62, 63, 64, 65], :] = True
    near_edge[:, [38, 39, 40, 41]] = True
    assert error[near_edge].mean() <= 1.1 * error[~near_edge].mean()


HOLES = np.ones((96, 80), dtype=bool)
HOLES[10:20, 50:70] = False  # across a tile edge


@pytest.mark.parametrize(("cube", "kwargs"), [
    (SCENE.noisy, {}),
    (SCENE.noisy.astype(np.float32), dict(mask=HOLES, bands=np.arange(2, 38))),
], ids=["double", "single-mask-bands"])
def test_a_cube_in_memory_is_denoised_in_the_tiles_of_a_dask_cube_bit_for_bit(cube, kwargs):
    plugin_dir = require_plugin("ngmeet_denoise")
    # Tiles of at least 30 pixels: the 96 rows in three of 32, the 80 columns in two of 40.
    with pytest.warns(kapy.KapyNote, match=r"the 96 x 80 cube denoised in 3 x 2 tiles of about 30 pixels"):
        in_memory = kapy.denoise_ngmeet(cube, tile_size=30, plugin_dir=plugin_dir, **DENOISE, **kwargs)
    lazy_kwargs = dict(kwargs, mask=da.from_array(kwargs["mask"])) if "mask" in kwargs else kwargs
    lazy = kapy.denoise_ngmeet(da.from_array(cube, chunks=(32, 40, 40)), plugin_dir=plugin_dir, **DENOISE,
                               **lazy_kwargs)
    assert in_memory.dtype == cube.dtype
    np.testing.assert_array_equal(in_memory, compute(lazy))
    assert not np.array_equal(in_memory, kapy.denoise_ngmeet(cube, tile_size=None, plugin_dir=plugin_dir,
                                                             **DENOISE, **kwargs), equal_nan=True)


def test_tiled_superpixels_have_scene_wide_labels():
    plugin_dir = require_plugin("slic_segment")
    cube = SCENE.noisy + 0.5
    lazy, count = kapy.superpixels(da.from_array(cube, chunks=(40, 40, 40)), 60, plugin_dir=plugin_dir)
    row_edges, col_edges = (np.cumsum(chunks) for chunks in lazy.chunks)
    assert len(row_edges) > 1 and len(col_edges) > 1
    labels, count = compute(lazy), int(compute(count))
    assert np.array_equal(np.unique(labels), np.arange(1, count + 1))
    # No label crosses a seam between tiles.
    for label in range(1, count + 1):
        rows, cols = np.nonzero(labels == label)
        assert np.searchsorted(row_edges, rows.min(), "right") == np.searchsorted(row_edges, rows.max(), "right")
        assert np.searchsorted(col_edges, cols.min(), "right") == np.searchsorted(col_edges, cols.max(), "right")
    one_shot, _ = kapy.superpixels(cube, 60, plugin_dir=plugin_dir)
    assert kapy.achievable_segmentation_accuracy(labels, SCENE.regions) > \
        kapy.achievable_segmentation_accuracy(one_shot, SCENE.regions) - 0.02


def test_tiled_superpixels_take_the_compactness():
    plugin_dir = require_plugin("slic_segment")
    cube = SCENE.noisy + 0.5
    # One tile is one eager call.
    whole = da.from_array(cube, chunks=(-1, -1, -1))
    lazy, count = kapy.superpixels(whole, 60, compactness=0.02, plugin_dir=plugin_dir)
    eager, eager_count = kapy.superpixels(cube, 60, compactness=0.02, plugin_dir=plugin_dir)
    assert int(compute(count)) == eager_count and np.array_equal(compute(lazy), eager)
    with pytest.raises(ValueError, match=r"superpixels: compactness must be from 0 to 1e\+06, got -1"):
        kapy.superpixels(whole, 60, compactness=-1)


CUBE = da.from_array(SCENE.noisy, chunks=(32, 40, 40))


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda: kapy.denoise_ngmeet(CUBE.rechunk((16, 40, 40)), **DENOISE), ValueError,
     r"denoise_ngmeet: cube chunks along rows must be at least 2 x overlap = 20 pixels .* got a chunk of 16"),
    (lambda: kapy.denoise_ngmeet(CUBE, overlap=20, **DENOISE), ValueError,
     r"denoise_ngmeet: cube chunks along rows must be at least 2 x overlap = 40 pixels"),
    (lambda: kapy.denoise_ngmeet(CUBE, overlap=9, **DENOISE), ValueError,
     r"denoise_ngmeet: overlap must be at least search_radius \+ patch_size = 10 pixels, got 9"),
    (lambda: kapy.denoise_ngmeet(CUBE, return_sigma=True, **DENOISE), ValueError,
     r"denoise_ngmeet: return_sigma is not taken for a Dask cube"),
    (lambda: kapy.ncls(SCENE.endmembers, CUBE, progress=print), ValueError,
     r"ncls: progress is not taken for a Dask array"),
    (lambda: kapy.fcls(SCENE.endmembers, CUBE[..., :30]), ValueError,
     r"fcls: pixels has shape \(96, 80, 30\), its band axis 2 has 30 bands, but endmembers have 40"),
    (lambda: kapy.fcls(SCENE.endmembers, xr.DataArray(SCENE.noisy, dims=("y", "x", "channel"))), ValueError,
     r"fcls: pixels is a DataArray with dims \('y', 'x', 'channel'\), none of them a band dimension"),
    (lambda: kapy.superpixels(CUBE.astype(complex), 10), TypeError,
     r"superpixels: cube must be a real numeric array, got dtype complex128"),
])
def test_bad_lazy_input_is_refused_before_any_work(call, error, match):
    with pytest.raises(error, match=match):
        call()


def _save_mat_v73(path, cube):
    import h5py

    with h5py.File(path, "w", userblock_size=512) as f:  # as a .mat writer stores a rows x cols x bands array
        f.create_dataset("cube", data=cube.T, chunks=(8, 16, 16), compression="gzip")


def _save_mat_v5(path, cube):
    import scipy.io

    scipy.io.savemat(path, {"cube": cube})


# Per file: how it is written, and the library call that reads its pixels,
# which is watched: each task reads its own rows and no more, but a version 5
# .mat file, which cannot be read in part, is read just once.
LAZY_FILES = {
    "scene.npy": (lambda path, cube: np.save(path, cube.astype(">f4")), None),
    "scene.hdr": (lambda path, cube: kapy.io.write_image(path, cube), "kapy.io.envi.RowReader.__call__"),
    "scene.tif": (lambda path, cube: kapy.io.write_image(path, cube), "rasterio.io.DatasetReader.read"),
    "v73.mat": (_save_mat_v73, "h5py.Dataset.__getitem__"),
    "v5.mat": (_save_mat_v5, "scipy.io.loadmat"),
}


@pytest.mark.parametrize("name", LAZY_FILES)
def test_scene_files_read_lazily_in_row_chunks(tmp_path, monkeypatch, name):
    save, watched = LAZY_FILES[name]
    path = tmp_path / name
    save(path, SCENE.noisy.astype(np.float32))  # a big-endian .npy file comes back in native order
    eager = np.asarray(kapy.io.read_image(path).data)
    reads = [] if watched is None else watch_reads(monkeypatch, watched)
    lazy = kapy.read_lazy(path, chunk_rows=40)
    assert lazy.chunks == ((40, 40, 16), (80,), (40,)) and lazy.dtype == np.float32
    np.testing.assert_array_equal(compute(lazy), eager)
    if name == "v5.mat":
        assert len(reads) == 1
    elif watched is not None:
        assert 0 < max(reads) <= 40 * 80 * 40 and sum(reads) >= SCENE.noisy.size, reads
