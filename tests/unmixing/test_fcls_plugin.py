"""fcls_unmix through the host: shapes, constraints, refusals, threads."""
import numpy as np
import pytest

import kaphost


@pytest.fixture(scope="module")
def fcls():
    return kaphost.load("fcls_unmix")


def scene(rng, L=50, p=6, N=2000, noise=0.02):
    E = rng.uniform(0.05, 1.0, (L, p))
    A = rng.dirichlet(np.full(p, 0.5), N).T
    Y = E @ A + noise * rng.standard_normal((L, N))
    return np.asfortranarray(E), np.asfortranarray(Y), A


def test_abundances_are_on_the_simplex_and_dropped_ones_exactly_zero(fcls):
    E, Y, _ = scene(np.random.default_rng(1))
    (X,) = fcls(E, Y)
    assert X.shape == (6, 2000) and X.dtype == np.float64
    assert (X >= 0).all()
    np.testing.assert_allclose(X.sum(axis=0), 1.0, atol=1e-12)
    assert (X == 0).sum() > 500  # many pixels lost endmembers


def test_noise_free_interior_mixtures_are_recovered(fcls):
    rng = np.random.default_rng(2)
    E, _, _ = scene(rng)
    A = rng.dirichlet(np.full(6, 5.0), 300).T  # well inside the simplex
    (X,) = fcls(E, np.asfortranarray(E @ A))
    np.testing.assert_allclose(X, A, atol=1e-10)


def test_single_endmember_gives_ones(fcls):
    rng = np.random.default_rng(3)
    (X,) = fcls(rng.uniform(0.1, 1.0, (8, 1)), rng.normal(0, 5, (8, 40)))
    assert X.shape == (1, 40)
    np.testing.assert_allclose(X, 1.0, atol=1e-12)


def test_no_pixels_gives_an_empty_p_by_0_result(fcls):
    (X,) = fcls(np.ones((4, 3)), np.zeros((4, 0)))
    assert X.shape == (3, 0)


def test_one_thread_and_many_agree_bit_for_bit(fcls):
    E, Y, _ = scene(np.random.default_rng(4), L=120, p=12, N=4000)
    (many,) = fcls(E, Y)
    with kaphost.threads(1):
        (one,) = fcls(E, Y)
    with kaphost.threads(2):
        (two,) = fcls(E, Y)
    assert np.array_equal(one, many) and np.array_equal(two, many)


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        ((np.ones((4, 2)),), r"^fcls_unmix: expects 2 inputs, got 1$"),
        ((np.ones((4, 2)), np.ones((4, 3)), 5.0), r"^fcls_unmix: expects 2 inputs, got 3$"),
        ((np.where(np.arange(8).reshape(4, 2, order="F") == 6, np.nan, 1.0), np.ones((4, 3))),
         r"^fcls_unmix: input 1 must hold finite values only, got nan at row 3, column 2 \(counting from 1\)$"),
        ((np.full((4, 2), np.inf), np.ones((4, 3))), r"^fcls_unmix: input 1 must hold finite values only, got inf at row 1, column 1"),
        ((np.ones((4, 2), np.float32), np.ones((4, 3))), r"^fcls_unmix: input 1 must be a real double matrix, got class single$"),
        ((np.ones((4, 2)), np.ones((4, 3), np.int32)), r"^fcls_unmix: input 2 must be a real double matrix, got class int32$"),
        ((np.ones((4, 2, 2)), np.ones((4, 3))), r"^fcls_unmix: input 1 must be a real double matrix, got an array of 3 dimensions$"),
        ((np.ones((4, 2)), np.ones((4, 3, 2))), r"^fcls_unmix: input 2 must be a real double matrix, got an array of 3 dimensions$"),
        ((np.ones((4, 2)), np.ones((5, 3))), r"^fcls_unmix: input 2 must have as many rows as input 1 \(4\), got 5 x 3$"),
        ((np.ones((4, 0)), np.ones((4, 3))), r"^fcls_unmix: input 1 must have at least one column \(endmember\), got 4 x 0$"),
        ((np.ones((0, 2)), np.ones((0, 3))), r"^fcls_unmix: input 1 must have at least one row \(band\), got 0 x 2$"),
    ],
    ids=["one input", "extra input", "NaN in E", "infinite E", "single E", "integer Y", "3-D E", "3-D Y", "row mismatch", "no endmember", "no band"],
)
def test_bad_input_is_refused(fcls, inputs, message):
    before = kaphost.live_array_count()
    with pytest.raises(kaphost.PluginError, match=message):
        fcls(*inputs)
    assert kaphost.live_array_count() == before
