"""The high-level API: argument errors before any plug-in runs, and results in
the caller's layouts."""

import os
import shutil

import numpy as np
import pytest

import kaphost
import kapy
from build_tree import require_plugin

rng = np.random.default_rng(11)
CUBE = rng.uniform(0.2, 0.8, size=(32, 30, 20))          # rows x cols x bands
GUIDE = CUBE.mean(axis=2)
ENDMEMBERS = rng.uniform(0.1, 0.9, size=(20, 3))        # bands x p
PIXELS = rng.uniform(0.1, 0.9, size=(20, 7))            # bands x N

BAD_CALLS = [
    # denoise_ngmeet
    (kapy.denoise_ngmeet, (CUBE[:, :, 0], 0.1), {}, ValueError,
     r"denoise_ngmeet: cube must be a 3-D array rows x cols x bands, got shape \(32, 30\)"),
    (kapy.denoise_ngmeet, (CUBE.astype(complex), 0.1), {}, TypeError,
     r"denoise_ngmeet: cube must be a real numeric array, got dtype complex128"),
    (kapy.denoise_ngmeet, (np.where(CUBE > 0.79, np.inf, CUBE), 0.1), {}, ValueError,
     r"denoise_ngmeet: cube must be finite apart from NaN pixels, which count as no data, found \d+ NaN or "
     r"infinite values"),
    (kapy.denoise_ngmeet, (CUBE, 0.0), {}, ValueError, r"denoise_ngmeet: sigma must be finite and > 0, got 0.0"),
    (kapy.denoise_ngmeet, (CUBE, "0.1"), {}, TypeError, r"denoise_ngmeet: sigma must be a real number, got '0.1'"),
    (kapy.denoise_ngmeet, (CUBE, 0.1), dict(patch_size=4.5), TypeError,
     r"denoise_ngmeet: patch_size must be an integer, got 4.5"),
    (kapy.denoise_ngmeet, (CUBE, 0.1), dict(grid_step=True), TypeError,
     r"denoise_ngmeet: grid_step must be an integer, got bool"),
    (kapy.denoise_ngmeet, (CUBE, 0.1), dict(n_iterations=3, wnnm_constant=float("inf")), ValueError,
     r"denoise_ngmeet: wnnm_constant must be finite and > 0, got inf"),
    (kapy.denoise_ngmeet, (CUBE, 0.1), dict(n_iterations=3, noise_scale=-1), ValueError,
     r"denoise_ngmeet: noise_scale must be finite and > 0, got -1.0"),
    (kapy.denoise_ngmeet, (CUBE, 0.1), dict(n_iterations=-1), ValueError,
     r"denoise_ngmeet: n_iterations must be >= 0, got -1"),
    # superpixels
    (kapy.superpixels, (CUBE[:, :, 0],), {}, ValueError,
     r"superpixels: cube must be a 3-D array rows x cols x bands, got shape \(32, 30\)"),
    (kapy.superpixels, (CUBE - 0.5,), dict(nonpositive="refuse"), ValueError,
     r"superpixels: cube must be strictly positive .* found \d+ values <= 0, the smallest -0.\d+; pass "
     r"nonpositive='clip'"),
    (kapy.superpixels, (-CUBE,), {}, ValueError,
     r"superpixels: cube must be strictly positive .* found 19200 values <= 0, .*, and none is > 0 to clip to"),
    (kapy.superpixels, (CUBE,), dict(nonpositive="shift"), ValueError,
     r"superpixels: nonpositive must be one of 'clip', 'refuse', got 'shift'"),
    (kapy.superpixels, (CUBE,), dict(guide=GUIDE.T), ValueError,
     r"superpixels: guide has shape \(30, 32\) but the cube's rows x cols are \(32, 30\)"),
    (kapy.superpixels, (CUBE,), dict(guide=CUBE), ValueError,
     r"superpixels: guide must be a 2-D array rows x cols, got shape \(32, 30, 20\)"),
    (kapy.superpixels, (CUBE,), dict(guide=GUIDE > 0.5), TypeError,
     r"superpixels: guide must be a real numeric array, got dtype bool"),
    (kapy.superpixels, (CUBE, 0), {}, ValueError, r"superpixels: n_segments must be from 1 to 960, got 0"),
    (kapy.superpixels, (CUBE, 10), dict(n_iterations=-1), ValueError,
     r"superpixels: n_iterations must be from 0 to 10000, got -1"),
    (kapy.superpixels, (CUBE, 10), dict(n_iterations=2**31), ValueError,
     r"superpixels: n_iterations must be from 0 to 10000, got 2147483648"),
    (kapy.superpixels, (CUBE, 10), dict(compactness=-0.1), ValueError,
     r"superpixels: compactness must be from 0 to 1e\+06, got -0.1"),
    (kapy.superpixels, (CUBE, 10), dict(compactness=float("nan")), ValueError,
     r"superpixels: compactness must be from 0 to 1e\+06, got nan"),
    (kapy.superpixels, (CUBE, 10), dict(compactness="0.1"), TypeError,
     r"superpixels: compactness must be a real number, got '0.1'"),
    (kapy.superpixels, (CUBE,), dict(mask=(GUIDE > 0.5).astype(float)), TypeError,
     r"superpixels: mask must be a boolean array \(True where a pixel holds data\), got dtype float64"),
    (kapy.superpixels, (CUBE,), dict(mask=np.ones((30, 32), dtype=bool)), ValueError,
     r"superpixels: mask must have the pixel shape \(32, 30\) of cube, got \(30, 32\)"),
    (kapy.superpixels, (CUBE,), dict(mask=np.zeros((32, 30), dtype=bool)), ValueError,
     r"superpixels: no pixel of cube holds data"),
    (kapy.superpixels, (np.full((4, 5, 3), np.nan),), {}, ValueError, r"superpixels: no pixel of cube holds data"),
    # Only the pixels with data must be positive and finite.
    (kapy.superpixels, (CUBE - 0.5,), dict(mask=GUIDE > 0.5, nonpositive="refuse"), ValueError,
     r"superpixels: cube must be strictly positive .* found \d+ values <= 0"),
    (kapy.superpixels, (np.where(CUBE > 0.79, np.inf, CUBE),), dict(mask=GUIDE > 0), ValueError,
     r"superpixels: cube must be finite at the pixels that hold data, found \d+ NaN or infinite values"),
    # ncls
    (kapy.ncls, (ENDMEMBERS[:, 0], PIXELS), {}, ValueError,
     r"ncls: endmembers must be a 2-D array bands x p, one spectrum per column, got shape \(20,\)"),
    (kapy.ncls, (ENDMEMBERS, PIXELS[:19]), {}, ValueError,
     r"ncls: pixels has shape \(19, 7\), its band axis 0 has 19 bands, but endmembers have 20 bands"),
    (kapy.ncls, (ENDMEMBERS, CUBE[:, :, :19]), {}, ValueError,
     r"ncls: pixels has shape \(32, 30, 19\), its band axis 2 has 19 bands, but endmembers have 20 bands"),
    (kapy.ncls, (ENDMEMBERS, CUBE[..., None]), {}, ValueError,
     r"ncls: pixels must be a spectrum \(bands\), a pixel matrix bands x N or a cube rows x cols x bands, "
     r"got shape \(32, 30, 20, 1\)"),
    (kapy.ncls, (ENDMEMBERS, PIXELS, 0.0), {}, ValueError, r"ncls: tol must be finite and > 0, got 0.0"),
    (kapy.ncls, (ENDMEMBERS, PIXELS), dict(progress=5), TypeError,
     r"ncls: progress must be True, False, None or a callable\(done, total\), got int"),
    (kapy.ncls, (np.full((20, 3), "a"), PIXELS), {}, TypeError, r"ncls: endmembers must be a real numeric array"),
    # fcls
    (kapy.fcls, (ENDMEMBERS, PIXELS.T), {}, ValueError,
     r"fcls: pixels has shape \(7, 20\), its band axis 0 has 7 bands, but endmembers have 20 bands"),
    (kapy.fcls, (np.empty((20, 0)), PIXELS), {}, ValueError,
     r"fcls: endmembers must not be empty, got shape \(20, 0\)"),
    (kapy.fcls, (ENDMEMBERS, PIXELS), dict(method="qp"), ValueError,
     r"fcls: method must be one of 'exact', 'elimination', got 'qp'"),
    (kapy.fcls, (ENDMEMBERS, PIXELS), dict(method="elimination", return_kkt=True), ValueError,
     r"fcls: return_kkt needs method='exact', got method='elimination'"),
    (kapy.fcls, (ENDMEMBERS, PIXELS), dict(return_kkt=1), TypeError, r"fcls: return_kkt must be True or False"),
]


