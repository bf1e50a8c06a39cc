"""progress= in every kapy function: a caller's callback sees a count that
rises to the total and changes no result; True shows a bar only on a
terminal; anything else is refused."""

import numpy as np
import pytest

import kapy
from build_tree import require_plugin
from kapy import _progress, unmix

rng = np.random.default_rng(5)
CUBE = rng.uniform(0.2, 0.8, size=(24, 20, 12))
ENDMEMBERS = rng.uniform(0.1, 0.9, size=(12, 3))

# (function, plug-in, keyword arguments, total units)
CALLS = [
    pytest.param(kapy.denoise_ngmeet, "ngmeet_denoise",
                 dict(cube=CUBE, sigma=0.05, patch_size=3, search_radius=3, grid_step=2, n_iterations=2,
                      subspace_dim=2, group_size=25),
                 # 12 x 10 key patches (every other of 22 x 18 positions, and the last), per iteration.
                 2 * 12 * 10, id="denoise_ngmeet"),
    pytest.param(kapy.superpixels, "slic_segment", dict(cube=CUBE, n_segments=20, n_iterations=4), 4 + 1,
                 id="superpixels"),
    pytest.param(kapy.fcls, "fcls_unmix", dict(endmembers=ENDMEMBERS, pixels=CUBE), 24 * 20, id="fcls"),
    pytest.param(kapy.ncls, "ncls_unmix", dict(endmembers=ENDMEMBERS, pixels=CUBE), 24 * 20, id="ncls"),
]


def as_bytes(result):
    return [np.asarray(part).tobytes() for part in (result if isinstance(result, tuple) else (result,))]


@pytest.mark.parametrize(("function", "plugin", "kwargs", "total"), CALLS)
def test_a_callback_sees_the_count_rise_to_the_total_and_no_result_changes(function, plugin, kwargs, total):
    plugin_dir = require_plugin(plugin)
    seen = []
    reported = function(**kwargs, plugin_dir=plugin_dir, progress=lambda done, of: seen.append((done, of)))
    assert seen and seen[-1] == (total, total)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)
    assert as_bytes(reported) == as_bytes(function(**kwargs, plugin_dir=plugin_dir))


def test_blocks_of_pixels_count_as_one_run(monkeypatch):
    plugin_dir = require_plugin("fcls_unmix")
    monkeypatch.setattr(unmix, "_BLOCK_BYTES", 8 * 12 * 20 * 5)  # five rows of the cube a block
    seen = []
    kapy.fcls(ENDMEMBERS, CUBE.astype(np.float32), plugin_dir=plugin_dir,
              progress=lambda done, total: seen.append((done, total)))
    assert {total for _, total in seen} == {24 * 20}
    assert seen[-1] == (24 * 20, 24 * 20)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)


class RecordingBar:
    """Stands in for the tqdm bar: what was made, what it was shown, and
    whether it was closed."""
    made = []

    def __init__(self, description, unit, total):
        self.made.append(self)
        self.header, self.counts, self.closed = (description, unit, total), [], False

    def __call__(self, done, total):
        self.counts.append((done, total))

    def close(self):
        self.closed = True


@pytest.mark.parametrize(("terminal", "progress", "bar"), [
    (True, True, True),
    (False, True, False),
    (True, False, False),
    (True, None, False),
])
def test_a_bar_shows_only_on_a_terminal_when_asked_for(monkeypatch, capsys, terminal, progress, bar):
    monkeypatch.setattr(_progress, "_on_terminal", lambda: terminal)
    monkeypatch.setattr(_progress, "_Bar", RecordingBar)
    RecordingBar.made = []
    kapy.fcls(ENDMEMBERS, CUBE, plugin_dir=require_plugin("fcls_unmix"), progress=progress)
    assert capsys.readouterr().err == ""
    if not bar:
        assert RecordingBar.made == []
        return
    (made,) = RecordingBar.made
    assert made.header == ("fcls", "pixel", 24 * 20)
    assert made.counts[-1] == (24 * 20, 24 * 20) and made.closed


@pytest.mark.parametrize("progress", ["yes", 1, object()])
def test_progress_of_another_kind_is_refused_naming_the_function(progress):
    with pytest.raises(TypeError, match=r"^superpixels: progress must be True, False, None or a callable"):
        kapy.superpixels(CUBE, progress=progress)
