"""Pixels without data and bands left out: masked pixels cost nothing and
cannot change the others, dropped bands are ignored, and bad masks or band
lists are refused by name."""

import numpy as np
import pytest

import kapy
from build_tree import require_plugin
from kapy import masking
from kapy.unmix import FCLS_METHODS

try:
    import dask
    import dask.array as da
except ImportError:  # the Dask cases need it; the others do not
    da = None

SCENE = kapy.make_scene(seed=3, rows=20, cols=18, n_bands=30, n_endmembers=4, n_regions=4, sigma=0.01)
HOLES = np.ones(SCENE.shape[:2], dtype=bool)
HOLES[5:9, 3:12] = False      # a block
HOLES[0, :] = False           # a swath edge
HOLES[13, 17] = False         # a lone pixel
GOOD_BANDS = np.ones(SCENE.shape[2], dtype=bool)
GOOD_BANDS[[0, 1, 17, 29]] = False


def _with_holes(fill, band=slice(None)):
    cube = SCENE.noisy.copy()
    cube[~HOLES, band] = fill
    return cube


# How the holes reach the call: each case gives the same valid pixels.
HOLE_CASES = {
    "mask": lambda: (_with_holes(-5.0), dict(mask=HOLES)),
    "NaN in one band": lambda: (_with_holes(np.nan, 3), {}),
    "nodata": lambda: (_with_holes(-9999.0), dict(nodata=-9999)),
    "mask and nodata": lambda: (_with_holes(-9999.0), dict(mask=HOLES | (np.arange(18) == 2), nodata=-9999)),
    "mask and NaN nodata": lambda: (_with_holes(np.nan), dict(mask=HOLES | (np.arange(18) == 2), nodata=np.nan)),
}


@pytest.mark.parametrize("name", ["fcls", "ncls"])
@pytest.mark.parametrize("case", HOLE_CASES)
def test_unmixing_skips_pixels_without_data_and_solves_the_others_bit_for_bit(name, case):
    unmix = getattr(kapy, name)
    plugin_dir = require_plugin(name + "_unmix")
    cube, kwargs = HOLE_CASES[case]()
    masked = unmix(SCENE.endmembers, cube, plugin_dir=plugin_dir, **kwargs)
    alone = unmix(SCENE.endmembers, SCENE.noisy[HOLES].T, plugin_dir=plugin_dir)
    whole = unmix(SCENE.endmembers, SCENE.noisy, plugin_dir=plugin_dir)
    assert masked.shape == whole.shape
    assert np.array_equal(masked[HOLES], alone.T)
    assert np.array_equal(masked[HOLES], whole[HOLES])
    assert np.isnan(masked[~HOLES]).all()


@pytest.mark.parametrize("name", ["fcls", "ncls"])
def test_unmixing_a_pixel_matrix_takes_a_mask_per_column(name):
    unmix = getattr(kapy, name)
    plugin_dir = require_plugin(name + "_unmix")
    matrix = SCENE.noisy.reshape(-1, SCENE.shape[2], order="F").T
    keep = HOLES.ravel(order="F")
    masked = unmix(SCENE.endmembers, matrix, mask=keep, plugin_dir=plugin_dir)
    assert np.array_equal(masked[:, keep], unmix(SCENE.endmembers, matrix[:, keep], plugin_dir=plugin_dir))
    assert np.isnan(masked[:, ~keep]).all()


@pytest.mark.parametrize("name", ["fcls", "ncls"])
@pytest.mark.parametrize("bands", [GOOD_BANDS, np.flatnonzero(GOOD_BANDS)[::-1].tolist()],
                         ids=["boolean", "indices"])
def test_unmixing_ignores_dropped_bands(name, bands):
    unmix = getattr(kapy, name)
    plugin_dir = require_plugin(name + "_unmix")
    cube = SCENE.noisy.copy()
    cube[..., ~GOOD_BANDS] = np.nan        # bad bands may hold anything
    dropped = unmix(SCENE.endmembers, cube, bands=bands, plugin_dir=plugin_dir)
    kept = unmix(SCENE.endmembers[GOOD_BANDS], SCENE.noisy[..., GOOD_BANDS], plugin_dir=plugin_dir)
    assert np.array_equal(dropped, kept)


def test_superpixels_take_nodata_as_a_mask_and_ignore_dropped_bands():
    plugin_dir = require_plugin("slic_segment")
    cube = SCENE.noisy + 1.0               # strictly positive, as the spectral term needs
    with_mask = kapy.superpixels(cube, 12, mask=HOLES, plugin_dir=plugin_dir)
    holes = cube.copy()
    holes[~HOLES] = -9999.0
    assert np.array_equal(kapy.superpixels(holes, 12, nodata=-9999, plugin_dir=plugin_dir)[0], with_mask[0])
    bad = cube.copy()
    bad[..., ~GOOD_BANDS] = -1.0           # would be refused if it were used
    dropped = kapy.superpixels(bad, 12, bands=GOOD_BANDS, plugin_dir=plugin_dir)
    kept = kapy.superpixels(cube[..., GOOD_BANDS], 12, plugin_dir=plugin_dir)
    assert np.array_equal(dropped[0], kept[0]) and dropped[1] == kept[1]