@pytest.mark.parametrize(("func", "args", "kwargs", "error", "match"), BAD_CALLS,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(BAD_CALLS)])
def test_bad_calls_raise_before_any_plugin_is_loaded(func, args, kwargs, error, match, tmp_path):
    # An empty plug-in folder: reaching the loader would raise FileNotFoundError instead.
    with pytest.raises(error, match=match):
        func(*args, plugin_dir=str(tmp_path), **kwargs)


def test_missing_plugin_in_the_callers_folder_names_the_file(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"fcls_exact: no plug-in file .*fcls_exact\.so"):
        kapy.fcls(ENDMEMBERS, PIXELS, plugin_dir=str(tmp_path))
    with pytest.raises(FileNotFoundError, match=r"fcls_elimination: no plug-in file .*fcls_elimination\.so"):
        kapy.fcls(ENDMEMBERS, PIXELS, method="elimination", plugin_dir=str(tmp_path))


def test_plugin_is_loaded_from_the_folder_the_caller_names(tmp_path):
    shutil.copy(os.path.join(require_plugin("ncls_unmix"), "ncls_unmix.so"), tmp_path)
    x = kapy.ncls(np.eye(2), np.array([0.25, 0.5]), plugin_dir=str(tmp_path))
    assert np.allclose(x, [0.25, 0.5])


