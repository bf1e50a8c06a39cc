"""fcls_exact through the host: the constrained optimum on every pixel,
checked against an enumeration of all active sets."""
import itertools

import numpy as np
import pytest

import kaphost


@pytest.fixture(scope="module")
def exact():
    return kaphost.load("fcls_exact")


def enumerated_optimum(E, Y):
    """min ||E x - y||^2 over x >= 0, sum(x) = 1 for every column of Y, by
    solving the sum-constrained problem on every subset of endmembers (SVD
    least squares on the differences from the subset's first member) and
    keeping the best feasible one."""
    p, N = E.shape[1], Y.shape[1]
    best, X = np.full(N, np.inf), np.zeros((p, N))
    for k in range(1, p + 1):
        for subset in itertools.combinations(range(p), k):
            first, rest = subset[0], list(subset[1:])
            A = np.zeros((p, N))
            if rest:
                A[rest] = np.linalg.lstsq(E[:, rest] - E[:, [first]], Y - E[:, [first]], rcond=None)[0]
            A[first] = 1.0 - A[rest].sum(axis=0)
            objective = ((E @ A - Y) ** 2).sum(axis=0)
            better = (A[list(subset)] >= 0).all(axis=0) & (objective < best)
            best[better], X[:, better] = objective[better], A[:, better]
    return X, best


def mixed_pixels(rng, E, N, noise):
    A = rng.dirichlet(np.full(E.shape[1], 0.5), N).T
    Y = E @ A
    return np.asfortranarray(Y + noise * Y.mean() * rng.standard_normal(Y.shape))


def endmember_set(kind, rng, L, p):
    if kind == "random":
        return np.asfortranarray(rng.uniform(0.05, 1.0, (L, p)))
    # Spectra that differ from one shared curve by 1e-3: condition numbers of 1e3 to 1e4.
    return np.asfortranarray(rng.uniform(0.2, 1.0, (L, 1)) + 1e-3 * rng.standard_normal((L, p)))


@pytest.mark.parametrize("kind", ["random", "ill-conditioned"])
@pytest.mark.parametrize("p", [2, 4, 6])
def test_every_pixel_reaches_the_enumerated_optimum(exact, kind, p):
    rng = np.random.default_rng(p)
    E = endmember_set(kind, rng, 30, p)
    Y = mixed_pixels(rng, E, 400, noise=0.05)
    X, R = exact(E, Y, nout=2)
    assert X.shape == (p, 400) and R.shape == (1, 400)
    _, best = enumerated_optimum(E, Y)
    objective = ((E @ X - Y) ** 2).sum(axis=0)
    np.testing.assert_array_less(np.abs(objective - best), 1e-12 * best)
    assert not np.signbit(X).any()  # no -0 either
    np.testing.assert_allclose(X.sum(axis=0), 1.0, atol=1e-14)
    assert (R < 1e-10).all()


# Pixels where dropping the most negative endmember for good goes wrong; the
# optimum lies on a face holding the dropped one.
@pytest.mark.parametrize(
    ("E", "y", "optimum"),
    [
        ([[0, 1, 1], [4, 0, 2], [2, 0, 2]], [4, 4, 3], [1 / 5, 0, 4 / 5]),
        ([[3, 4, 0], [1, 3, 0], [2, 1, 3]], [5, 0, 1], [5 / 6, 1 / 6, 0]),
        ([[3, 0, 0], [4, 1, 0], [2, 2, 2]], [-1, 6, -2], [2 / 3, 1 / 3, 0]),
    ],
)
def test_the_elimination_rules_misses_are_optimal_here(exact, E, y, optimum):
    E, y = np.asfortranarray(E, dtype=float), np.array(y, dtype=float)[:, None]
    (eliminated,) = kaphost.load("fcls_unmix")(E, y)
    X, R = exact(E, y, nout=2)
    assert np.abs(eliminated[:, 0] - optimum).max() > 0.1
    np.testing.assert_allclose(X[:, 0], optimum, atol=1e-14)
    assert R[0, 0] < 1e-14


def test_one_thread_and_many_agree_bit_for_bit(exact):
    rng = np.random.default_rng(11)
    E = endmember_set("ill-conditioned", rng, 60, 8)
    Y = mixed_pixels(rng, E, 3000, noise=0.1)
    many = exact(E, Y, nout=2)
    for threads in (1, 2):
        with kaphost.threads(threads):
            other = exact(E, Y, nout=2)
        assert all(np.array_equal(a, b) for a, b in zip(many, other))


