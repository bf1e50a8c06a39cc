"""Endmembers found in the scene: VCA, ATGP and N-FINDR, and the count by HySime."""
import itertools

import numpy as np
import pytest

import kapy


def worst_angle_degrees(found, truth):
    """The largest spectral angle between a true endmember and the found one
    matched to it, under the best matching."""
    unit = lambda m: m / np.linalg.norm(m, axis=0)  # noqa: E731
    angles = np.degrees(np.arccos(np.clip(unit(truth).T @ unit(found), -1.0, 1.0)))
    return min(max(angles[i, j] for i, j in enumerate(perm))
               for perm in itertools.permutations(range(found.shape[1]), truth.shape[1]))


@pytest.fixture(scope="module")
def scene_with_pure_pixels():
    """The built-in scene's endmembers and noise level, with its abundance
    maps sharpened (a^6, renormalised) so that every endmember is nearly
    alone somewhere: the pure-pixel methods need such pixels, and the
    built-in maps reach only 0.7 to 0.98 for some endmembers."""
    s = kapy.make_scene(seed=1)
    sharp = s.abundances**6
    sharp /= sharp.sum(axis=2, keepdims=True)
    cube = sharp @ s.endmembers.T + s.sigma * np.random.default_rng(1).standard_normal(s.shape)
    return cube, s.endmembers


def test_the_count_of_a_scene_with_pure_pixels_is_its_own_and_sizes_the_endmembers(scene_with_pure_pixels):
    cube, truth = scene_with_pure_pixels
    assert kapy.estimate_count(cube) == truth.shape[1]
    with pytest.warns(kapy.KapyNote, match=f"n_endmembers={truth.shape[1]}, counted by kapy.estimate_count"):
        found = kapy.endmembers(cube)  # their number counted the same way, and said
    assert found.shape == truth.shape
    assert worst_angle_degrees(found, truth) < 3.0


# The count is the slow part and is the same for every finder: given here.
@pytest.mark.parametrize("method", ["vca", "atgp", "nfindr"])
def test_the_true_endmembers_are_recovered(scene_with_pure_pixels, method):
    cube, truth = scene_with_pure_pixels
    found = kapy.endmembers(cube, truth.shape[1], method=method)
    assert found.shape == truth.shape
    assert worst_angle_degrees(found, truth) < 3.0


def test_the_count_of_the_built_in_scene_is_its_own():
    s = kapy.make_scene(seed=3, rows=64, cols=64, n_bands=60, n_endmembers=4, n_regions=8)
    assert kapy.estimate_count(s.noisy) == 4


def test_a_seed_gives_the_same_endmembers_and_masked_pixels_are_never_chosen(scene_with_pure_pixels):
    cube, _ = scene_with_pure_pixels
    first = kapy.endmembers(cube, 5, seed=7)
    assert np.array_equal(first, kapy.endmembers(cube, 5, seed=7))
    matrix = cube.reshape(-1, cube.shape[2], order="F").T
    assert np.array_equal(kapy.endmembers(matrix, 5, seed=7), first)  # a pixel matrix works alike
    # Pixels marked as holding no data leave the choice to the others.
    bright = int(np.argmax((matrix**2).sum(axis=0)))
    mask = np.ones(matrix.shape[1], bool)
    mask[bright] = False
    poisoned = matrix.copy()
    poisoned[:, bright] = 50.0
    assert np.array_equal(kapy.endmembers(poisoned, 5, method="atgp", mask=mask),
                          kapy.endmembers(matrix[:, mask], 5, method="atgp"))


@pytest.mark.parametrize(("args", "kwargs", "error", "match"), [
    ((np.ones((4, 4, 3)), 4), {}, ValueError, r"endmembers: n_endmembers must be at most the number of bands \(3\)"),
    ((np.ones((3, 2)), 3), {}, ValueError, r"and of pixels with data \(2\), got 3"),
    ((np.ones((4, 4, 3)), 0), {}, ValueError, r"endmembers: n_endmembers must be >= 1, got 0"),
    ((np.ones((4, 4, 3)), 2.5), {}, TypeError, r"endmembers: n_endmembers must be an integer"),
    ((np.ones((4, 4, 3)), 2), dict(method="ppi"), ValueError,
     r"endmembers: method must be one of 'vca', 'atgp', 'nfindr', 'minvol', got 'ppi'"),
    ((np.full((4, 4, 3), np.inf), 2), {}, ValueError, r"endmembers: cube must be finite"),
    ((np.ones(5), 2), {}, ValueError, r"endmembers: cube must be a cube rows x cols x bands or a pixel matrix"),
])
def test_bad_calls_are_refused(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        kapy.endmembers(*args, **kwargs)
