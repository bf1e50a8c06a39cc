"""The HTTPS transfer on its own: callback order and thread, the response it
reports, the private body file, redirects and cancellation."""

import os
import subprocess

import pytest

from download_fixtures import BUILD_DIR
from https_test_server import Route

PROBE = BUILD_DIR / "bin" / "download_transfer_probe"


@pytest.fixture
def probe(authority, tmp_path):
    if not PROBE.exists():
        pytest.skip(f"{PROBE} is not built")
    env = {**os.environ, "SSL_CERT_FILE": str(authority.ca_file), "TMPDIR": str(tmp_path)}

    def run(url, *options):
        result = subprocess.run([str(PROBE), url, *options], env=env,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout.splitlines()
    return run


def test_callbacks_arrive_in_order_on_one_background_thread(server, probe, tmp_path):
    body = os.urandom(200_000)
    server.route("/a", Route(body=body, etag='"abc"', chunk_size=8192))
    lines = probe(server.url("/a"))
    assert lines == [
        'first background status=200 etag="abc" length=200000 expected=200000',
        f"finish background status=200 blocks={lines[1].split('blocks=')[1].split()[0]} total=200000 "
        "file=yes size=200000 mode=600",
        "complete background ok",
        "after file removed",
    ]
    assert int(lines[1].split("blocks=")[1].split()[0]) > 1
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("route, first, finish", [
    (Route(body=b"x" * 10, send_length=False), "etag=(none) length=-1 expected=-1", "status=200 blocks=1 total=10"),
    (Route(status=404, body=b"gone", etag='"e"'), 'status=404 etag="e" length=4', "status=404 blocks=1 total=4"),
    (Route(status=404), None, "status=404 blocks=0 total=0"),
])
def test_response_is_reported_as_the_server_sent_it(server, probe, route, first, finish):
    server.route("/a", route)
    lines = probe(server.url("/a"))
    if first:
        assert first in lines[0]
    else:
        assert not lines[0].startswith("first")
    assert any(line.startswith("finish") and finish in line for line in lines)
    assert "complete background ok" in lines


def test_redirect_reports_the_final_response(server, probe):
    server.route("/from", Route(status=301, location=server.url("/to"), etag='"redirect"'))
    server.route("/to", Route(body=b"body", etag='"final"'))
    lines = probe(server.url("/from"))
    assert lines[0] == 'first background status=200 etag="final" length=4 expected=4'
    assert server.requests == ["/from", "/to"]


def test_redirect_to_another_scheme_is_an_error(server, probe):
    server.route("/from", Route(status=302, location="http://127.0.0.1:9/x"))
    lines = probe(server.url("/from"))
    assert lines[-1].startswith("complete background error cancelled=0")
    assert "not https" in lines[-1]
    assert not any(line.startswith(("first", "finish")) for line in lines)


@pytest.mark.parametrize("mode", ["cancel-in-callback", "cancel-from-main"])
def test_cancel_ends_the_transfer_as_cancelled(server, probe, mode, tmp_path):
    server.route("/a", Route(body=os.urandom(400_000), chunk_size=4096, chunk_delay=0.01))
    lines = probe(server.url("/a"), mode)
    assert lines[0].startswith("first background")
    assert lines[-1] == f"complete background error cancelled=1 url={server.url('/a')} description=cancelled"
    assert not any(line.startswith("finish") for line in lines)
    assert list(tmp_path.iterdir()) == []


def test_unreachable_server_is_an_error_naming_the_address(probe):
    lines = probe("https://127.0.0.1:9/a")
    assert lines == [lines[0]]
    assert lines[0].startswith("complete background error cancelled=0 url=https://127.0.0.1:9/a description=")


TOO_LARGE = "description=The download is larger than the limit of 100000 bytes"


@pytest.mark.parametrize("route, limits, description", [
    (Route(body=b"x" * 200_000), ["max-bytes=100000"], TOO_LARGE),
    (Route(body=b"x" * 200_000, send_length=False), ["max-bytes=100000"], TOO_LARGE),
    (Route(body=b"x" * 64, chunk_size=1, chunk_delay=0.1), ["deadline=1"],
     "description=The download took longer than the limit of 1 seconds"),
], ids=["announced too long", "unannounced too long", "trickling"])
def test_body_and_time_are_bounded(server, probe, tmp_path, route, limits, description):
    server.route("/a", route)
    lines = probe(server.url("/a"), *limits)
    assert lines[-1].startswith("complete background error cancelled=0")
    assert lines[-1].endswith(description)
    assert not any(line.startswith("finish") for line in lines)
    assert list(tmp_path.iterdir()) == []
