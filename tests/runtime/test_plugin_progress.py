"""Every plug-in's progress through the host: it rises to the total, and a
call with a progress callback gives the bits of one without, on one thread
as on all of them."""
import contextlib

import numpy as np
import pytest

import kaphost


def fcls_call(rng):
    E = rng.uniform(0.05, 1.0, (30, 5))
    Y = E @ rng.dirichlet(np.ones(5), 3000).T + 0.01 * rng.standard_normal((30, 3000))
    return (E, Y), 3000


def ncls_call(rng):
    M = rng.uniform(0.0, 1.0, (30, 4))
    return (M.T @ M, M.T @ rng.uniform(0.0, 1.0, 30), 1e-9), 1


CALLS = {"fcls_unmix": fcls_call, "fcls_exact": fcls_call, "ncls_unmix": ncls_call}
NOUT = {"fcls_exact": 2}


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("name", sorted(CALLS))
def test_progress_rises_to_the_total_and_changes_no_bit(name, threads):
    plugin = kaphost.load(name)
    inputs, total = CALLS[name](np.random.default_rng(7))
    seen = []
    with contextlib.nullcontext() if threads is None else kaphost.threads(threads):
        plain = plugin(*inputs, nout=NOUT.get(name, 1))
        reported = plugin(*inputs, nout=NOUT.get(name, 1), progress=lambda done, of: seen.append((done, of)))
    assert seen and seen[-1] == (total, total)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    for a, b in zip(plain, reported):
        assert a.tobytes() == b.tobytes()
