"""slic_segment through the host: inputs, refusals and the shape of its results."""
import hashlib
import re

import numpy as np
import pytest
import scipy.ndimage

import kaphost


@pytest.fixture(scope="module")
def slic():
    return kaphost.load("slic_segment")


def quadrant_scene(rows=40, cols=40, bands=6, dtype=np.float64, seed=0):
    """Four flat quadrants with distinct spectra and 1 % noise."""
    rng = np.random.default_rng(seed)
    spectra = np.array([[1.0, 2, 3, 4, 5, 6], [6, 5, 4, 3, 2, 1], [1, 5, 1, 5, 1, 5], [4, 4, 1, 1, 4, 4]])[:, :bands]
    truth = np.zeros((rows, cols), dtype=int)
    truth[rows // 2:, :cols // 2] = 1
    truth[:rows // 2, cols // 2:] = 2
    truth[rows // 2:, cols // 2:] = 3
    cube = spectra[truth] * (1 + 0.01 * rng.standard_normal((rows, cols, bands)))
    cube = np.asfortranarray(cube.astype(dtype))
    guide = np.asfortranarray(cube.mean(axis=2).astype(dtype))
    return guide, cube, truth


def check_label_map(labels, count, shape):
    assert labels.dtype == np.float64 and labels.shape == shape
    assert count.dtype == np.float64 and count.shape == (1, 1)
    n = int(count[0, 0])
    assert np.array_equal(np.unique(labels), np.arange(1, n + 1))
    for label in range(1, n + 1):
        _, parts = scipy.ndimage.label(labels == label)  # 4-connectivity by default
        assert parts == 1, f"label {label} has {parts} parts"


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_quadrants_give_four_connected_labels_that_follow_them(slic, dtype):
    guide, cube, truth = quadrant_scene(dtype=dtype)
    labels, count = slic(guide, 4, 10, cube, nout=2)
    check_label_map(labels, count, guide.shape)
    assert count[0, 0] == 4
    for label in range(1, 5):
        assert len(np.unique(truth[labels == label])) == 1


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_noisy_scene_gives_consecutive_connected_labels(slic, dtype):
    rng = np.random.default_rng(5)
    cube = np.asfortranarray((0.2 + rng.random((37, 53, 5))).astype(dtype))
    guide = np.asfortranarray(cube.sum(axis=2))
    labels, count = slic(guide, 30, 5, cube, nout=2)
    check_label_map(labels, count, guide.shape)
    assert count[0, 0] > 1


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fractional_counts_are_truncated(slic, dtype):
    guide, cube, _ = quadrant_scene(rows=30, cols=50, dtype=dtype, seed=2)
    cube = np.asfortranarray(cube * (1 + 0.2 * np.random.default_rng(1).random(cube.shape)).astype(dtype))
    fractional = slic(guide, 12.9, 3.7, cube, nout=2)
    whole = slic(guide, 12, 3, cube, nout=2)
    assert np.array_equal(fractional[0], whole[0])
    assert np.array_equal(fractional[1], whole[1])


def test_zero_iterations_give_one_label(slic):
    guide, cube, _ = quadrant_scene()
    labels, count = slic(guide, 16, 0, cube, nout=2)
    assert np.all(labels == 1) and count[0, 0] == 1


def test_three_by_three_with_one_superpixel_is_one_label(slic):
    cube = np.asfortranarray(np.arange(1.0, 19.0).reshape(3, 3, 2))
    for iterations in (0, 1, 4):
        labels, count = slic(np.ones((3, 3)), 1, iterations, cube, nout=2)
        assert np.all(labels == 1) and count[0, 0] == 1


def test_two_dimensional_cube_is_one_band(slic):
    guide, cube, _ = quadrant_scene(bands=1)
    flat = np.asfortranarray(cube[:, :, 0])
    assert all(np.array_equal(a, b) for a, b in zip(slic(guide, 4, 5, flat, nout=2), slic(guide, 4, 5, cube, nout=2)))


def test_the_count_is_made_only_when_asked_for(slic):
    guide, cube, _ = quadrant_scene()
    labels, count = slic(guide, 4, 3, cube, nout=2)
    (alone,) = slic(guide, 4, 3, cube, nout=1)
    assert np.array_equal(alone, labels)


@pytest.mark.parametrize("compactness", [0.0, 0.02])
def test_one_thread_gives_the_labels_of_all_threads(slic, compactness):
    guide, cube, _ = quadrant_scene(rows=90, cols=70, seed=4)
    everywhere = slic(guide, 30, 6, cube, np.empty((0, 0)), compactness, nout=2)
    with kaphost.threads(1):
        alone = slic(guide, 30, 6, cube, np.empty((0, 0)), compactness, nout=2)
    assert all(np.array_equal(a, b) for a, b in zip(alone, everywhere))


# A scene's labels as this plug-in gave them before it took a compactness
# (sha256 of the float64 label map in column-major order, and the count).
TODAYS_LABELS = ("3738244275c616ab55f8328476cf9f76a7f5d17382d9edf3b15596648f4a9ee5", 29)


def varied_quadrant_scene(dtype):
    guide, cube, _ = quadrant_scene(rows=90, cols=70, dtype=dtype, seed=4)
    cube = np.asfortranarray((cube * (1 + 0.3 * np.random.default_rng(8).random(cube.shape))).astype(dtype))
    return guide, cube


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_no_compactness_gives_the_labels_of_before_bit_for_bit(slic, dtype):
    guide, cube = varied_quadrant_scene(dtype)
    mask = np.ones(guide.shape, dtype=bool)
    for extra in [(), (np.empty((0, 0)), 0.0), (mask, 0.0), (np.empty((0, 0)), -0.0)]:
        labels, count = slic(guide, 30, 6, cube, *extra, nout=2)
        digest = hashlib.sha256(labels.astype("<f8").tobytes(order="F")).hexdigest()
        assert (digest, int(count[0, 0])) == TODAYS_LABELS, f"{len(extra)} inputs more"


def mean_roundness(labels):
    """Mean perimeter^2 / area of the segments, edges on the image border
    counted (16 for a square, more for anything longer)."""
    labels = labels.astype(np.int64)
    padded = np.pad(labels, 1)
    perimeter = np.zeros(labels.max() + 1)
    for axis in (0, 1):
        a, b = np.delete(padded, -1, axis), np.delete(padded, 0, axis)
        edge = a != b
        np.add.at(perimeter, a[edge], 1)
        np.add.at(perimeter, b[edge], 1)
    area = np.bincount(labels.ravel())
    return float(np.mean(perimeter[1:] ** 2 / area[1:]))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_compactness_gives_round_cells_that_still_follow_the_scene(slic, dtype):
    # Flat quadrants: without a compactness the spectral term is near 0
    # across each one and the segments run out into strips.
    guide, cube, truth = quadrant_scene(rows=60, cols=60, dtype=dtype, seed=1)
    loose, _ = slic(guide, 36, 10, cube, nout=2)
    for compactness in (0.001, 0.1):
        labels, count = slic(guide, 36, 10, cube, np.empty((0, 0)), compactness, nout=2)
        check_label_map(labels, count, guide.shape)
        assert mean_roundness(labels) < 0.5 * mean_roundness(loose)
        for label in range(1, int(count[0, 0]) + 1):
            assert len(np.unique(truth[labels == label])) == 1, f"compactness {compactness}, label {label}"


def test_a_compactness_means_the_same_whatever_the_unit_of_the_cube(slic):
    guide, cube = varied_quadrant_scene(np.float64)
    # A power of two scales every distance exactly, so the labels are equal.
    scaled = np.asfortranarray(cube * 1024.0)
    for compactness in (0.003, 0.3):
        assert np.array_equal(slic(guide, 30, 6, cube, np.empty((0, 0)), compactness),
                              slic(guide * 1024.0, 30, 6, scaled, np.empty((0, 0)), compactness))


@pytest.mark.parametrize("dtype", [np.int32, np.uint8, np.bool_])
def test_integer_guide_gives_zero_outputs(slic, dtype):
    guide = np.ones((5, 7), dtype=dtype)
    cube = np.ones((5, 7, 3), dtype=dtype)
    labels, count = slic(guide, 4, 3, cube, nout=2)
    assert labels.shape == (5, 7) and labels.dtype == np.float64
    assert np.all(labels == 0) and count[0, 0] == 0


def bordered(dtype, border=(3, 5, 2, 4), seed=7):
    """A quadrant scene inside a no-data border (rows above, below, columns
    left, right) of NaN, zero and negative values, the mask and the inside."""
    guide, cube, _ = quadrant_scene(rows=36, cols=42, dtype=dtype, seed=seed)
    top, bottom, left, right = border
    rows, cols = guide.shape[0] + top + bottom, guide.shape[1] + left + right
    mask = np.zeros((rows, cols), dtype=bool)
    mask[top:rows - bottom, left:cols - right] = True
    big_cube = np.full((rows, cols, cube.shape[2]), np.nan, dtype=dtype)
    big_cube[:top] = 0
    big_cube[rows - bottom:] = -1
    big_cube[mask] = cube.reshape(-1, cube.shape[2])
    big_guide = np.full((rows, cols), np.nan, dtype=dtype)
    big_guide[mask] = guide.ravel()
    return np.asfortranarray(big_guide), np.asfortranarray(big_cube), mask, (guide, cube)


@pytest.mark.parametrize("mask_dtype", [np.bool_, np.float64, np.uint8])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_no_data_border_gives_the_labels_of_the_scene_inside_it(slic, dtype, mask_dtype):
    guide, cube, mask, (inner_guide, inner_cube) = bordered(dtype)
    labels, count = slic(guide, 12, 5, cube, np.asfortranarray(mask.astype(mask_dtype)), nout=2)
    inner_labels, inner_count = slic(inner_guide, 12, 5, inner_cube, nout=2)
    assert count[0, 0] == inner_count[0, 0] > 4
    assert np.array_equal(labels[mask].reshape(inner_labels.shape), inner_labels)
    assert np.all(labels[~mask] == 0)


def test_a_mask_that_marks_every_pixel_changes_nothing(slic):
    guide, cube, _ = quadrant_scene(seed=3)
    plain = slic(guide, 9, 4, cube, nout=2)
    masked = slic(guide, 9, 4, cube, np.ones(guide.shape, dtype=bool), nout=2)
    assert all(np.array_equal(a, b) for a, b in zip(plain, masked))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_no_data_pixels_inside_the_scene_belong_to_no_superpixel(slic, dtype):
    guide, cube, _ = quadrant_scene(rows=48, cols=40, dtype=dtype, seed=9)
    mask = np.ones(guide.shape, dtype=bool)
    mask[10:30, 18:22] = False              # a stripe across two quadrants
    mask[np.random.default_rng(2).random(mask.shape) < 0.03] = False
    cube = np.asfortranarray(np.where(mask[..., None], cube, np.nan).astype(dtype))
    guide = np.asfortranarray(np.where(mask, guide, np.nan).astype(dtype))
    labels, count = slic(guide, 16, 6, cube, mask, nout=2)
    assert np.all(labels[~mask] == 0)
    n = int(count[0, 0])
    assert n > 4 and np.array_equal(np.unique(labels[mask]), np.arange(1, n + 1))
    for label in range(1, n + 1):
        _, parts = scipy.ndimage.label(labels == label)
        assert parts == 1, f"label {label} has {parts} parts"


GUIDE = np.ones((6, 8))
CUBE = np.ones((6, 8, 3))
MASK = np.ones((6, 8), dtype=bool)

REFUSALS = [
    ("three inputs", (GUIDE, 4, 2), "slic_segment: expects 4 inputs, 5 with a mask, or 6 with a mask (empty for none) and a compactness, got 3"),
    ("seven inputs", (GUIDE, 4, 2, CUBE, MASK, 0.1, 0.1), "slic_segment: expects 4 inputs, 5 with a mask, or 6 with a mask (empty for none) and a compactness, got 7"),
    ("negative compactness", (GUIDE, 4, 2, CUBE, MASK, -0.5), "slic_segment: input 6 (compactness) must be from 0 to 1e+06, got -0.5"),
    ("huge compactness", (GUIDE, 4, 2, CUBE, np.empty((0, 0)), 2e6), "slic_segment: input 6 (compactness) must be from 0 to 1e+06, got 2e+06"),
    ("NaN compactness", (GUIDE, 4, 2, CUBE, MASK, float("nan")), "slic_segment: input 6 must be a finite real scalar, got nan"),
    ("compactness as a mask", (GUIDE, 4, 2, CUBE, MASK, MASK), "slic_segment: input 6 must be a real numeric scalar, got 48 elements"),
    ("mask of other columns", (GUIDE, 4, 2, CUBE, np.ones((6, 9), dtype=bool)),
     "slic_segment: input 5 must be a logical or numeric 6 x 8 mask (true where the pixel holds data), got 6 x 9"),
    ("mask of three dimensions", (GUIDE, 4, 2, CUBE, np.ones((6, 8, 1), dtype=bool)),
     "slic_segment: input 5 must be a logical or numeric 6 x 8 mask (true where the pixel holds data), got 6 x 8 x 1"),
    ("mask with NaN", (GUIDE, 4, 2, CUBE, np.where(MASK, np.nan, 1.0)), "slic_segment: input 5 must not hold NaN (it has no truth value), found 48"),
    ("mask without data", (GUIDE, 4, 2, CUBE, ~MASK), "slic_segment: input 5 marks no pixel as holding data"),
    ("no superpixels", (GUIDE, 0, 2, CUBE), "slic_segment: input 2 (number of superpixels) must be at least 1, got 0"),
    ("half a superpixel", (GUIDE, 0.5, 2, CUBE), "slic_segment: input 2 (number of superpixels) must be at least 1, got 0.5"),
    # A value with more than six decimals is shown as given, not rounded to 0.
    ("a ten-millionth of a superpixel", (GUIDE, 1e-7, 2, CUBE), "slic_segment: input 2 (number of superpixels) must be at least 1, got 1e-07"),
    ("negative superpixels", (GUIDE, -3, 2, CUBE), "slic_segment: input 2 (number of superpixels) must be at least 1, got -3"),
    ("NaN superpixels", (GUIDE, float("nan"), 2, CUBE), "slic_segment: input 2 must be a finite real scalar, got nan"),
    ("infinite iterations", (GUIDE, 4, float("inf"), CUBE), "slic_segment: input 3 must be a finite real scalar, got inf"),
    ("negative iterations", (GUIDE, 4, -1, CUBE), "slic_segment: input 3 (number of iterations) must be at least 0, got -1"),
    ("iterations beyond the limit", (GUIDE, 4, 10001, CUBE), "slic_segment: input 3 (number of iterations) must be at most 10000, got 10001"),
    ("2^31 iterations", (GUIDE, 4, 2.0 ** 31, CUBE), "slic_segment: input 3 (number of iterations) must be at most 10000, got 2147483648"),
    ("huge superpixels", (GUIDE, 2.0 ** 64, 2, CUBE), "slic_segment: input 2 (number of superpixels) must be below 2^64"),
    ("vector of superpixels", (GUIDE, np.array([4.0, 5.0]), 2, CUBE), "slic_segment: input 2 must be a real numeric scalar, got 2 elements"),
    ("empty guide", (np.ones((0, 8)), 4, 2, np.ones((0, 8, 3))), "slic_segment: input 1 must not be empty, got 0 x 8"),
    ("guide with an empty third axis", (np.ones((6, 8, 0)), 4, 2, CUBE), "slic_segment: input 1 must be a rows x cols image, got 6 x 8 x 0"),
    ("guide of three dimensions", (np.ones((6, 8, 2)), 4, 2, CUBE), "slic_segment: input 1 must be a rows x cols image, got 6 x 8 x 2"),
    ("cube without bands", (GUIDE, 4, 2, np.ones((6, 8, 0))), "slic_segment: input 4 must have at least one band, got 6 x 8 x 0"),
    ("cube with an empty fourth axis", (GUIDE, 4, 2, np.ones((6, 8, 3, 0))), "slic_segment: input 4 must be a rows x cols x bands cube, got 6 x 8 x 3 x 0"),
    ("cube with a longer fourth axis", (GUIDE, 4, 2, np.ones((6, 8, 3, 2))), "slic_segment: input 4 must be a rows x cols x bands cube, got 6 x 8 x 3 x 2"),
    ("single cube for a double guide", (GUIDE, 4, 2, CUBE.astype(np.float32)), "slic_segment: input 4 must have the class of input 1 (double), got single"),
    ("integer cube for an integer guide of another class", (GUIDE.astype(np.int8), 4, 2, CUBE.astype(np.int16)), "slic_segment: input 4 must have the class of input 1 (int8), got int16"),
    ("cube of other rows", (GUIDE, 4, 2, np.ones((5, 8, 3))), "slic_segment: input 4 must have the rows and columns of input 1 (6 x 8), got 5 x 8"),
    ("cube of other columns", (GUIDE, 4, 2, np.ones((6, 9, 3))), "slic_segment: input 4 must have the rows and columns of input 1 (6 x 8), got 6 x 9"),
]


@pytest.mark.parametrize(("args", "message"), [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_bad_inputs_are_refused_by_name(slic, args, message):
    with pytest.raises(kaphost.PluginError, match=re.escape(message)):
        slic(*args, nout=2)
