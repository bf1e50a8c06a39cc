"""sunsal_unmix through the host: the ADMM iterates of a plain NumPy
transcription, the support of a sparse mixture, the same bits on one thread
and on all, and its refusals."""
import numpy as np
import pytest

import kaphost


@pytest.fixture(scope="module")
def sunsal():
    return kaphost.load("sunsal_unmix")


def numpy_admm(A, Y, lam, sum_to_one, tol, max_iterations):
    """The iteration of sunsal.h written out on whole matrices, each pixel
    frozen at the first iteration that meets its tolerance."""
    m = A.shape[1]
    mu = 0.01 * (A ** 2).sum() / m
    P = np.linalg.inv(A.T @ A + mu * np.eye(m))
    C, s = P @ (A.T @ Y), P.sum(axis=1)

    def plane(x):
        return x + np.outer(s, (1 - x.sum(axis=0)) / s.sum()) if sum_to_one else x

    x = plane(C)
    z = np.maximum(x - lam / mu, 0)
    dual, d = np.linalg.norm(z - x, axis=0), np.zeros_like(x)
    Z, R, running = np.zeros_like(x), np.zeros((3, Y.shape[1])), np.ones(Y.shape[1], bool)
    for k in range(1, max_iterations + 1):
        x = plane(C + mu * (P @ (z + d)))
        primal = np.linalg.norm(x - z, axis=0)
        d = d - (x - z)
        done = running & (((primal <= tol) & (dual <= tol)) | (k == max_iterations))
        Z[:, done], R[:, done] = z[:, done], np.vstack([primal, dual, np.full_like(primal, k)])[:, done]
        running &= ~done
        if not running.any():
            break
        following = np.maximum(x - d - lam / mu, 0)
        dual, z = np.linalg.norm(following - z, axis=0), following
    return Z, R


def library(rng, bands, m):
    smooth = np.cumsum(rng.standard_normal((bands, m)), axis=0)
    return np.asfortranarray(0.2 + (smooth - smooth.min(axis=0)) / np.ptp(smooth, axis=0))


def mixtures(rng, A, support, N, noise):
    X = np.zeros((A.shape[1], N))
    X[support] = rng.dirichlet(np.ones(len(support)), N).T
    return X, np.asfortranarray(A @ X + noise * rng.standard_normal((A.shape[0], N)))


# Fewer spectra than bands (P formed from A^T A), a few more (P formed
# through the lemma) and many more (applied through the lemma).
@pytest.mark.parametrize("bands, m", [(40, 12), (30, 50), (20, 90)])
@pytest.mark.parametrize("sum_to_one", [False, True])
def test_the_iterates_are_those_of_a_numpy_transcription(sunsal, bands, m, sum_to_one):
    rng = np.random.default_rng(bands + m)
    A = library(rng, bands, m)
    _, Y = mixtures(rng, A, [1, 5, 7], 70, 0.01)
    X, R = sunsal(A, Y, 0.01, float(sum_to_one), 1e-6, 400, nout=2)
    Xn, Rn = numpy_admm(A, Y, 0.01, sum_to_one, 1e-6, 400)
    # Rounding grows over hundreds of iterations; a pixel may then stop one
    # iteration earlier or later, a step of about the tolerance.
    assert np.mean(R[2] == Rn[2]) > 0.9
    np.testing.assert_allclose(X, Xn, atol=1e-5)
    assert (X >= 0).all() and not np.signbit(X).any()
    if sum_to_one:
        # x sums to one; z, the answer, is within the primal residual of x.
        assert (np.abs(X.sum(axis=0) - 1) <= np.sqrt(m) * R[0] + 1e-12).all()


def test_a_noiseless_sparse_mixture_uses_only_its_own_spectra(sunsal):
    rng = np.random.default_rng(5)
    A = library(rng, 60, 25)
    X, Y = mixtures(rng, A, [2, 11, 19], 50, 0.0)
    Xh, R = sunsal(A, Y, 1e-4, 0.0, 1e-7, 5000, nout=2)
    used = np.flatnonzero((Xh > 1e-3).any(axis=1))
    assert list(used) == [2, 11, 19]
    np.testing.assert_allclose(Xh, X, atol=1e-2)
    assert (R[:2] <= 1e-7).all()


def test_the_same_bits_on_one_thread_and_on_all(sunsal):
    rng = np.random.default_rng(9)
    A = library(rng, 30, 80)
    _, Y = mixtures(rng, A, [3, 40, 77], 64 * 5 + 17, 0.02)
    every = sunsal(A, Y, 0.005, 0.0, 1e-5, 300, nout=2)
    with kaphost.threads(1):
        one = sunsal(A, Y, 0.005, 0.0, 1e-5, 300, nout=2)
    for a, b in zip(every, one):
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "inputs, message",
    [
        ((np.ones((4, 3)), np.ones((5, 2)), 0.1), r"^sunsal_unmix: input 2 must have as many rows as input 1 \(4\), got 5 x 2$"),
        ((np.ones((4, 3)), np.ones((4, 2)), -1.0), r"^sunsal_unmix: input 3 \(lambda\) must be at least 0, got -1$"),
        ((np.ones((4, 3)), np.full((4, 2), np.nan), 0.1),
         r"^sunsal_unmix: input 2 must hold finite values only, got nan at row 1, column 1 \(counting from 1\)$"),
        ((np.ones((4, 3)), np.ones((4, 2)), 0.1, 0.0, 0.0), r"^sunsal_unmix: input 5 \(tolerance\) must be above 0, got 0$"),
        ((np.ones((4, 3)), np.ones((4, 2))), r"^sunsal_unmix: expects 3 inputs, got 2$"),
    ],
)
def test_refusals_name_the_input_and_the_value(sunsal, inputs, message):
    with pytest.raises(kaphost.PluginError, match=message):
        sunsal(*inputs)
