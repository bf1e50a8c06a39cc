"""Pixels without data in the two FCLS entries that take them: fcls_exact
with its no-data flag and fcls_elimination. A pixel holding a NaN comes back
NaN and leaves every other pixel's bits as they are without it."""
import numpy as np
import pytest

import kaphost


def exact(E, Y, **kw):
    X, R = kaphost.load("fcls_exact")(E, Y, True, nout=2, **kw)
    return np.vstack([X, R])


def exact_of_clean(E, Y):
    X, R = kaphost.load("fcls_exact")(E, Y, nout=2)
    return np.vstack([X, R])


def elimination(E, Y, **kw):
    return kaphost.load("fcls_elimination")(E, Y, **kw)[0]


def elimination_of_clean(E, Y):
    return kaphost.load("fcls_unmix")(E, Y)[0]


ENTRIES = [(exact, exact_of_clean), (elimination, elimination_of_clean)]
IDS = ["fcls_exact", "fcls_elimination"]


def scene(rng, L=40, p=5, N=3000):
    E = rng.uniform(0.05, 1.0, (L, p))
    Y = E @ rng.dirichlet(np.full(p, 0.5), N).T + 0.02 * rng.standard_normal((L, N))
    return np.asfortranarray(E), np.asfortranarray(Y)


@pytest.mark.parametrize(("entry", "of_clean"), ENTRIES, ids=IDS)
def test_nan_pixels_come_back_nan_and_leave_the_others_bits(entry, of_clean):
    rng = np.random.default_rng(7)
    E, Y = scene(rng)
    holes = np.zeros(Y.shape[1], dtype=bool)
    holes[rng.choice(Y.shape[1], 300, replace=False)] = True
    holes[[0, -1]] = True  # the loop's first and last pixels
    Y[:, holes] = np.nan
    Y[3, holes.nonzero()[0][:100]] = 0.5  # NaN in some bands only
    Y[5, holes.nonzero()[0][100:110]] = np.inf  # a NaN makes an infinity's pixel no data too
    result = entry(E, Y)
    assert np.isnan(result[:, holes]).all()
    assert np.array_equal(result[:, ~holes], of_clean(E, np.asfortranarray(Y[:, ~holes])))
    with kaphost.threads(1):
        assert np.array_equal(entry(E, Y), result, equal_nan=True)


@pytest.mark.parametrize(("entry", "of_clean"), ENTRIES, ids=IDS)
def test_a_scene_without_data_comes_back_all_nan(entry, of_clean):
    result = entry(np.ones((4, 2)), np.full((4, 6), np.nan))
    assert result.shape[1] == 6 and np.isnan(result).all()


@pytest.mark.parametrize(("entry", "name"), [(exact, "fcls_exact"), (elimination, "fcls_elimination")], ids=IDS)
def test_an_infinity_is_still_refused_at_the_first_pixel_holding_one(entry, name):
    Y = np.ones((4, 3000))
    Y[:, 10] = np.nan
    Y[2, 2500], Y[0, 2999] = np.inf, -np.inf
    before = kaphost.live_array_count()
    with pytest.raises(kaphost.PluginError, match=rf"^{name}: input 2 must hold finite values only, got inf at row 3, "
                                                  rf"column 2501 \(counting from 1\)$"):
        entry(np.ones((4, 2)), Y)
    assert kaphost.live_array_count() == before


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        ((np.ones((4, 2)),), r"^fcls_exact: expects 2 inputs, or 3 with the no-data flag, got 1$"),
        ((np.ones((4, 2)), np.ones((4, 3)), True, 1.0), r"^fcls_exact: expects 2 inputs, or 3 with the no-data flag, got 4$"),
        ((np.ones((4, 2)), np.ones((4, 3)), np.nan), r"^fcls_exact: input 3 must be a finite real scalar, got nan$"),
        ((np.ones((4, 2)), np.ones((4, 3)), np.ones(2, dtype=bool)), r"^fcls_exact: input 3 must be a real numeric scalar, got 2 elements$"),
        ((np.ones((4, 2)), np.where(np.eye(4, 3) > 0, np.nan, 1.0), False),
         r"^fcls_exact: input 2 must hold finite values only, got nan at row 1, column 1 \(counting from 1\)$"),
    ],
    ids=["one input", "four inputs", "NaN flag", "flag of two elements", "flag false"],
)
def test_bad_flags_are_refused(inputs, message):
    with pytest.raises(kaphost.PluginError, match=message):
        kaphost.load("fcls_exact")(*inputs, nout=2)


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        ((np.ones((4, 2)), np.ones((4, 3)), True), r"^fcls_elimination: expects 2 inputs, got 3$"),
        ((np.full((4, 2), np.nan), np.ones((4, 3))),
         r"^fcls_elimination: input 1 must hold finite values only, got nan at row 1, column 1 \(counting from 1\)$"),
    ],
    ids=["three inputs", "NaN endmember"],
)
def test_fcls_elimination_refuses_what_fcls_unmix_does(inputs, message):
    with pytest.raises(kaphost.PluginError, match=message):
        kaphost.load("fcls_elimination")(*inputs)
