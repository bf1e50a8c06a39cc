"""The synthetic scene: deterministic, and its truth consistent with its cubes."""

import numpy as np
import pytest

import kapy

SIZE = dict(rows=40, cols=36, n_bands=30, n_endmembers=4, n_regions=6)


@pytest.fixture(scope="module")
def scene():
    return kapy.make_scene(seed=3, sigma=0.05, **SIZE)


def test_same_seed_gives_the_same_scene_and_another_seed_does_not(scene):
    again = kapy.make_scene(seed=3, sigma=0.05, **SIZE)
    other = kapy.make_scene(seed=4, sigma=0.05, **SIZE)
    for field in ("clean", "noisy", "endmembers", "abundances", "regions"):
        assert np.array_equal(getattr(scene, field), getattr(again, field)), field
    assert not np.array_equal(scene.regions, other.regions)
    assert not np.allclose(scene.endmembers, other.endmembers)


def test_shapes_follow_the_users_layout(scene):
    assert scene.clean.shape == scene.noisy.shape == (40, 36, 30)
    assert scene.endmembers.shape == (30, 4)
    assert scene.abundances.shape == (40, 36, 4)
    assert scene.regions.shape == (40, 36)
    assert scene.wavelengths_nm.shape == (30,)


def test_clean_cube_is_the_linear_mixture_of_abundances_on_the_simplex(scene):
    assert scene.abundances.min() >= 0
    assert np.allclose(scene.abundances.sum(axis=2), 1.0, atol=1e-12)
    assert np.allclose(np.einsum("rcp,bp->rcb", scene.abundances, scene.endmembers), scene.clean, atol=1e-12)
    # Superpixel distances take logarithms: the clean cube must stay positive.
    assert scene.clean.min() > 0.1


def test_noise_has_the_requested_standard_deviation(scene):
    residual = scene.noisy - scene.clean
    assert abs(residual.mean()) < 0.05 * 0.05
    assert residual.std() == pytest.approx(0.05, rel=0.03)
    assert np.array_equal(kapy.make_scene(seed=3, sigma=0.0, **SIZE).noisy, scene.clean)


def test_region_map_numbers_every_region_and_each_is_dominated_by_one_endmember(scene):
    labels = np.unique(scene.regions)
    assert labels[0] == 1 and np.array_equal(labels, np.arange(1, scene.n_regions + 1))
    for label in labels:
        mean = scene.abundances[scene.regions == label].mean(axis=0)
        assert mean.max() > 0.4, f"region {label} has no dominant endmember: {mean}"


def test_abundances_are_smooth_inside_regions_and_jump_across_boundaries(scene):
    a, regions = scene.abundances, scene.regions
    step = np.abs(a[:, 1:] - a[:, :-1]).max(axis=2)
    same = regions[:, 1:] == regions[:, :-1]
    assert step[same].max() < 0.08
    assert np.percentile(step[~same], 50) > 3 * np.percentile(step[same], 99)


@pytest.mark.parametrize(("kwargs", "error", "match"), [
    (dict(rows=4), ValueError, r"make_scene: rows must be >= 8, got 4"),
    (dict(n_bands=2.5), TypeError, r"make_scene: n_bands must be an int, got float"),
    (dict(n_endmembers=9), ValueError, r"make_scene: n_endmembers must be from 2 to 8, got 9"),
    (dict(rows=8, cols=8, n_regions=5), ValueError, r"make_scene: n_regions must be from 1 to 4, got 5"),
    (dict(sigma=-0.1), ValueError, r"make_scene: sigma must be finite and >= 0, got -0.1"),
    (dict(sigma=float("nan")), ValueError, r"make_scene: sigma must be finite"),
    (dict(n_bands=12, sigma=[0.1] * 11), ValueError, r"sigma must be one number or one per band \(12\), got shape \(11,\)"),
    (dict(n_bands=12, bad_bands=(12,)), ValueError, r"make_scene: bad_bands entry must be from 0 to 11, got 12"),
    (dict(n_bands=10, bad_bands=range(10)), ValueError, r"every one of the 10 bands is bad"),
    (dict(swath_tilt_deg=60), ValueError, r"make_scene: swath_tilt_deg must be from -45 to 45, got 60"),
])
def test_bad_arguments_are_refused(kwargs, error, match):
    with pytest.raises(error, match=match):
        kapy.make_scene(**kwargs)


LEVELS = np.linspace(0.01, 0.08, SIZE["n_bands"])
BAD = (7, 20)


@pytest.fixture(scope="module")
def delivered():
    """The scene as a sensor delivers it: uneven noise, bad bands, a swath."""
    return kapy.make_scene(seed=3, sigma=LEVELS, bad_bands=BAD, swath_tilt_deg=15, **SIZE)


def test_uneven_noise_bad_bands_and_the_swath_leave_the_rest_of_the_scene_as_it_was(delivered):
    plain = kapy.make_scene(seed=3, sigma=LEVELS, **SIZE)
    good = np.setdiff1d(np.arange(SIZE["n_bands"]), BAD)
    inside = delivered.valid
    assert np.array_equal(delivered.noisy[inside][:, good], plain.noisy[inside][:, good])
    for field in ("clean", "endmembers", "abundances", "regions"):
        assert np.array_equal(getattr(delivered, field), getattr(plain, field)), field
    assert np.all(np.isnan(delivered.noisy[~inside]))
    # The swath is 70 % of the columns wide and crosses the grid at an angle.
    assert 0.6 < inside.mean() < 0.8
    assert inside[:, 0].any() and not inside[:, 0].all()


def test_each_band_has_its_own_noise_level_and_bad_bands_hold_no_signal(delivered):
    residual = (delivered.noisy - delivered.clean)[delivered.valid]
    good = np.setdiff1d(np.arange(SIZE["n_bands"]), BAD)
    assert np.allclose(residual[:, good].std(axis=0), LEVELS[good], rtol=0.15)
    assert np.allclose(delivered.noise_levels[good], LEVELS[good])
    for b in BAD:
        values = delivered.noisy[delivered.valid][:, b]
        clean = delivered.clean[delivered.valid][:, b]
        assert abs(np.corrcoef(values, clean)[0, 1]) < 0.1
        assert values.std() == pytest.approx(delivered.noise_levels[b], rel=0.1)


def test_a_written_scene_reads_back_as_the_same_scene_on_a_projected_grid(delivered, tmp_path):
    paths = kapy.write_scene(tmp_path, delivered, nodata=-1.0)
    image = kapy.read_image(paths["scene"])
    assert image.dtype == np.float32 and image.nodata == -1.0
    assert np.array_equal(image.bad_bands, delivered.bad_bands)
    assert np.all(np.asarray(image.data)[~delivered.valid] == -1.0)
    assert "EPSG:32633" in image.georef.describe()
    back = kapy.read_scene_truth(tmp_path)
    for field in ("clean", "endmembers", "abundances", "regions", "bad_bands", "valid", "wavelengths_nm"):
        assert np.array_equal(getattr(back, field), getattr(delivered, field)), field
    assert np.allclose(back.noise_levels, delivered.noise_levels)
    inside = delivered.valid
    assert np.allclose(back.noisy[inside], delivered.noisy[inside], atol=1e-6)
    for name in ("clean", "abundances", "regions"):
        assert kapy.read_image(paths[name]).georef.transform == image.georef.transform, name
