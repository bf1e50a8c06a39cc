"""The same lazy results on a dask.distributed cluster of worker processes,
which load the plug-ins through the normal search path."""

import contextlib
import os
import pathlib
import re
import socket
import subprocess
import sys

import numpy as np
import pytest

import kapy
from build_tree import BUILD_DIR, SOURCE_DIR, require_plugin, watch_reads

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

SCENE = kapy.make_scene(seed=5, rows=64, cols=60, n_bands=30)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster:
        with kapy.connect(cluster.scheduler_address) as client:
            yield client


def test_unmixing_on_two_worker_processes_is_the_one_shot_result(client):
    require_plugin("fcls_unmix")
    lazy = kapy.fcls(SCENE.endmembers, da.from_array(SCENE.noisy, chunks=(16, 30, 30)))
    abundances = client.compute(lazy).result()
    np.testing.assert_array_equal(abundances, kapy.fcls(SCENE.endmembers, SCENE.noisy))
    workers = client.run(lambda: __import__("os").getpid())
    assert len(set(workers.values())) == 2


def test_tiled_denoising_on_the_cluster_matches_the_threaded_scheduler(client):
    require_plugin("ngmeet_denoise")
    lazy = kapy.denoise_ngmeet(da.from_array(SCENE.noisy, chunks=(32, 30, 30)), SCENE.sigma, n_iterations=2,
                               search_radius=5, patch_size=4, group_size=40)
    np.testing.assert_array_equal(client.compute(lazy).result(), lazy.compute(scheduler="threads"))


def test_an_unreachable_scheduler_is_named():
    with pytest.raises(ValueError, match=r"connect: scheduler tcp://127\.0\.0\.1:9 cannot be reached within 1 s"):
        kapy.connect("tcp://127.0.0.1:9", timeout=1)


# The library call that reads a scene's pixels, by format.
PIXEL_READS = {"npy": None, "tif": "rasterio.io.DatasetReader.read", "hdr": "kapy.io.envi.RowReader.__call__"}


# Tasks of 16 rows (or tiles of 16), four along the scene; the first case
# cuts them from the workers' memory instead: 3 per worker thread.
@pytest.mark.parametrize(("scene", "command"), [
    ("scene.npy", ["unmix", "--endmembers", "em.npy"]),
    ("scene.tif", ["segment", "--n-segments", "40", "--tile", "16"]),  # the workers read windows of the GeoTIFF
    ("scene.tif", ["unmix", "--endmembers", "em.npy", "--drop-bad-bands", "--chunk-rows", "16"]),
    ("scene.hdr", ["unmix", "--endmembers", "em.npy", "--bands", "2-29", "--method", "ncls", "--chunk-rows", "16"]),
])
def test_the_command_line_runs_on_the_cluster(client, tmp_path, monkeypatch, scene, command):
    from rasterio.crs import CRS

    from kapy import io
    from kapy.cli import main

    require_plugin("fcls_unmix")
    monkeypatch.chdir(tmp_path)
    cube = (SCENE.noisy + 0.5).astype(np.float32)
    bad = np.isin(np.arange(cube.shape[2]), (0, 29))
    georef = io.Georeference(crs=CRS.from_epsg(32633).to_wkt(), transform=(5e5, 30.0, 0.0, 4e6, 0.0, -30.0))
    io.write_image(scene, io.Image(cube, io.Metadata(wavelengths=SCENE.wavelengths_nm, bad_bands=bad,
                                                     georef=georef)))
    np.save("em.npy", SCENE.endmembers + 0.5)
    watched = PIXEL_READS[scene.rsplit(".", 1)[1]]
    reads = [] if watched is None else watch_reads(monkeypatch, watched)
    assert main([command[0], scene, "eager.hdr", *command[1:]]) == 0
    eager_reads, reads[:] = list(reads), []
    assert main([command[0], scene, "out.hdr", *command[1:], "--scheduler", client.scheduler.address]) == 0
    # This process reads the header alone (the workers read the pixels), where
    # the command without a scheduler reads the scene whole.
    assert max(reads, default=0) <= 16 * cube.shape[1] * cube.shape[2], reads
    assert watched is None or max(eager_reads) == cube.size
    result, eager = io.read_image("out.hdr"), io.read_image("eager.hdr")
    if command[0] == "unmix":
        np.testing.assert_array_equal(result.data, eager.data)
    else:
        lazy, _ = kapy.superpixels(da.from_array(cube, chunks=(16, 16, -1)), 40)
        np.testing.assert_array_equal(result.data, lazy.compute(scheduler="threads")[:, :, None])
    assert result.band_names == eager.band_names and result.georef == eager.georef


