"""minvol_endmembers through the host: the true endmembers of scenes without
pure pixels, a few stray pixels ignored, the same bits on one thread as on
all, and one-line refusals."""
import numpy as np
import pytest

import kaphost


@pytest.fixture(scope="module")
def plugin():
    return kaphost.load("minvol_endmembers")


def largest_angle(found, truth):
    """Degrees between each true endmember and the found one matched to it
    (greedily, nearest pairs first), the largest of them."""
    unit = lambda m: m / np.linalg.norm(m, axis=0)  # noqa: E731
    angles = np.degrees(np.arccos(np.clip(unit(truth).T @ unit(found), -1.0, 1.0)))
    worst, free = 0.0, list(range(found.shape[1]))
    for i in np.argsort(angles.min(axis=1)):
        j = min(free, key=lambda k: angles[i, k])
        free.remove(j)
        worst = max(worst, angles[i, j])
    return worst


def mixed_scene(seed, p=4, bands=50, pixels=4000, noise=0.002, purest=0.8):
    """Smooth spectra mixed by Dirichlet draws of which no material reaches
    `purest`: no pixel is near any vertex."""
    rng = np.random.default_rng(seed)
    grid = np.linspace(0.0, 1.0, bands)
    truth = 0.5 + 0.3 * np.stack([np.sin(np.pi * (k + 1) * grid + rng.uniform(0, 6)) for k in range(p)], axis=1)
    draws = rng.dirichlet(np.ones(p), 4 * pixels)
    abundances = draws[draws.max(axis=1) <= purest][:pixels].T
    Y = truth @ abundances + noise * rng.standard_normal((bands, abundances.shape[1]))
    return truth, np.asfortranarray(Y), rng


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_vertices_of_a_scene_without_pure_pixels(plugin, seed):
    truth, Y, _ = mixed_scene(seed)
    found, objective = plugin(Y, 4, nout=2)
    assert found.shape == (50, 4)
    assert largest_angle(found, truth) < 1.0
    # A step the objective does not take is undone: it never rises.
    assert np.all(np.diff(objective.ravel()) <= 0.0)


def test_a_few_stray_pixels_far_out_barely_move_the_vertices(plugin):
    truth, Y, rng = mixed_scene(1)
    centre = Y.mean(axis=1, keepdims=True)
    stray = rng.choice(Y.shape[1], 20, replace=False)
    Y[:, stray] = centre + 4.0 * (Y[:, stray] - centre)
    assert largest_angle(plugin(Y, 4)[0], truth) < 2.0


def test_same_bits_on_one_thread_single_precision_and_one_endmember(plugin):
    truth, Y, _ = mixed_scene(3, pixels=3000)
    (all_threads,) = plugin(Y, 4)
    with kaphost.threads(1):
        (one_thread,) = plugin(Y, 4)
    assert all_threads.tobytes() == one_thread.tobytes()
    (single,) = plugin(np.asfortranarray(Y, dtype=np.float32), 4)
    assert largest_angle(single, truth) < 1.0
    mean, objective = plugin(Y, 1, nout=2)
    np.testing.assert_allclose(mean.ravel(), Y.mean(axis=1), rtol=1e-12)
    assert objective.size == 0


@pytest.mark.parametrize(("args", "message"), [
    ((np.ones((4, 9)),), r"^minvol_endmembers: expects 2 to 4 inputs \(Y, p, tau, iterations\), got 1$"),
    ((np.ones((4, 9), dtype=np.int32), 2), r"^minvol_endmembers: input 1 must be a real single or double matrix, "
                                          r"got class int32$"),
    ((np.ones((4, 9, 2)), 2), r"^minvol_endmembers: input 1 must be a matrix \(bands x pixels\), got an array of "
                              r"4 x 9 x 2$"),
    ((np.ones((4, 9)), 5), r"^minvol_endmembers: input 2 \(p\) must be a whole number from 1 to 4, got 5$"),
    ((np.ones((4, 9)), 2.5), r"^minvol_endmembers: input 2 \(p\) must be a whole number from 1 to 4, got 2.5$"),
    ((np.ones((4, 9)), 2, 0.0), r"^minvol_endmembers: input 3 \(tau\) must be greater than 0, got 0$"),
    ((np.ones((4, 9)), 2, 1.0, 0), r"^minvol_endmembers: input 4 \(iterations\) must be a whole number from 1 to "
                                   r"1e\+06, got 0$"),
    ((np.where(np.arange(36).reshape(4, 9) == 13, np.nan, 1.0), 2),
     r"^minvol_endmembers: input 1 must hold finite values only, got nan at row 2, column 5 \(counting from 1\)$"),
    ((np.outer(np.arange(1.0, 5.0), np.arange(9.0)), 3),
     r"^minvol_endmembers: input 1 spans 1 directions around its mean, fewer than the p - 1 = 2 that 3 endmembers "
     r"need: ask for at most 2$"),
])
def test_refusals_name_the_input_the_value_and_the_rule(plugin, args, message):
    with pytest.raises(kaphost.PluginError, match=message):
        plugin(*args)