@pytest.fixture(scope="module")
def clean_scene():
    return kapy.make_scene(seed=5, rows=12, cols=10, n_bands=25, n_endmembers=3, n_regions=4, sigma=0.0)


@pytest.mark.parametrize(("name", "plugin"), [("ncls", "ncls_unmix"), ("fcls", "fcls_exact")])
def test_unmixing_a_clean_scene_recovers_its_abundances_in_every_layout(name, plugin, clean_scene):
    unmix = getattr(kapy, name)
    plugin_dir = require_plugin(plugin)
    s = clean_scene
    cube = unmix(s.endmembers, s.clean, plugin_dir=plugin_dir)
    assert cube.shape == s.abundances.shape
    assert np.allclose(cube, s.abundances, atol=1e-8)
    # The pixel matrix holds the pixels column-major: pixel (r, c) is column r + rows * c.
    matrix = s.clean.reshape(-1, s.shape[2], order="F").T
    assert np.allclose(unmix(s.endmembers, matrix, plugin_dir=plugin_dir), cube.reshape(-1, 3, order="F").T,
                       atol=1e-12)
    assert np.allclose(unmix(s.endmembers, s.clean[7, 4], plugin_dir=plugin_dir), cube[7, 4], atol=1e-12)


def test_ncls_reports_progress_up_to_the_pixel_count(clean_scene):
    calls = []
    kapy.ncls(clean_scene.endmembers, clean_scene.clean, progress=lambda done, total: calls.append((done, total)),
              plugin_dir=require_plugin("ncls_unmix"))
    assert calls[-1] == (120, 120)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


def test_ncls_gives_every_pixel_what_a_call_of_its_own_gives(clean_scene):
    plugin_dir = require_plugin("ncls_unmix")
    s = clean_scene
    noisy = s.clean + 0.05 * np.random.default_rng(4).standard_normal(s.shape)
    cube = kapy.ncls(s.endmembers, noisy, plugin_dir=plugin_dir)
    with_progress = kapy.ncls(s.endmembers, noisy, progress=lambda done, total: None, threads=1,
                              plugin_dir=plugin_dir)
    assert np.array_equal(with_progress, cube)
    for r, c in [(0, 0), (7, 4), (11, 9)]:
        assert np.array_equal(kapy.ncls(s.endmembers, noisy[r, c], plugin_dir=plugin_dir), cube[r, c])
    assert kapy.ncls(s.endmembers, np.zeros((25, 0)), plugin_dir=plugin_dir).shape == (3, 0)


def test_fcls_methods_and_kkt_residuals_in_the_pixel_layout(clean_scene):
    plugin_dir = require_plugin("fcls_exact")
    s = clean_scene
    noisy = s.clean + 0.2 * np.random.default_rng(6).standard_normal(s.shape)
    exact, kkt = kapy.fcls(s.endmembers, noisy, return_kkt=True, plugin_dir=plugin_dir)
    assert kkt.shape == s.shape[:2] and (kkt < 1e-12).all()
    assert np.array_equal(exact, kapy.fcls(s.endmembers, noisy, plugin_dir=plugin_dir))
    eliminated = kapy.fcls(s.endmembers, noisy, method="elimination", plugin_dir=plugin_dir)
    assert eliminated.shape == exact.shape
    objective = lambda x: ((x @ s.endmembers.T - noisy) ** 2).sum(axis=2)  # noqa: E731
    assert (objective(exact) <= objective(eliminated) * (1 + 1e-12)).all()
    mask = np.ones(s.shape[:2], bool)
    mask[3, 2] = False
    masked, masked_kkt = kapy.fcls(s.endmembers, noisy, return_kkt=True, mask=mask, plugin_dir=plugin_dir)
    assert np.isnan(masked_kkt[3, 2]) and np.isnan(masked[3, 2]).all()
    assert np.array_equal(masked[mask], exact[mask])
    single, single_kkt = kapy.fcls(s.endmembers, noisy[1, 1], return_kkt=True, plugin_dir=plugin_dir)
    assert np.array_equal(single, exact[1, 1]) and np.ndim(single_kkt) == 0


