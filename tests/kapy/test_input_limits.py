"""What a small scene file can make kapy do beyond reading it: a file that
declares more pixels than memory holds is described from its header and
refused, with both sizes, before anything is allocated or decompressed; a
command that streams reads it row block by row block; and no file makes
kapy reach the network."""

import http.server
import re
import resource
import subprocess
import sys
import threading

import h5py
import numpy as np
import pytest
import rasterio

from scene_files import mat_of_zeros
from kapy import io

# 100,000 x 100,000 pixels of 4 float64 bands: 298 GiB, more than any test
# machine's memory, in files of a few kilobytes.
ROWS = COLS = 100_000
BANDS = 4
DECLARED = rf"declares {ROWS} x {COLS} x {BANDS} float64 values \(298\.0 GiB\); reading .* takes more than the " \
           r"[\d.]+ [KMGT]iB of memory available"


def sparse_geotiff(path):
    """A tiled GeoTIFF without a tile written: its size is all in its header."""
    with rasterio.open(path, "w", driver="GTiff", width=COLS, height=ROWS, count=BANDS, dtype="float64",
                       tiled=True, blockxsize=4096, blockysize=4096, sparse_ok=True, compress="deflate",
                       BIGTIFF="YES"):
        pass


def mat5_header_only(path):
    """A version 5 .mat file whose one compressed variable, "cube", declares
    rows x cols x bands doubles and holds none: its header is all there is."""
    mat_of_zeros(path, (ROWS, COLS, BANDS), 0)


def mat73_unwritten(path):
    """A version 7.3 .mat file (HDF5) whose chunked variable was never written."""
    with h5py.File(path, "w") as f:
        f.create_dataset("cube", shape=(BANDS, COLS, ROWS), dtype="f8", chunks=(1, 1024, 1024))


FILES = {"huge.tif": sparse_geotiff, "huge.mat": mat5_header_only, "huge73.mat": mat73_unwritten}


@pytest.fixture(scope="module")
def huge(tmp_path_factory):
    folder = tmp_path_factory.mktemp("huge")
    for name, write in FILES.items():
        write(folder / name)
        assert (folder / name).stat().st_size < 1 << 20
    np.save(folder / "em.npy", np.random.default_rng(0).uniform(0.1, 0.9, (BANDS, 2)))
    return folder


def errors(stderr):
    """Standard error without the notes (a GeoTIFF without a CRS gets one)."""
    return "".join(line for line in stderr.splitlines(keepends=True) if ": note: " not in line)


def kapy_command(*args, cwd, limit=None):
    cap = None if limit is None else (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    return subprocess.run([sys.executable, "-m", "kapy", *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=120, preexec_fn=cap)


@pytest.mark.parametrize("name", FILES)
def test_a_file_declaring_more_than_memory_is_described_and_refused_before_it_is_read(huge, name):
    done = kapy_command("info", name, cwd=huge)
    assert done.returncode == 0, done.stderr
    assert f"{ROWS} rows x {COLS} columns x {BANDS} bands, float64" in done.stdout
    # Denoising holds the scene whole.
    done = kapy_command("denoise", name, "out.tif", "--sigma", "0.1", cwd=huge)
    assert done.returncode == 1
    assert re.fullmatch(rf"kapy denoise: error: {re.escape(name)}: {DECLARED}\n", errors(done.stderr)), done.stderr


@pytest.mark.parametrize("name", ["huge.tif", "huge73.mat"])
def test_unmixing_streams_such_a_file_and_only_its_output_can_fail(huge, name):
    # Row blocks are read as they are unmixed: what stops the run is the
    # output's size (149 GiB), capped here at 1 MiB.
    done = kapy_command("unmix", name, "out.hdr", "--endmembers", "em.npy", cwd=huge, limit=1 << 20)
    assert done.returncode == 1
    assert errors(done.stderr) == "kapy unmix: error: out.hdr: cannot write: File too large\n"
    assert sorted(p.name for p in huge.iterdir()) == sorted([*FILES, "em.npy"])


@pytest.fixture
def server():
    """An HTTP server on this machine that counts the requests it gets."""
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            self.send_response(404)
            self.end_headers()

        do_HEAD = do_GET

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{httpd.server_address[1]}", requests
    httpd.shutdown()


@pytest.mark.parametrize("source", ["/vsicurl/http://{}/a.tif", "http://{}/b.tif", "/vsis3/bucket/c.tif"])
def test_a_raster_that_names_a_url_is_refused_without_a_request(tmp_path, server, source):
    address, requests = server
    vrt = tmp_path / "scene.vrt"
    vrt.write_text(f'<VRTDataset rasterXSize="4" rasterYSize="4"><VRTRasterBand dataType="Float32" band="1">'
                   f'<SimpleSource><SourceFilename relativeToVRT="0">{source.format(address)}</SourceFilename>'
                   f'<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>')
    with pytest.raises(io.ImageFileError, match=re.escape(str(vrt))):
        io.read_image(vrt).data
    assert requests == []
