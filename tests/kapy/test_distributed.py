"""The same lazy results on a dask.distributed cluster of worker processes,
which load the plug-ins through the normal search path."""

import numpy as np
import pytest

import kapy
from build_tree import require_plugin, watch_reads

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


@pytest.mark.parametrize(("scene", "command"), [
    ("scene.npy", ["unmix", "--endmembers", "em.npy"]),
    ("scene.tif", ["segment", "--n-segments", "40"]),  # the workers read windows of the GeoTIFF
    ("scene.tif", ["unmix", "--endmembers", "em.npy", "--drop-bad-bands"]),
    ("scene.hdr", ["unmix", "--endmembers", "em.npy", "--bands", "2-29", "--method", "ncls"]),
])
def test_the_command_line_runs_on_the_cluster(client, tmp_path, monkeypatch, scene, command):
    from rasterio.crs import CRS

    from kapy import io
    from kapy.cli import main

    require_plugin("fcls_unmix")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("kapy.cli.options.TILE", 16)  # chunks of 16 rows, four in the scene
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