def test_fcls_accepts_single_precision_and_integer_pixels(clean_scene):
    plugin_dir = require_plugin("fcls_exact")
    s = clean_scene
    single = kapy.fcls(s.endmembers, s.clean.astype(np.float32), plugin_dir=plugin_dir)
    assert single.dtype == np.float64
    assert np.allclose(single, s.abundances, atol=1e-5)
    counts = kapy.fcls(np.eye(3) * 10, np.array([[5], [3], [2]], dtype=np.int16), plugin_dir=plugin_dir)
    assert np.allclose(counts[:, 0], [0.5, 0.3, 0.2])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_denoising_keeps_shape_and_dtype_and_leaves_the_input_alone(dtype):
    plugin_dir = require_plugin("ngmeet_denoise")
    s = kapy.make_scene(seed=2, rows=24, cols=20, n_bands=16, n_endmembers=3, n_regions=3, sigma=0.05)
    noisy = s.noisy.astype(dtype)
    before = noisy.copy()
    out = kapy.denoise_ngmeet(noisy, s.sigma, search_radius=6, n_iterations=3, group_size=40,
                              plugin_dir=plugin_dir)
    assert out.shape == noisy.shape and out.dtype == dtype
    assert np.array_equal(noisy, before)
    assert kapy.psnr(s.clean, out) > kapy.psnr(s.clean, noisy)


def test_superpixel_labels_number_every_segment_and_default_to_the_band_mean_guide():
    plugin_dir = require_plugin("slic_segment")
    labels, count = kapy.superpixels(CUBE, 12, guide=GUIDE, n_iterations=5, plugin_dir=plugin_dir)
    assert labels.shape == GUIDE.shape and labels.dtype == np.int64
    assert np.array_equal(np.unique(labels), np.arange(1, count + 1))
    default_labels, default_count = kapy.superpixels(CUBE, 12, n_iterations=5, plugin_dir=plugin_dir)
    assert default_count == count and np.array_equal(default_labels, labels)


def test_superpixels_leave_out_pixels_without_data():
    plugin_dir = require_plugin("slic_segment")
    inside = CUBE[4:28, 3:26]
    expected, expected_count = kapy.superpixels(inside, 12, n_iterations=5, plugin_dir=plugin_dir)
    mask = np.zeros(GUIDE.shape, dtype=bool)
    mask[4:28, 3:26] = True
    # A NaN border needs no mask; a border of zeros does, and then holds no data.
    nan_border = np.where(mask[..., None], CUBE, np.nan)
    zero_border = np.where(mask[..., None], CUBE, 0.0)
    for cube, kwargs in ((nan_border, {}), (zero_border, dict(mask=mask)), (nan_border, dict(mask=mask))):
        labels, count = kapy.superpixels(cube, 12, n_iterations=5, plugin_dir=plugin_dir, **kwargs)
        assert count == expected_count
        assert np.array_equal(labels[4:28, 3:26], expected) and np.all(labels[~mask] == 0)


@pytest.mark.parametrize("with_mask", [False, True])
def test_a_compactness_reaches_the_plugin_after_the_mask_or_in_place_of_none(with_mask):
    plugin_dir = require_plugin("slic_segment")
    plugin = kaphost.load(os.path.join(plugin_dir, "slic_segment.so"))
    mask = np.ones(GUIDE.shape, dtype=bool)
    mask[:3] = False
    kwargs = dict(mask=mask) if with_mask else {}
    labels, count = kapy.superpixels(CUBE, 12, n_iterations=5, compactness=0.05, plugin_dir=plugin_dir, **kwargs)
    direct, direct_count = plugin(GUIDE, 12.0, 5.0, CUBE, mask if with_mask else np.empty((0, 0)), 0.05, nout=2)
    assert count == int(direct_count[0, 0]) and np.array_equal(labels, direct)
    loose, _ = kapy.superpixels(CUBE, 12, n_iterations=5, plugin_dir=plugin_dir, **kwargs)
    assert not np.array_equal(labels, loose)