DENOISE = dict(search_radius=6, n_iterations=3, group_size=40)
SMALL = kapy.make_scene(seed=2, rows=48, cols=48, n_bands=24, n_endmembers=3, n_regions=4, sigma=0.04)
BLOCK = np.ones(SMALL.shape[:2], dtype=bool)
BLOCK[6:14, 8:18] = False


def _block_holding(fill):
    cube = SMALL.noisy.copy()
    cube[~BLOCK] = fill
    return cube


def test_denoising_fills_a_hole_from_its_surroundings_and_puts_it_back():
    plugin_dir = require_plugin("ngmeet_denoise")
    calls = {
        "NaN": (_block_holding(np.nan), {}, np.nan),
        "nodata": (_block_holding(-9999.0), dict(nodata=-9999), -9999.0),
        "mask over the data": (SMALL.noisy, dict(mask=BLOCK), np.nan),
        "mask over garbage": (_block_holding(1e6), dict(mask=BLOCK), np.nan),
    }
    results = {name: kapy.denoise_ngmeet(cube, SMALL.sigma, plugin_dir=plugin_dir, **DENOISE, **kwargs)
               for name, (cube, kwargs, _) in calls.items()}
    first = results["NaN"]
    for name, out in results.items():
        # What the hole held never reaches a pixel with data.
        assert np.array_equal(out[BLOCK], first[BLOCK]), name
        assert np.array_equal(out[~BLOCK], np.full_like(out[~BLOCK], calls[name][2]), equal_nan=True), name
    assert np.isfinite(first[BLOCK]).all()
    # Beyond the search window only the spectral basis, fitted to the whole
    # cube, still feels the fill. Its noise directions turn with any change
    # of any value (moving one value by 1e-9 moves far pixels by about as
    # much), so far pixels match the call without a hole in quality, not bits.
    whole = kapy.denoise_ngmeet(SMALL.noisy, SMALL.sigma, plugin_dir=plugin_dir, **DENOISE)
    reach = 5 + DENOISE["search_radius"]
    far = np.ones_like(BLOCK)
    far[max(0, 6 - reach):14 + reach, max(0, 8 - reach):18 + reach] = False
    assert np.mean(np.abs(first[far] - whole[far])) < 0.05 * SMALL.sigma
    assert abs(kapy.psnr(SMALL.clean[far], first[far]) - kapy.psnr(SMALL.clean[far], whole[far])) < 0.1


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_denoising_leaves_dropped_bands_nan_and_the_others_as_a_call_without_them(dtype):
    plugin_dir = require_plugin("ngmeet_denoise")
    good = np.ones(SMALL.shape[2], dtype=bool)
    good[[0, 11, 23]] = False
    cube = SMALL.noisy.astype(dtype)
    cube[..., ~good] = -1e30
    out = kapy.denoise_ngmeet(cube, SMALL.sigma, bands=good, plugin_dir=plugin_dir, **DENOISE)
    assert out.dtype == dtype and out.shape == cube.shape
    assert np.isnan(out[..., ~good]).all()
    kept = kapy.denoise_ngmeet(cube[..., good], SMALL.sigma, plugin_dir=plugin_dir, **DENOISE)
    assert np.array_equal(out[..., good], kept)