def test_the_command_line_names_an_unreachable_scheduler(tmp_path, monkeypatch, capsys):
    from kapy.cli import main

    monkeypatch.chdir(tmp_path)
    np.save("scene.npy", SCENE.noisy)
    np.save("em.npy", SCENE.endmembers)
    monkeypatch.setattr("kapy._cluster.CONNECT_TIMEOUT", 1)
    assert main(["unmix", "scene.npy", "out.hdr", "--endmembers", "em.npy", "--scheduler", "tcp://127.0.0.1:9"]) == 1
    assert "scheduler tcp://127.0.0.1:9 cannot be reached" in capsys.readouterr().err
    assert not (tmp_path / "out.hdr").exists()


def _readme_recipes():
    """The Python blocks of the README's section on big scenes, in order."""
    text = (pathlib.Path(SOURCE_DIR) / "README.md").read_text()
    section = text[text.index("## Big scenes"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.mark.parametrize("where", ["processes", "cluster"])
def test_the_readme_recipes_give_the_one_shot_bits(client, tmp_path, monkeypatch, where):
    require_plugin("fcls_exact")
    require_plugin("ngmeet_denoise")
    monkeypatch.chdir(tmp_path)
    scene = kapy.make_scene(seed=3, rows=100, cols=128, n_bands=30)
    kapy.write_image("flightline.hdr", scene.noisy.astype(np.float32))
    np.save("endmembers.npy", scene.endmembers)
    # The recipes' sizes made to fit a small scene: several chunks and tiles.
    recipes = [block.replace("chunk_rows=256", "chunk_rows=16").replace("(512, 512, -1)", "(50, 64, -1)")
               .replace("tcp://host:8786", client.scheduler.address) for block in _readme_recipes()]
    assert len(recipes) == 3
    names = {}
    if where == "processes":
        with dask.config.set(scheduler="processes"):
            for block in recipes[:2]:
                exec(block, names)
    else:
        # As the README has it: built first, written once connected (the
        # module's client is the default already, so the first two blocks
        # compute on the cluster too).
        for block in recipes:
            exec(block, names)
    cube = np.asarray(kapy.read_image("flightline.hdr").data)
    abundances = kapy.fcls(scene.endmembers, cube).astype(np.float32)
    np.testing.assert_array_equal(kapy.read_image("abundances.tif").data, abundances)
    tiles = kapy.denoise_ngmeet(da.from_array(cube, chunks=(50, 64, -1)), sigma=0.01)
    np.testing.assert_array_equal(kapy.read_image("denoised.hdr").data, tiles.compute(scheduler="threads"))


def _free_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"tcp://127.0.0.1:{probe.getsockname()[1]}"


@pytest.fixture
def own_cluster(tmp_path):
    """start(env=None): a scheduler in a process of its own (so that a test
    can kill it) and a worker per call, each in its own process with
    ``env`` over this one's environment; yields (address, start, processes)."""
    address = _free_address()
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", address.rsplit(":", 1)[1], "--no-dashboard"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]

    def start(env=None):
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--no-nanny", "--no-dashboard"], env={**os.environ, **(env or {})},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(worker)
        with distributed.Client(address, timeout=30) as watcher:
            watcher.wait_for_workers(len(processes) - 1, timeout=60)
            return next(a for a, pid in watcher.run(os.getpid).items() if pid == worker.pid)

    try:
        yield address, start, processes
    finally:
        for process in processes:
            process.kill()
            process.wait()


def test_a_lost_scheduler_is_one_error_line_and_nothing_written(own_cluster, tmp_path, monkeypatch, capfd):
    from kapy.cli import main
    from kapy.io import stream

    require_plugin("fcls_exact")
    address, start, processes = own_cluster
    start()
    monkeypatch.chdir(tmp_path)
    np.save("scene.npy", SCENE.noisy)
    np.save("em.npy", SCENE.endmembers)
    (tmp_path / "out.tif").write_bytes(b"earlier")
    opened = stream.open_output

    @contextlib.contextmanager
    def killing_the_scheduler_after_the_first_rows(*args, **kwargs):
        with opened(*args, **kwargs) as out:
            write = out.write_rows

            def write_then_kill(start, block):
                write(start, block)
                processes[0].kill()
                processes[0].wait()

            out.write_rows = write_then_kill
            yield out

    monkeypatch.setattr(stream, "open_output", killing_the_scheduler_after_the_first_rows)
    capfd.readouterr()
    assert main(["unmix", "scene.npy", "out.tif", "--endmembers", "em.npy", "--scheduler", address,
                 "--chunk-rows", "1"]) == 1
    err = capfd.readouterr().err
    assert err == f"kapy unmix: error: the scheduler at {address} was lost before the work was done " \
                  f"(CancelledError); nothing was written\n"
    assert sorted(os.listdir(tmp_path)) == ["em.npy", "out.tif", "scene.npy"]
    assert (tmp_path / "out.tif").read_bytes() == b"earlier"


@pytest.mark.parametrize("bad", ["plug-in", "package"])
def test_workers_that_cannot_run_the_work_are_named_and_skipped_on_request(own_cluster, tmp_path, monkeypatch,
                                                                           capsys, bad):
    from kapy.cli import main

    require_plugin("fcls_exact")
    address, start, _ = own_cluster
    broken = tmp_path / "plugins"
    broken.mkdir()
    (broken / "fcls_exact.so").write_text("not a library")
    env = ({"KAPHOST_PLUGIN_PATH": str(broken)} if bad == "plug-in" else
           {"PYTHONPATH": os.path.join(BUILD_DIR, "python")})  # the host module but not kapy
    start()
    worker = start(env)
    monkeypatch.chdir(tmp_path)
    np.save("scene.npy", SCENE.noisy)
    np.save("em.npy", SCENE.endmembers)
    command = ["unmix", "scene.npy", "out.tif", "--endmembers", "em.npy", "--scheduler", address, "--chunk-rows", "8"]
    assert main(command) == 1
    err = capsys.readouterr().err
    cause = "plug-in fcls_exact: " if bad == "plug-in" else "cannot import kapy (ModuleNotFoundError"
    assert err.startswith(f"kapy unmix: error: 1 of 2 workers cannot run the work (worker {worker}: {cause}"), err
    assert err.endswith("or pass --skip-bad-workers to run on the 1 other(s)\n") and err.count("\n") == 1
    assert not (tmp_path / "out.tif").exists()
    assert main(command + ["--skip-bad-workers"]) == 0
    np.testing.assert_array_equal(kapy.read_image("out.tif").data,
                                  kapy.fcls(SCENE.endmembers, SCENE.noisy).astype(np.float32))


GB = 2**30


@pytest.mark.parametrize(("workers", "expected_threads"), [
    ([kapy._cluster.Worker("a", 2, 2 * GB)] * 3, 6),       # three 2 GB workers of 2 threads
    ([kapy._cluster.Worker("a", 1, None)], 1),             # no limit reported
    ([kapy._cluster.Worker("a", 8, 2 * GB), kapy._cluster.Worker("b", 1, 64 * GB)], 9),  # the tightest counts
])
def test_tasks_fit_the_workers_memory_with_three_per_thread(workers, expected_threads):
    from kapy.lazy import sizes

    budget = sizes.task_budget(workers)
    assert budget <= min((w.memory_limit or 2**62) / w.threads for w in workers)
    # Unmixing a wide scene (1,024 x 4,000 x 200 float32, 5 endmembers) in rows.
    rows, row_bytes = 1024, 4000 * sizes.unmix_pixel_bytes(200, 5, 4)
    chunk = sizes.chunk_rows(rows, row_bytes, workers)
    count = -(-rows // chunk)
    assert chunk * row_bytes <= budget and count >= 3 * expected_threads
    assert sizes.chunk_rows(rows, row_bytes, workers, given=700) == 700
    # Denoising a 1,024 x 1,024 x 200 scene in tiles with an overlap of 25.
    side = sizes.tile_side(1024, 1024, sizes.denoise_pixel_bytes(200), 25, workers)
    assert (side + 50) ** 2 * sizes.denoise_pixel_bytes(200) <= budget or side == 50
    chunks = sizes.even_chunks(1024, side)
    assert len(chunks) ** 2 >= 3 * expected_threads and min(chunks) >= 50 and sum(chunks) == 1024