def test_superpixel_iteration_limit_is_the_plugins():
    plugin_dir = require_plugin("slic_segment")
    tiny = CUBE[:3, :3, :2]
    labels, count = kapy.superpixels(tiny, 1, n_iterations=kapy.segment.MAX_ITERATIONS, plugin_dir=plugin_dir)
    assert count == 1 and np.all(labels == 1)
    plugin = kaphost.load(os.path.join(plugin_dir, "slic_segment.so"))
    with pytest.raises(kaphost.PluginError, match="must be at most 10000"):
        plugin(tiny[:, :, 0], 1.0, float(kapy.segment.MAX_ITERATIONS + 1), tiny, nout=2)


# The plug-in's limits, refused by the plug-in in kapy's terms.
DENOISE_LIMITS = [
    (dict(patch_size=31), r"patch_size must be from 1 to min\(rows, cols\) = 30, got 31$"),
    (dict(search_radius=0), r"search_radius must be at least 1, got 0$"),
    # Iteration i adds i * (i + 1) dimensions: 5 iterations add 20, more than 20 bands leave room for.
    (dict(n_iterations=5), r"subspace_dim must keep .* for i < n_iterations, .* = 20, got 4 to 24 over 5"),
    # Three iterations regroup twice, with group_size - 10 and - 20 patches.
    (dict(n_iterations=3, group_size=20), r"group_size must be at least 21 for 3 iterations .* use group_size >= 21"),
    # A corner key of a 28-position axis with radius 3 sees 4 x 4 candidates.
    (dict(n_iterations=1, search_radius=3, group_size=27),
     r"group_size asks for groups of 17 patches \(group_size - 10\), got 27, but the smallest search window holds "
     r"only 16 candidates; use group_size <= 26 or a larger search_radius$"),
    (dict(search_radius=2**40), r"search_radius must lie within the 32-bit int range"),
]


@pytest.mark.parametrize(("kwargs", "match"), DENOISE_LIMITS)
def test_limits_of_the_denoiser_are_refused_in_kapys_terms(kwargs, match):
    plugin_dir = require_plugin("ngmeet_denoise")
    with pytest.raises(ValueError, match="^denoise_ngmeet: " + match):
        kapy.denoise_ngmeet(CUBE, 0.1, plugin_dir=plugin_dir, **kwargs)


def test_limits_of_the_denoiser_are_accepted():
    # One patch fewer than the table's refused call: the corner window's 16
    # candidates make one group exactly; 20 bands take 4 iterations from
    # subspace_dim 8 (8 + 12 = 20). No iteration returns the cube.
    plugin_dir = require_plugin("ngmeet_denoise")
    for kwargs in (dict(n_iterations=1, search_radius=3, group_size=26),
                   dict(n_iterations=4, subspace_dim=8, group_size=40)):
        out = kapy.denoise_ngmeet(CUBE, 0.1, plugin_dir=plugin_dir, **kwargs)
        assert out.shape == CUBE.shape and np.all(np.isfinite(out)), kwargs
    np.testing.assert_array_equal(kapy.denoise_ngmeet(CUBE, 0.1, n_iterations=0, plugin_dir=plugin_dir), CUBE)


@pytest.mark.parametrize("call, old, new", [
    (lambda **kw: kapy.make_scene(seed=1, rows=8, cols=8, n_regions=2, **kw), dict(bands=12), dict(n_bands=12)),
    (lambda **kw: kapy.block_segmentation(8, 8, **kw), dict(segment_count=4), dict(n_segments=4)),
    (lambda **kw: kapy.fcls(np.eye(3), **kw), dict(pixels_or_cube=np.eye(3)[:, :1]), dict(pixels=np.eye(3)[:, :1])),
])
def test_renamed_arguments_keep_their_old_names_for_a_release(call, old, new):
    if "pixels" in new:
        require_plugin("fcls_exact")
    with pytest.warns(DeprecationWarning, match=f"{next(iter(old))}= is now {next(iter(new))}="):
        before = call(**old)
    after = call(**new)
    if isinstance(after, kapy.Scene):
        before, after = before.noisy, after.noisy
    np.testing.assert_array_equal(before, after)
    with pytest.raises(TypeError, match="is the old name of"):
        call(**old, **new)