CUBE = SCENE.noisy
ENDS = SCENE.endmembers
BAD_CALLS = [
    (kapy.fcls, (ENDS, CUBE), dict(mask=HOLES.T), ValueError,
     r"fcls: mask must have the pixel shape \(20, 18\) of pixels, got \(18, 20\)"),
    (kapy.ncls, (ENDS, CUBE), dict(mask=HOLES.astype(np.uint8)), TypeError,
     r"ncls: mask must be a boolean array \(True where a pixel holds data\), got dtype uint8"),
    (kapy.fcls, (ENDS, CUBE), dict(mask=np.zeros(HOLES.shape, bool)), ValueError,
     r"fcls: no pixel of pixels holds data"),
    (kapy.fcls, (ENDS, _with_holes(np.nan)), dict(mask=np.ones(HOLES.shape, bool)), ValueError,
     r"fcls: pixels must be finite at the pixels that hold data, found 1650 NaN"),
    (kapy.fcls, (ENDS, _with_holes(np.nan, 3)), dict(mask=np.ones(HOLES.shape, bool), nodata=np.nan), ValueError,
     r"fcls: pixels must be finite at the pixels that hold data, found 55 NaN"),
    (kapy.fcls, (ENDS, CUBE), dict(nodata="0"), TypeError, r"fcls: nodata must be a real number or None, got '0'"),
    (kapy.fcls, (ENDS, CUBE), dict(bands=[]), ValueError, r"fcls: bands selects no band"),
    (kapy.fcls, (ENDS, CUBE), dict(bands=np.zeros(30, bool)), ValueError, r"fcls: bands selects no band"),
    (kapy.ncls, (ENDS, CUBE), dict(bands=[0, 30, -1]), ValueError, r"ncls: bands must index from 0 to 29, got \[30, -1\]"),
    (kapy.ncls, (ENDS, CUBE), dict(bands=[3, 3]), ValueError, r"ncls: bands lists a band more than once: \[3, 3\]"),
    (kapy.ncls, (ENDS, CUBE), dict(bands=GOOD_BANDS[:-1]), ValueError,
     r"ncls: bands as a boolean band mask must have one entry per band \(30\), got 29"),
    (kapy.ncls, (ENDS, CUBE), dict(bands=[1.5]), TypeError, r"ncls: bands must hold integer indices or booleans"),
    (kapy.ncls, (ENDS, CUBE), dict(bands=GOOD_BANDS.astype(int)), ValueError,
     r"ncls: bands lists a band more than once: \[0, 0, 1, .*; a bad-band list of 0 and 1 goes in as booleans"),
    (kapy.fcls, (ENDS, CUBE), dict(bands=GOOD_BANDS.astype(float)), TypeError,
     r"fcls: bands must hold integer indices or booleans, got dtype float64; a bad-band list of 0 and 1"),
    (kapy.ncls, (ENDS, CUBE), dict(bands=[[1]]), ValueError, r"ncls: bands must be a 1-D sequence"),
    (kapy.denoise_ngmeet, (CUBE, 0.01), dict(mask=HOLES[None]), ValueError,
     r"denoise_ngmeet: mask must have the pixel shape \(20, 18\) of cube, got \(1, 20, 18\)"),
    (kapy.denoise_ngmeet, (CUBE, 0.01), dict(bands=np.arange(31)), ValueError,
     r"denoise_ngmeet: bands must index from 0 to 29, got \[30\]"),
    (kapy.estimate_noise, (CUBE,), dict(mask=HOLES[:, :5]), ValueError,
     r"estimate_noise: mask must have the pixel shape \(20, 18\) of cube, got \(20, 5\)"),
    (kapy.estimate_noise, (CUBE,), dict(bands=[40]), ValueError, r"estimate_noise: bands must index from 0 to 29"),
    (masking.put_bands, (np.zeros((4, 2), np.int32), np.array([0, 2]), 3), {}, TypeError,
     r"put_bands: result must be floating point to hold NaN in the bands left out, got dtype int32"),
]
if da is not None:
    # A lazy mask is refused as a numpy one is, from its dtype and shape: one
    # that cannot be computed shows that it never is.
    def _lazy_mask(dtype, shape):
        return da.from_delayed(dask.delayed(pytest.fail)("the mask was computed"), shape, dtype)

    BAD_CALLS += [
        (kapy.ncls, (ENDS, da.from_array(CUBE)), dict(mask=_lazy_mask(np.uint8, HOLES.shape)), TypeError,
         r"ncls: mask must be a boolean array \(True where a pixel holds data\), got dtype uint8"),
        (kapy.denoise_ngmeet, (da.from_array(CUBE), 0.01), dict(mask=_lazy_mask(bool, (1, 20, 18))), ValueError,
         r"denoise_ngmeet: mask must have the pixel shape \(20, 18\) of cube, got \(1, 20, 18\)"),
    ]

NO_PLUGINS = (kapy.estimate_noise, masking.put_bands)


# Without a mask or a no-data value fcls hands the pixels over unread, and
# its plug-in tells the pixels without data as it solves them: what the
# plug-in finds is refused in the words of the pixels' own check.
@pytest.mark.parametrize("method", sorted(FCLS_METHODS))
@pytest.mark.parametrize(("pixels", "error", "match"), [
    (np.full(CUBE.shape, np.nan), masking.NoDataError, r"fcls: no pixel of pixels holds data"),
    (_with_holes(np.inf, 4), ValueError,
     r"fcls: pixels must be finite apart from NaN pixels, which count as no data, found 55 "),
], ids=["all NaN", "infinite band"])
def test_what_the_plugin_finds_in_the_pixels_is_refused_in_their_words(pixels, error, match, method):
    with pytest.raises(error, match=match):
        kapy.fcls(ENDS, pixels, method=method, plugin_dir=require_plugin(FCLS_METHODS[method]))


@pytest.mark.parametrize(("func", "args", "kwargs", "error", "match"), BAD_CALLS,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(BAD_CALLS)])
def test_bad_masks_and_band_lists_are_refused_by_name(func, args, kwargs, error, match, tmp_path):
    if func not in NO_PLUGINS:
        kwargs = dict(kwargs, plugin_dir=str(tmp_path))
    with pytest.raises(error, match=match):
        func(*args, **kwargs)
