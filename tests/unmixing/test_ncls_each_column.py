"""ncls_unmix over a whole scene through the host's per-column calls: every
pixel bit for bit what a call of its own gives, whatever the threads."""
import numpy as np
import pytest

import kaphost


@pytest.mark.parametrize("n", [1, 5, 20])
def test_per_column_calls_equal_single_calls_bit_for_bit(n):
    ncls = kaphost.load("ncls_unmix")
    rng = np.random.default_rng(n)
    E = rng.uniform(0.0, 1.0, (40, n))
    Y = E @ rng.dirichlet(np.ones(n), 500).T + 0.05 * rng.standard_normal((40, 500))
    gram, projections = np.asfortranarray(E.T @ E), np.asfortranarray(E.T @ Y)
    single = np.column_stack([ncls(gram, projections[:, j], 1e-9)[0][:, 0] for j in range(500)])
    seen = []
    (batched,) = ncls.each_column(gram, projections, 1e-9, split=(1,), progress=lambda *count: seen.append(count))
    assert np.array_equal(batched, single)
    assert seen[-1] == (500, 500)
    with kaphost.threads(1):
        (one_thread,) = ncls.each_column(gram, projections, 1e-9, split=(1,))
    assert np.array_equal(one_thread, single)
