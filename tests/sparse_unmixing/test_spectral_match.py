"""spectral_match through the host: the nearest library spectrum of every
pixel and its margin as NumPy finds them, ties to the lower index, the same
bits on one thread and on all, and its refusals."""
import numpy as np
import pytest

import kaphost


@pytest.fixture(scope="module")
def match():
    return kaphost.load("spectral_match")


def angles(A, Y):
    unit = lambda S: S / np.where(np.linalg.norm(S, axis=0) > 0, np.linalg.norm(S, axis=0), 1)
    return np.arccos(np.clip(unit(A).T @ unit(Y), -1, 1))


def divergences(A, Y):
    def distribution(S):
        top = S.max(axis=0)
        S = np.where(top > 0, np.maximum(S, 1e-6 * top), 1.0)
        return S / S.sum(axis=0)
    P, Q = distribution(A), distribution(Y)
    return np.array([[np.sum((P[:, i] - Q[:, j]) * np.log(P[:, i] / Q[:, j])) for j in range(Q.shape[1])]
                     for i in range(P.shape[1])])


@pytest.mark.parametrize("measure, reference", [(0, angles), (1, divergences)])
def test_best_value_and_margin_are_those_of_every_pair(match, measure, reference):
    rng = np.random.default_rng(measure)
    A = rng.uniform(0.0, 1.0, (40, 30))
    A[:5, 3] = 0.0  # zeros and slightly negative values, as real scenes have
    Y = np.asfortranarray(A[:, rng.integers(0, 30, 300)] * rng.uniform(0.5, 2, 300) +
                          0.05 * rng.standard_normal((40, 300)))
    index, value, margin = match(A, Y, float(measure), nout=3)
    M = reference(A, Y)
    ordered = np.sort(M, axis=0)
    np.testing.assert_array_equal(index[0], np.argmin(M, axis=0) + 1)
    np.testing.assert_allclose(value[0], ordered[0], atol=1e-12)
    np.testing.assert_allclose(margin[0], ordered[1] - ordered[0], atol=1e-12)


@pytest.mark.parametrize("measure", [0.0, 1.0])
def test_ties_go_to_the_lower_index_with_a_zero_margin(match, measure):
    spectrum = np.linspace(0.1, 1.0, 12)
    A = np.column_stack([spectrum[::-1], spectrum, 2 * spectrum, spectrum])  # 2, 3 and 4 alike
    index, value, margin = match(A, spectrum[:, None], measure, nout=3)
    assert index[0, 0] == 2 and margin[0, 0] == 0.0 and value[0, 0] < 1e-7
    index, value, margin = match(A[:, :1], spectrum[:, None], measure, nout=3)
    assert index[0, 0] == 1 and margin[0, 0] == np.inf


def test_the_same_bits_on_one_thread_and_on_all(match):
    rng = np.random.default_rng(4)
    A, Y = rng.uniform(0, 1, (50, 80)), np.asfortranarray(rng.uniform(0, 1, (50, 256 * 3 + 7)))
    for measure in (0.0, 1.0):
        every = match(A, Y, measure, nout=3)
        with kaphost.threads(1):
            one = match(A, Y, measure, nout=3)
        for a, b in zip(every, one):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "inputs, message",
    [
        ((np.ones((4, 3)), np.ones((5, 2))), r"^spectral_match: input 2 must have as many rows as input 1 \(4\), got 5 x 2$"),
        ((np.ones((4, 3)), np.ones((4, 2)), 2.0),
         r"^spectral_match: input 3 \(measure\) must be 0 \(spectral angle\) or 1 \(information divergence\), got 2$"),
        ((np.full((4, 3), np.inf), np.ones((4, 2))),
         r"^spectral_match: input 1 must hold finite values only, got inf at row 1, column 1 \(counting from 1\)$"),
    ],
)
def test_refusals_name_the_input_and_the_value(match, inputs, message):
    with pytest.raises(kaphost.PluginError, match=message):
        match(*inputs)
