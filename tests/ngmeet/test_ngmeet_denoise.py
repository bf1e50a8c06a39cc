"""ngmeet_denoise through the host: results against an independent numpy
rendering, determinism across thread counts, the call contract and the
refusal of bad input."""
import math
import os
import sys

import numpy as np
import pytest

import kaphost

sys.path.insert(0, os.path.dirname(__file__))
from ngmeet_reference import ngmeet_reference  # noqa: E402

PLUGIN = kaphost.load("ngmeet_denoise")


def low_rank_cube(rows, cols, bands, seed, noise=0.1, rank=3):
    """A smooth rank-`rank` scene in [0, 1] plus Gaussian noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols] / max(rows, cols)
    maps = np.stack([np.sin(3 * x + t) * np.cos(2 * y - t) for t in range(rank)], axis=2) * 0.5 + 0.5
    spectra = rng.random((rank, bands))
    clean = maps.reshape(-1, rank) @ spectra / rank
    clean = clean.reshape(rows, cols, bands)
    return np.asfortranarray(clean + noise * rng.standard_normal(clean.shape)), np.asfortranarray(clean)


def denoise(cube, p, radius, step, iterations, subspace, group, sigma=0.1, c=5 * math.sqrt(2), scale=0.56):
    return PLUGIN(cube, p, radius, step, iterations, subspace, group, sigma, c, scale)[0]


# One subspace dimension in the first iteration keeps the result free of the
# sign that the SVD picks for its singular vectors, so an independent SVD
# gives the same answer. Step 4 > patch 2 leaves voxels no group covers.
REFERENCE_CASES = [
    pytest.param((11, 10, 6), (2, 2, 4, 1, 1, 18), id="one-iteration-with-gaps"),
    pytest.param((9, 12, 7), (2, 2, 2, 2, 1, 18), id="two-iterations"),
    pytest.param((8, 8, 5), (1, 3, 1, 2, 1, 14), id="single-pixel-patches"),
]


@pytest.mark.parametrize("dtype, tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("size, params", REFERENCE_CASES)
def test_matches_independent_reference(size, params, dtype, tol):
    noisy, _ = low_rank_cube(*size, seed=sum(size))
    noisy = noisy.astype(dtype, order="F")
    got = denoise(noisy, *params)
    want = ngmeet_reference(noisy, *params, 0.1, 5 * math.sqrt(2), 0.56)
    assert got.dtype == dtype and got.shape == noisy.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=tol)


def test_uncovered_voxels_keep_their_projection():
    # gridStep 8 > patchSize 4: without care some pixels came out exactly 0.
    noisy, clean = low_rank_cube(48, 48, 16, seed=7)
    out = denoise(noisy, 4, 5, 8, 1, 2, 40)
    assert not np.any(np.all(out == 0, axis=2))
    assert np.mean((out - clean) ** 2) < np.mean((noisy - clean) ** 2)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_same_bits_on_one_thread_and_on_many(dtype):
    noisy, _ = low_rank_cube(26, 23, 12, seed=3)
    noisy = noisy.astype(dtype, order="F")
    args = (3, 4, 2, 3, 2, 30)
    with kaphost.threads(1):
        single = denoise(noisy, *args)
    with kaphost.threads(max(2, os.cpu_count() or 2)):
        many = denoise(noisy, *args)
    assert single.tobytes() == many.tobytes()
    again = denoise(noisy, *args)
    assert single.tobytes() == again.tobytes()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_denoises_and_keeps_class_and_shape(dtype):
    noisy, clean = low_rank_cube(24, 24, 10, seed=11)
    noisy = noisy.astype(dtype, order="F")
    out = denoise(noisy, 3, 4, 2, 3, 2, 30)
    assert out.dtype == dtype and out.shape == noisy.shape
    assert np.mean((out - clean) ** 2) < 0.25 * np.mean((noisy - clean) ** 2)


def test_two_dimensional_input_is_one_band():
    noisy, _ = low_rank_cube(10, 9, 1, seed=5)
    flat = np.asfortranarray(noisy[:, :, 0])
    out = denoise(flat, 2, 2, 2, 1, 1, 14)
    assert out.shape == flat.shape
    np.testing.assert_array_equal(out, denoise(noisy, 2, 2, 2, 1, 1, 14)[:, :, 0])


@pytest.mark.parametrize("iterations", [0, -3])
def test_no_iteration_returns_the_input(iterations):
    noisy, _ = low_rank_cube(6, 5, 4, seed=2)
    noisy[1, 2, 3] = np.nan
    # Parameters that no iteration would accept, and values it would
    # refuse, do not matter then.
    out = denoise(noisy, 2, 1, 1, iterations, 99, 9999)
    assert out.tobytes() == noisy.tobytes()


def test_integer_inputs_are_truncated_toward_zero():
    noisy, _ = low_rank_cube(12, 11, 8, seed=4)
    exact = denoise(noisy, 2, 3, 2, 2, 2, 20)
    fractional = denoise(noisy, 2.9, 3.5, 2.2, 2.99, 2.7, 20.9)
    assert exact.tobytes() == fractional.tobytes()


def test_input_array_is_not_written():
    noisy, _ = low_rank_cube(10, 10, 5, seed=9)
    copy = noisy.copy(order="F")
    denoise(noisy, 2, 2, 2, 2, 1, 18)
    assert noisy.tobytes() == copy.tobytes()


# 8 x 7 x 8, patch 2, radius 3: the smallest window (a corner) holds 4 x 4
# candidates; three iterations use subspaces 1, 3, 7 and groups 15 and 5.
GOOD = [np.zeros((8, 7, 8)), 2, 3, 2, 3, 1, 25, 0.1, 1.0, 0.5]


def with_input(n, value):
    args = list(GOOD)
    args[n - 1] = value
    return args


REFUSALS = [
    pytest.param(GOOD[:9], r"expects 10 inputs, got 9", id="too-few"),
    pytest.param(GOOD + [1.0], r"expects 10 inputs, got 11", id="too-many"),
    pytest.param(with_input(1, np.zeros((4, 4, 3), dtype=np.int32)), r"input 1 must be a real single or double array, got class int32", id="int-cube"),
    pytest.param(with_input(1, np.zeros((4, 4, 3, 2))), r"input 1 must have at most three dimensions .* got 4", id="4-d-cube"),
    pytest.param(with_input(1, np.where(np.arange(8 * 7 * 8).reshape((8, 7, 8), order="F") == 8 * 7 + 10, np.nan, 0.0)),
                 r"input 1 must hold finite values only, got nan at row 3, column 2, band 2 \(counting from 1\)", id="nan-in-cube"),
    pytest.param(with_input(1, np.full((8, 7, 8), -np.inf, np.float32)), r"input 1 must hold finite values only, got -inf at row 1, column 1, band 1", id="inf-in-single-cube"),
    pytest.param(with_input(2, np.array([2.0, 3.0])), r"input 2 must be a real numeric scalar, got 2 elements", id="vector-scalar"),
    pytest.param(with_input(8, float("nan")), r"input 8 must be a finite real scalar", id="nan-sigma"),
    pytest.param(with_input(10, float("inf")), r"input 10 must be a finite real scalar", id="inf-scale"),
    pytest.param(with_input(3, 3e9), r"input 3 \(searchRadius\) must lie within the 32-bit int range once truncated", id="huge-radius"),
    pytest.param(with_input(2, 0), r"input 2 \(patchSize\) must be from 1 to min\(rows, cols\) = 7, got 0", id="patch-0"),
    pytest.param(with_input(2, 8), r"input 2 \(patchSize\) must be from 1 to min\(rows, cols\) = 7, got 8", id="patch-too-big"),
    pytest.param(with_input(3, 0.9), r"input 3 \(searchRadius\) must be at least 1, got 0", id="radius-0"),
    pytest.param(with_input(4, -1), r"input 4 \(gridStep\) must be at least 1, got -1", id="step-negative"),
    pytest.param(with_input(6, 0), r"input 6 \(subspaceDim\) must keep .* from 1 to min\(bands, rows x cols\) = 8, got 0 to 6", id="subspace-0"),
    pytest.param(with_input(6, 3), r"input 6 \(subspaceDim\) .* = 8, got 3 to 9 over 3 iterations", id="subspace-grows-too-far"),
    pytest.param(with_input(7, 20), r"input 7 \(groupSize\) must be at least 21 for 3 iterations \(each of the 2 groupings takes 10 patches fewer\), got 20, which leaves groups of 0 patches; use groupSize >= 21 or fewer iterations$", id="group-runs-out"),
    pytest.param(with_input(7, 30), r"input 7 \(groupSize\) asks for groups of 20 patches \(groupSize - 10\), got 30, but the smallest search window holds only 16 candidates; use groupSize <= 26 or a larger searchRadius$", id="group-exceeds-window"),
    pytest.param([np.zeros((1000, 1000), np.float32), 50, 1, 1, 1, 1, 12, 0.1, 1.0, 0.5],
                 r"input 2 is too large: the patch matrices \(patchSize\^2 x subspace dimension x patch count = "
                 r"50\^2 x 1 x 904401\) would exceed the 32-bit int limit of 2147483647 elements", id="patch-matrices"),
    pytest.param([np.zeros((1000, 1000), np.float32), 1, 999, 1, 1, 1, 20, 0.1, 1.0, 0.5],
                 r"input 3 is too large: the candidate table \(key count x window slot = 1000000 x 1000000\)", id="candidate-table"),
]


@pytest.mark.parametrize("args, message", REFUSALS)
def test_refuses_bad_input_before_creating_output(args, message):
    before = kaphost.live_array_count()
    with pytest.raises(kaphost.PluginError, match="^ngmeet_denoise: " + message):
        PLUGIN(*args)
    assert kaphost.live_array_count() == before


def test_accepts_the_limits_themselves():
    assert PLUGIN(*GOOD)[0].shape == (8, 7, 8)
    assert PLUGIN(*with_input(7, 21))[0].shape == (8, 7, 8)
    assert PLUGIN(*with_input(6, 2))[0].shape == (8, 7, 8)
