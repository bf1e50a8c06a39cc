"""The noise estimator against cubes whose per-band noise is known."""

import numpy as np
import pytest

import kapy
from build_tree import require_plugin

BANDS = 40
CLEAN = kapy.make_scene(seed=8, rows=128, cols=128, n_bands=BANDS, n_endmembers=4, n_regions=6, sigma=0.0).clean
UNIFORM = np.full(BANDS, 0.02)
SPREAD = np.geomspace(0.008, 0.04, BANDS)[np.random.default_rng(1).permutation(BANDS)]
SWATH = np.ones(CLEAN.shape[:2], dtype=bool)
SWATH[:, :20] = False
SWATH[40:60, 40:70] = False


def _noisy(levels, seed=4):
    return CLEAN + levels * np.random.default_rng(seed).standard_normal(CLEAN.shape)


def _with_holes(cube, fill):
    cube = cube.copy()
    cube[~SWATH] = fill
    return cube


CASES = {
    "uniform": lambda: (_noisy(UNIFORM), {}, UNIFORM),
    "band-dependent": lambda: (_noisy(SPREAD), {}, SPREAD),
    "uniform, mask": lambda: (_with_holes(_noisy(UNIFORM), 7.0), dict(mask=SWATH), UNIFORM),
    "band-dependent, mask": lambda: (_with_holes(_noisy(SPREAD), 7.0), dict(mask=SWATH), SPREAD),
    "band-dependent, NaN": lambda: (_with_holes(_noisy(SPREAD), np.nan), {}, SPREAD),
    "band-dependent, nodata": lambda: (_with_holes(_noisy(SPREAD), -9999.0), dict(nodata=-9999.0), SPREAD),
}


@pytest.mark.parametrize("method", ["regression", "wavelet"])
@pytest.mark.parametrize("case", CASES)
def test_estimated_levels_are_within_ten_percent_of_the_truth(case, method):
    cube, kwargs, truth = CASES[case]()
    before = cube.copy()
    levels = kapy.estimate_noise(cube, method=method, **kwargs)
    assert np.array_equal(cube, before, equal_nan=True)
    assert levels.shape == (BANDS,) and levels.dtype == np.float64
    assert np.max(np.abs(levels / truth - 1)) < 0.10


def test_dropped_bands_come_back_as_nan_and_leave_the_others_alone():
    cube = _noisy(SPREAD).astype(np.float32)
    good = np.ones(BANDS, dtype=bool)
    good[[0, 5, 6]] = False
    cube[..., ~good] = 1e6 * np.random.default_rng(2).standard_normal((128, 128, 3))
    levels = kapy.estimate_noise(cube, bands=good)
    assert np.isnan(levels[~good]).all()
    assert np.array_equal(levels[good], kapy.estimate_noise(cube[..., good]))


def test_a_constant_band_has_no_noise():
    cube = _noisy(UNIFORM)
    cube[..., 7] = 0.5
    levels = kapy.estimate_noise(cube)
    assert levels[7] == 0 and np.all(np.abs(np.delete(levels, 7) / 0.02 - 1) < 0.10)


SMALL = _noisy(UNIFORM)[:10, :10]
BAD_CALLS = [
    (dict(mask=np.eye(10, dtype=bool)), ValueError,
     r"estimate_noise: cube has 10 valid pixels, too few to estimate the noise of 40 bands by regression "
     r"\(at least 80 needed\)"),
    (dict(bands=[3]), ValueError, r"estimate_noise: the regression estimate needs at least 2 bands, got 1"),
    (dict(method="wavelet"), ValueError,
     r"estimate_noise: cube has 25 whole 2 x 2 blocks of valid pixels, too few for the wavelet estimate"),
    (dict(method="mad"), ValueError, r"estimate_noise: method must be one of regression, wavelet, got 'mad'"),
]


@pytest.mark.parametrize(("kwargs", "error", "match"), BAD_CALLS)
def test_too_little_data_for_an_estimator_is_refused_by_name(kwargs, error, match):
    with pytest.raises(error, match=match):
        kapy.estimate_noise(SMALL, **kwargs)


DENOISE = dict(search_radius=6, n_iterations=3, group_size=40)
SCENE = kapy.make_scene(seed=2, rows=48, cols=48, n_bands=24, n_endmembers=3, n_regions=4, sigma=0.0)
FIVEFOLD = np.geomspace(0.01, 0.05, 24)


@pytest.mark.parametrize(("truth", "whitened"), [(np.full(24, 0.03), False), (FIVEFOLD, True)],
                         ids=["uniform", "fivefold"])
def test_denoising_without_sigma_estimates_it_and_whitens_uneven_levels(truth, whitened):
    plugin_dir = require_plugin("ngmeet_denoise")
    noisy = SCENE.clean + truth * np.random.default_rng(6).standard_normal(SCENE.clean.shape)
    before = noisy.copy()
    out, levels = kapy.denoise_ngmeet(noisy, return_sigma=True, plugin_dir=plugin_dir, **DENOISE)
    assert np.array_equal(noisy, before)
    assert (np.ptp(levels) > 0) == whitened
    if whitened:
        assert np.max(np.abs(levels / truth - 1)) < 0.10
        # Whitening is the plain call at level 1 on the scaled cube, scaled back.
        scaled = kapy.denoise_ngmeet(noisy / levels, 1.0, plugin_dir=plugin_dir, **DENOISE) * levels
        assert np.array_equal(out, scaled)
        assert kapy.psnr(SCENE.clean, out) > kapy.psnr(SCENE.clean, kapy.denoise_ngmeet(
            noisy, levels, whiten=False, plugin_dir=plugin_dir, **DENOISE))
    else:
        assert abs(levels[0] / 0.03 - 1) < 0.10
        assert np.array_equal(out, kapy.denoise_ngmeet(noisy, levels[0], plugin_dir=plugin_dir, **DENOISE))


DENOISE_BAD_CALLS = [
    (SCENE.clean, dict(sigma=np.ones(23)), ValueError,
     r"denoise_ngmeet: sigma must be one level or one level per band \(24\), got shape \(23,\)"),
    (SCENE.clean, dict(sigma=np.r_[np.ones(23), 0.0]), ValueError,
     r"denoise_ngmeet: sigma must be finite and > 0 in every band used, got \[0.0\]"),
    (SCENE.clean, dict(sigma=0.1, whiten="yes"), TypeError, r"denoise_ngmeet: whiten must be True, False or None"),
    (np.ones((48, 48, 24)), {}, ValueError, r"denoise_ngmeet: the cube shows no noise in any band"),
    (SCENE.clean[:6, :6], dict(patch_size=3, search_radius=2, n_iterations=1, group_size=19), ValueError,
     r"denoise_ngmeet: cube has 36 valid pixels, too few to estimate the noise of 24 bands"),
]


@pytest.mark.parametrize(("cube", "kwargs", "error", "match"), DENOISE_BAD_CALLS)
def test_bad_noise_levels_are_refused_by_name(cube, kwargs, error, match):
    with pytest.raises(error, match=match):
        kapy.denoise_ngmeet(cube, plugin_dir=require_plugin("ngmeet_denoise"), **kwargs)
