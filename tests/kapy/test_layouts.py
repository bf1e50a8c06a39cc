"""kapy hands the caller's buffer to a plug-in whenever its layout is the one
the plug-in reads, and otherwise converts a block at a time with the same
results."""

import os

import numpy as np
import pytest

import kapy
from build_tree import require_plugin

PROBE = os.path.join(os.environ.get("KAP_TEST_PLUGIN_DIR", ""), "kaphost_probe.so")

rng = np.random.default_rng(5)
ENDMEMBERS = rng.uniform(0.1, 0.9, size=(20, 3))
CUBE = rng.dirichlet(np.ones(3), size=(32, 30)) @ ENDMEMBERS.T + rng.normal(0, 0.01, (32, 30, 20))


def address(array):
    return array.__array_interface__["data"][0]


@pytest.fixture
def seen(monkeypatch):
    """The data address of every input of every plug-in call kapy makes, as
    the plug-in sees it (each call is first made to the probe plug-in)."""
    if not os.path.isfile(PROBE):
        pytest.skip(f"the probe plug-in is not built ({PROBE})")
    import kaphost

    probe = kaphost.load(PROBE)
    real_load = kapy._plugins.load
    calls = []

    def record(args):
        (addresses,) = probe(8, *args)
        calls.append([int(a) for a in addresses[0]])

    class Recorded:
        def __init__(self, plugin):
            self.plugin = plugin

        def __call__(self, *args, **kwargs):
            record(args)
            return self.plugin(*args, **kwargs)

        def each_column(self, *args, **kwargs):
            record(args)
            return self.plugin.each_column(*args, **kwargs)

    def load(name, plugin_dir=None):
        return Recorded(real_load(name, plugin_dir))

    monkeypatch.setattr(kapy._plugins, "load", load)
    return calls


def reference_abundances():
    return kapy.fcls(ENDMEMBERS, CUBE, plugin_dir=require_plugin("fcls_unmix"))


@pytest.mark.parametrize(("name", "pixels", "restore"), [
    ("C-ordered cube", CUBE, lambda x: x),
    ("Fortran-ordered pixel matrix", np.asfortranarray(CUBE.reshape(-1, 20).T), lambda x: x.T.reshape(32, 30, 3)),
])
def test_unmixing_reads_the_callers_buffer(seen, name, pixels, restore):
    abundances = kapy.fcls(ENDMEMBERS, pixels, plugin_dir=require_plugin("fcls_unmix"))
    assert len(seen) == 1 and seen[0][1] == address(pixels)
    assert not abundances.flags.owndata  # a view of the plug-in's output
    np.testing.assert_array_equal(restore(abundances), reference_abundances())


@pytest.mark.parametrize(("plugin", "run", "cube_input"), [
    ("ngmeet_denoise", lambda cube, d: kapy.denoise_ngmeet(cube, 0.01, n_iterations=1, search_radius=4,
                                                           group_size=30, plugin_dir=d), 0),
    ("slic_segment", lambda cube, d: kapy.superpixels(cube, 20, plugin_dir=d)[0], 3),
])
def test_fortran_ordered_cubes_are_read_in_place(seen, plugin, run, cube_input):
    cube = np.asfortranarray(CUBE, dtype=np.float32)
    result = run(cube, require_plugin(plugin))
    assert seen[-1][cube_input] == address(cube)
    assert result.shape[:2] == cube.shape[:2]


@pytest.mark.parametrize("make", [
    lambda c: c.astype(np.float32),
    lambda c: np.asfortranarray(c),
    lambda c: np.repeat(c, 2, axis=2)[:, :, ::2],
    lambda c: np.rint(c * 30).astype(np.int16),  # within the endmembers' units, integers all the same
], ids=["float32", "Fortran-ordered", "strided", "int16"])
@pytest.mark.parametrize("method", ["fcls", "ncls"])
def test_other_layouts_convert_a_block_at_a_time_with_the_same_bits(seen, monkeypatch, make, method):
    plugin_dir = require_plugin(method + "_unmix")
    solve = getattr(kapy, method)
    cube = make(CUBE)
    expected = solve(ENDMEMBERS, cube.astype(np.float64, order="C"), plugin_dir=plugin_dir)
    seen.clear()
    monkeypatch.setattr(kapy.unmix, "_BLOCK_BYTES", 7 * 30 * 20 * 8)  # blocks of seven image rows
    got = solve(ENDMEMBERS, cube, plugin_dir=plugin_dir)
    assert got.shape == (32, 30, 3)
    np.testing.assert_array_equal(got, expected)
    if method == "fcls":
        assert len(seen) == 5  # 32 rows in blocks of 7
