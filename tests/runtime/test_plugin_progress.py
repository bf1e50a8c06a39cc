"""Every plug-in's progress through the host: it rises to the total, a call
with a progress callback gives the bits of one without, on one thread as on
all of them, and a long call stops when interrupted."""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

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


def slic_call(rng):
    cube = rng.uniform(0.2, 1.0, (40, 50, 6))
    return (cube.mean(axis=2), 30.0, 5.0, cube), 5 + 1  # the iterations, then the clean-up


def ngmeet_call(rng):
    # 10 x 10 key patches (every other of 18 positions, and the last), two iterations.
    cube = rng.uniform(0.0, 1.0, (20, 20, 10))
    return (cube, 3, 3, 2, 2, 2, 20, 0.1, 7.0, 0.56), 2 * 100


def minvol_call(rng):
    Y = rng.dirichlet(np.ones(4), 3000) @ rng.uniform(0.1, 0.9, (4, 30)) + 0.01 * rng.standard_normal((3000, 30))
    return (np.asfortranarray(Y.T), 4, 300.0, 40), 40


def sunsal_call(rng):
    (E, Y), total = fcls_call(rng)
    return (E, Y, 0.01), total


CALLS = {"fcls_unmix": fcls_call, "fcls_exact": fcls_call, "fcls_elimination": fcls_call, "ncls_unmix": ncls_call,
         "slic_segment": slic_call, "ngmeet_denoise": ngmeet_call, "minvol_endmembers": minvol_call,
         "sunsal_unmix": sunsal_call, "spectral_match": fcls_call}
NOUT = {"fcls_exact": 2, "slic_segment": 2, "minvol_endmembers": 2, "sunsal_unmix": 2, "spectral_match": 3}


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


def slic_calls(rng):
    cube = rng.uniform(0.2, 1.0, (60, 60, 8))
    guide = cube.mean(axis=2)
    # Ten thousand rounds take seconds, a few dozen milliseconds each.
    return (guide, 50.0, 10000.0, cube), (guide, 50.0, 5.0, cube)


def ngmeet_calls(rng):
    cube = rng.uniform(0.0, 1.0, (80, 80, 32))
    # Every patch a key patch, five iterations: seconds on all cores.
    return (cube, 4, 10, 1, 5, 4, 60, 0.1, 7.0, 0.56), (cube[:20, :20], 3, 3, 2, 2, 2, 20, 0.1, 7.0, 0.56)


LONG_CALLS = {"slic_segment": slic_calls, "ngmeet_denoise": ngmeet_calls}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_an_interrupt_stops_a_long_call_and_the_next_call_gives_the_same_bits(name, interrupt_main_when):
    plugin = kaphost.load(name)
    long_inputs, short_inputs = LONG_CALLS[name](np.random.default_rng(3))
    nout = NOUT.get(name, 1)
    reference = plugin(*short_inputs, nout=nout)
    before = kaphost.live_array_count()
    running = threading.Event()
    interrupt_main_when(running)
    with pytest.raises(KeyboardInterrupt):
        plugin(*long_inputs, nout=nout, progress=lambda done, total: running.set())
    assert kaphost.live_array_count() == before
    for a, b in zip(reference, plugin(*short_inputs, nout=nout)):
        assert a.tobytes() == b.tobytes()


CHILD = """
import sys
import numpy as np
import kaphost
sys.path.insert(0, sys.argv[1])
from test_plugin_progress import ngmeet_calls
plugin = kaphost.load("ngmeet_denoise")
long_inputs, short_inputs = ngmeet_calls(np.random.default_rng(3))
reference = plugin(*short_inputs)[0]
before = kaphost.live_array_count()
try:
    plugin(*long_inputs, progress=lambda done, total: print("running", flush=True))
except KeyboardInterrupt:
    same = plugin(*short_inputs)[0].tobytes() == reference.tobytes()
    print("interrupted", kaphost.live_array_count() - before, same, flush=True)
"""


def test_ctrl_c_stops_a_large_call():
    child = subprocess.Popen([sys.executable, "-c", CHILD, os.path.dirname(__file__)], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "running\n"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
    assert out.splitlines()[-1] == "interrupted 0 True"
    assert child.returncode == 0
    # A bound on behaviour, not on speed: the call stops at its next batch
    # of groups instead of running all its iterations.
    assert elapsed < 5