def test_a_repeated_endmember_takes_all_of_its_share(exact):
    rng = np.random.default_rng(5)
    E = rng.uniform(0.1, 1.0, (20, 3))
    Y = mixed_pixels(rng, E, 200, noise=0.05)
    X, R = exact(np.asfortranarray(np.column_stack([E, E[:, 1]])), Y, nout=2)
    (distinct, _) = exact(np.asfortranarray(E), Y, nout=2)
    assert (X[1] * X[3] == 0).all()  # one of the pair, never both
    np.testing.assert_allclose(X[1] + X[3], distinct[1], atol=1e-12)
    np.testing.assert_allclose(X[[0, 2]], distinct[[0, 2]], atol=1e-12)
    assert (R < 1e-10).all()


@pytest.mark.parametrize(("p", "N"), [(1, 5), (3, 0)])
def test_degenerate_sizes(exact, p, N):
    rng = np.random.default_rng(2)
    X, R = exact(rng.uniform(0.1, 1.0, (6, p)), rng.normal(0, 3, (6, N)), nout=2)
    assert X.shape == (p, N) and R.shape == (1, N)
    np.testing.assert_array_equal(X, 1.0 if p == 1 else X)
    np.testing.assert_array_equal(R, 0.0)


@pytest.mark.parametrize(
    ("E", "Y"),
    [
        # The elimination rule drops every endmember of this pixel; the walk
        # starts from a vertex instead of from nothing.
        ([[0.607, 0.429, 0.195, 0.163]], [[1e300]]),
        # The huge endmember's abundances are near 1e-155, below the others'
        # rounding: a step towards a negative one still stops at zero.
        ([[1.15692097, 1.77135802, 1.38250464, -1e154]], [[0.28277089, 1.52495868, 1.55601479]]),
    ],
    ids=["huge pixel", "huge endmember"],
)
def test_values_near_the_largest_doubles_still_give_points_of_the_simplex(exact, E, Y):
    X, R = exact(np.array(E), np.array(Y), nout=2)
    assert (X.sum(axis=0) == 1.0).all() and (X >= 0).all()
    assert np.isfinite(R).all()


def ones_with(shape, *entries):
    array = np.ones(shape)
    for at, value in entries:
        array[at] = value
    return array


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        ((np.ones((4, 2)),), r"^fcls_exact: expects 2 inputs, or 3 with the no-data flag, got 1$"),
        ((np.ones((4, 2)), np.ones((5, 3))), r"^fcls_exact: input 2 must have as many rows as input 1 \(4\), got 5 x 3$"),
        ((ones_with((4, 2), ((2, 1), np.nan)), np.ones((4, 3))),
         r"^fcls_exact: input 1 must hold finite values only, got nan at row 3, column 2 \(counting from 1\)$"),
        ((np.ones((4, 2)), ones_with((4, 3000), ((1, 2999), -np.inf))),
         r"^fcls_exact: input 2 must hold finite values only, got -inf at row 2, column 3000 \(counting from 1\)$"),
        ((np.ones((4, 2)), ones_with((4, 3000), ((3, 2000), np.inf), ((0, 2001), np.nan))),
         r"^fcls_exact: input 2 must hold finite values only, got inf at row 4, column 2001 \(counting from 1\)$"),
        ((np.array([[0.5, -1e300], [0.2, 0.3]]), np.ones((2, 3))),
         r"^fcls_exact: input 1 has a column too large for its products to be doubles: column 2 holds -1e\+300; "
         r"divide inputs 1 and 2 by one factor, which leaves the abundances as they are$"),
        ((np.array([[0.5, 2.0], [2.0, 0.3]]), np.array([[1.0, 1.0, 1.0], [1.0, 1.0, -1.7e308]])),
         r"^fcls_exact: input 2 has a column too large for its products with input 1 to be doubles: column 3 holds "
         r"-1.7e\+308; divide inputs 1 and 2 by one factor, which leaves the abundances as they are$"),
    ],
    ids=["one input", "row mismatch", "NaN endmember", "infinite pixel", "first of two bad pixels",
         "overflowing endmember", "pixel overflowing with the endmembers"],
)
def test_bad_input_is_refused(exact, inputs, message):
    before = kaphost.live_array_count()
    with pytest.raises(kaphost.PluginError, match=message):
        exact(*inputs, nout=2)
    assert kaphost.live_array_count() == before
