"""The count of materials: every method on the built-in scene, the default
on a scene that looks real, the details' structure, and minvol endmembers
where no pixel is pure."""
import numpy as np
import pytest

import kapy
from test_endmembers import worst_angle_degrees


def real_looking_cube(seed, p, snr_db=30.0, side=48, bands=80):
    """Smooth spectra mixed with no pixel over 80 % of one material, each
    material a little brighter or darker per pixel, a quarter of the pixels
    in shadow, and noise correlated between neighbouring bands."""
    rng = np.random.default_rng(seed)
    grid = np.linspace(0.0, 1.0, bands)
    spectra = 0.45 + 0.25 * np.stack([np.sin(np.pi * (k + 1.5) * grid + rng.uniform(0, 6)) for k in range(p)], 1)
    draws = rng.dirichlet(np.full(p, 0.6), 8 * side * side)
    abundances = draws[draws.max(axis=1) <= 0.8][: side * side]
    pixels = (abundances * (1.0 + 0.05 * rng.standard_normal(abundances.shape))) @ spectra.T
    pixels *= np.where(rng.random(side * side) < 0.25, rng.uniform(0.5, 0.9, side * side), 1.0)[:, None]
    white = rng.standard_normal((side * side, bands + 2))
    noise = (white[:, :-2] + 0.6 * white[:, 1:-1] + 0.3 * white[:, 2:]) / np.sqrt(1.45)
    sigma = np.sqrt(np.mean(pixels**2) / 10 ** (snr_db / 10.0))
    return (pixels + sigma * noise).reshape(side, side, bands)


@pytest.mark.parametrize("method", ["geometric", "hysime", "hfc"])
def test_every_method_counts_the_built_in_scene(method):
    scene = kapy.make_scene(seed=0, sigma=0.01)
    assert kapy.estimate_count(scene.noisy, method) == 5


def test_the_default_counts_a_real_looking_scene_within_one():
    assert abs(kapy.estimate_count(real_looking_cube(2, 6)) - 6) <= 1


def test_the_details_give_every_estimate_their_spread_and_the_curve():
    scene = kapy.make_scene(seed=3, rows=64, cols=64, n_bands=60, n_endmembers=4, n_regions=8)
    details = kapy.estimate_count(scene.noisy, "hfc", return_details=True)
    assert set(details) == {"count", "method", "estimates", "spread", "disagree", "curve"}
    assert details["method"] == "hfc" and details["count"] == details["estimates"]["hfc"]
    assert set(details["estimates"]) == {"geometric", "hysime", "hfc"}
    low, high = details["spread"]
    assert (low, high) == (min(details["estimates"].values()), max(details["estimates"].values()))
    assert details["disagree"] == (high > 2 * low)
    curve = details["curve"]
    assert curve.shape == (15,) and np.all(np.diff(curve) < 0.0)
    # The residual of one endmember, the pixels' mean, is their spread about
    # it, each band weighed by its noise level over the levels' RMS.
    levels = kapy.estimate_noise(scene.noisy)
    white = scene.noisy.reshape(-1, scene.noisy.shape[2]) * (np.sqrt(np.mean(levels**2)) / levels)
    assert curve[0] == pytest.approx(np.sqrt(np.mean((white - white.mean(axis=0)) ** 2)), rel=1e-6)
    with pytest.raises(ValueError, match=r"^estimate_count: method must be one of 'geometric', 'hysime', 'hfc', "
                                         r"got 'pca'$"):
        kapy.estimate_count(scene.noisy, "pca")


def test_minvol_beats_the_pure_pixel_methods_where_no_pixel_is_pure():
    scene = kapy.make_scene(seed=1, sigma=0.01)
    minvol = worst_angle_degrees(kapy.endmembers(scene.noisy, 5, method="minvol"), scene.endmembers)
    vca = worst_angle_degrees(kapy.endmembers(scene.noisy, 5, method="vca"), scene.endmembers)
    assert minvol < 0.75 * vca
