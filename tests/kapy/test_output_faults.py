"""What the kapy command leaves when its output cannot be written or it is
stopped: one error line naming the output, exit 1 (or 128 + the signal), the
earlier file at the target and every input unchanged, nothing else in the
folder; and a leftover of a killed run swept by the next run."""

import contextlib
import hashlib
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import kapy
from build_tree import require_plugin

# The outputs, one per format a raster result is written as.
OUTPUTS = ("out.tif", "out.hdr", "out.npy")
EARLIER = b"an earlier result\n"

# A scene of 60 x 50 pixels gives 72,000 bytes of abundances: more than a
# full disk of this size holds.
FULL = 32 << 10


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """scene.hdr/.img, scene.tif and scene.npy (60 x 50 x 20 float32) and em.npy."""
    require_plugin("fcls_unmix")
    folder = tmp_path_factory.mktemp("inputs")
    truth = kapy.make_scene(seed=5, rows=60, cols=50, n_bands=20, n_endmembers=3, sigma=0.01)
    for name in ("scene.hdr", "scene.tif", "scene.npy"):
        kapy.write_image(folder / name, truth.noisy.astype(np.float32))
    np.save(folder / "em.npy", truth.endmembers)
    return folder


def unmix(scene, output, folder, *, limit=None, wait=True, extra=()):
    """``kapy unmix scene output --endmembers em.npy`` run in ``folder``,
    the size of any file it writes capped at ``limit`` bytes."""
    argv = [sys.executable, "-m", "kapy", "unmix", str(scene), str(output), "--endmembers",
            str(scene.parent / "em.npy"), *extra]
    cap = None if limit is None else (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    child = subprocess.Popen(argv, cwd=folder, preexec_fn=cap, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    if not wait:
        return child
    out, err = child.communicate(timeout=120)
    return child.returncode, err


def checksums(folder):
    """Every file of ``folder`` (links as they are) and its checksum."""
    sums = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        sums[name] = "link" if os.path.islink(path) else "folder" if os.path.isdir(path) else \
            hashlib.sha256(open(path, "rb").read()).hexdigest()
    return sums


@contextlib.contextmanager
def tmpfs(folder, size, read_only=False):
    """A tmpfs of ``size`` bytes at ``folder`` holding the earlier outputs,
    or a skip where this process may not mount one."""
    os.makedirs(folder)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode().strip())
    try:
        for name in OUTPUTS:
            (folder / name).write_bytes(EARLIER)
        if read_only:
            subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


@contextlib.contextmanager
def plain_folder(folder, read_only=False):
    """A folder holding the earlier outputs, read-only when asked (which
    holds only for a user other than root)."""
    os.makedirs(folder)
    for name in OUTPUTS:
        (folder / name).write_bytes(EARLIER)
    if read_only:
        if os.geteuid() == 0:
            pytest.skip("root writes in a read-only folder")
        os.chmod(folder, 0o555)
    try:
        yield folder
    finally:
        os.chmod(folder, 0o755)


# (case, where the output goes, a file size cap, the cause in the message)
FAULTS = [
    ("full disk", lambda tmp: tmpfs(tmp / "full", FULL), None,
     r"cannot write: No space left on device( \(the file needs .*, .* are free\))?"),
    ("file size limit", lambda tmp: plain_folder(tmp / "capped"), FULL, "cannot write: File too large"),
    ("read-only folder (mount)", lambda tmp: tmpfs(tmp / "ro", FULL, read_only=True), None,
     "cannot write in the folder .*: Read-only file system"),
    ("read-only folder (mode)", lambda tmp: plain_folder(tmp / "ro", read_only=True), None,
     "cannot write in the folder .*: Permission denied"),
]


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("case, place, limit, cause", FAULTS, ids=[f[0] for f in FAULTS])
def test_an_output_that_cannot_be_written_leaves_the_earlier_file(inputs, tmp_path, output, case, place, limit,
                                                                  cause):
    before = checksums(inputs)
    with place(tmp_path) as folder:
        there = checksums(folder)
        status, err = unmix(inputs / "scene.hdr", folder / output, tmp_path, limit=limit)
        assert status == 1
        assert re.fullmatch(f"kapy unmix: error: {re.escape(str(folder / output))}: {cause}\n", err), err
        assert checksums(folder) == there
    assert checksums(inputs) == before


@pytest.mark.parametrize("output", OUTPUTS)
def test_a_folder_as_the_output_is_refused_and_nothing_is_made(inputs, tmp_path, output):
    (tmp_path / output).mkdir()
    there = checksums(tmp_path)
    status, err = unmix(inputs / "scene.hdr", output, tmp_path)
    assert status == 1
    assert err.startswith(f"kapy unmix: error: {output}: the output is a folder; name a file to write"), err
    assert checksums(tmp_path) == there and os.listdir(tmp_path / output) == []


def _own_path(folder, scene):
    return scene


def _symlink(folder, scene):
    os.symlink(scene, folder / ("link" + os.path.splitext(scene)[1]))
    return "link" + os.path.splitext(scene)[1]


def _hard_link(folder, scene):
    data = "scene.img" if scene == "scene.hdr" else scene  # of ENVI, its data file
    os.link(folder / data, folder / ("hard" + os.path.splitext(data)[1]))
    return "hard" + os.path.splitext(data)[1]


@pytest.mark.parametrize("scene", ["scene.tif", "scene.hdr", "scene.npy"])
@pytest.mark.parametrize("name", [_own_path, _symlink, _hard_link], ids=["own path", "symlink", "hard link"])
def test_the_input_as_the_output_is_refused_before_it_is_read(inputs, tmp_path, scene, name):
    folder = tmp_path / "scene"
    shutil.copytree(inputs, folder)
    output = name(folder, scene)
    there = checksums(folder)
    status, err = unmix(folder / scene, output, folder)
    assert status == 1
    assert re.fullmatch(rf"kapy unmix: error: {re.escape(output)}: (the output|its file \S+) is "
                        r"(an input|the input \S+) \(the same file\); write the result to another file\n", err), err
    assert checksums(folder) == there


@pytest.fixture(scope="module")
def long_scene(inputs, tmp_path_factory):
    """A scene that one thread unmixes in some seconds, block by block."""
    folder = tmp_path_factory.mktemp("long")
    rng = np.random.default_rng(1)
    endmembers = np.load(inputs / "em.npy")
    with kapy.io.open_output(folder / "scene.hdr", (1500, 400, 20), np.float32, kapy.io.Metadata()) as out:
        for start in range(0, 1500, 100):
            mix = rng.dirichlet(np.ones(3), size=(100, 400))
            out.write_rows(start, (mix @ endmembers.T).astype(np.float32))
    shutil.copy(inputs / "em.npy", folder)
    return folder / "scene.hdr"


def _started(child, folder, output):
    """Wait until the run has its temporaries (it is streaming), or has ended."""
    prefix = "." + os.path.splitext(output)[0]
    while child.poll() is None and not any(n.startswith(prefix) for n in os.listdir(folder)):
        time.sleep(0.01)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_while_streaming_leaves_the_earlier_file_and_nothing_else(long_scene, tmp_path, signum):
    (tmp_path / "out.hdr").write_bytes(EARLIER)
    there = checksums(tmp_path)
    child = unmix(long_scene, "out.hdr", tmp_path, wait=False, extra=("--threads", "1"))
    _started(child, tmp_path, "out.hdr")
    child.send_signal(signum)
    _, err = child.communicate(timeout=120)
    assert child.returncode == (-signum if signum == signal.SIGKILL else 128 + signum), err
    if signum != signal.SIGKILL:
        assert err.endswith("; no output written\n") and err.count("\n") == 1, err
        assert checksums(tmp_path) == there
    # The next run removes what a killed one left, and writes the result.
    status, err = unmix(long_scene.parent / "scene.hdr", "out.hdr", tmp_path)
    assert status == 0, err
    assert sorted(os.listdir(tmp_path)) == ["out.hdr", "out.img"]
    assert kapy.read_image(tmp_path / "out.hdr").shape == (1500, 400, 3)


# The line of kapy/__init__.py after which the command handles the signals.
HANDLED_FROM = next(n for n, line in enumerate(open(kapy.__file__), 1) if line.startswith("_quiet_while_importing()"))


def _before_handling(err):
    """Whether a traceback ends before the command handles signals: in the
    interpreter's own start or in kapy's first lines (importing the module
    that handles them), which no program can be rid of."""
    frames = re.findall(r'File "[^"]*/kapy/([^"]+)", line (\d+), in (\S+)', err)
    return all(name == "_interrupts.py" or (name == "__init__.py" and where == "<module>" and int(n) <= HANDLED_FROM)
               for name, n, where in frames)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_while_the_command_starts_gives_its_line_not_a_traceback(inputs, tmp_path, signum):
    # Sent at moments through the interpreter's start and kapy's imports; one
    # arriving before Python handles signals ends the process by the signal.
    for delay in (0.0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4):
        child = unmix(inputs / "scene.hdr", "out.hdr", tmp_path, wait=False)
        time.sleep(delay)
        child.send_signal(signum)
        _, err = child.communicate(timeout=120)
        interpreters_own = err.startswith("Fatal Python error")
        assert child.returncode in (-signum, 128 + signum, 0) or interpreters_own, err
        assert ("Traceback" not in err and err.count("\n") <= 1) or _before_handling(err), err
        assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def test_a_write_sweeps_a_killed_runs_temporaries_and_leaves_a_live_writers(tmp_path):
    out = tmp_path / "out.npy"
    with kapy.io.open_output(out, (4, 3, 2), np.float32, kapy.io.Metadata()) as first:
        live = sorted(os.listdir(tmp_path))
        (tmp_path / ".out.npy.kapy-0badc0de.part").write_bytes(b"left by a killed run")
        kapy.write_image(out, np.full((4, 3, 2), 2, np.float32))
        assert sorted(os.listdir(tmp_path)) == sorted(live + ["out.npy"])
        first.write_rows(0, np.ones((4, 3, 2), np.float32))
    assert os.listdir(tmp_path) == ["out.npy"]
    assert np.array_equal(np.load(out), np.ones((4, 3, 2)))
