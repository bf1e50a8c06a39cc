"""The noise estimator against cubes whose per-band noise is known."""

import numpy as np
import pytest

import kapy

BANDS = 40
CLEAN = kapy.make_scene(seed=8, rows=128, cols=128, bands=BANDS, endmember_count=4, region_count=6, sigma=0.0).clean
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
    levels = kapy.estimate_noise(cube, method=method, **kwargs)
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
