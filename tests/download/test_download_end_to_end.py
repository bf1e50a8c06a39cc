"""The real bootstrap_installer, without a display, fetching its install
agent from a local HTTPS server."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import time
import zipfile

import pytest

from download_fixtures import BUILD_DIR, agent_archive
from https_test_server import HttpsServer, PlainHttpServer, Route, make_authority

FAILED = "Installation failed."
TRANSFER_ERROR = "Error during the download process.\nSee the log in Console app for more information."
USER_ARGS = ["--destination", "/tmp/a dir", "it's", "$HOME", ""]


def serve_agent(server, package, version="v1", etag='"v1"', **route):
    server.route("/agent.zip", Route(body=agent_archive(version, route.pop("padding", 0)), etag=etag, **route))
    package.set_address(server.url("/agent.zip"))


def test_fetches_installs_and_hands_the_user_arguments_to_the_agent(server, package):
    serve_agent(server, package, padding=100_000)
    run = package.run(*USER_ARGS)
    assert run.returncode == 0, run.stderr
    assert run.stderr_lines == ["Downloading", "Initializing the installer"]
    assert package.agent_runs() == [("start", "v1"), ("end", "v1")]
    bundle = str(package.resources / "bundle.zip")
    assert package.agent_args() == [b"-installbundle", bundle.encode(), *[a.encode() for a in USER_ARGS]]
    assert package.validation_file.read_bytes() == b'"v1"'
    assert (package.agent_folder / "install").is_file()
    assert server.requests == ["/agent.zip"]
    # Nothing is left beside the agent but its digest and the lock.
    assert sorted(p.name for p in package.cache.iterdir()) == [".agentsha256", ".validatestring", "installagent",
                                                               "installer.lock"]


def test_same_etag_reuses_the_cache_untouched(server, package):
    serve_agent(server, package, padding=200_000)
    assert package.run().returncode == 0
    before = package.cache_snapshot()
    # The server now offers another archive under the same tag: the cached one runs.
    serve_agent(server, package, version="v2", padding=200_000)
    run = package.run("x y")
    assert run.returncode == 0, run.stderr
    assert run.stderr_lines == ["Downloading"]
    assert package.cache_snapshot() == before
    assert package.agent_runs()[-2:] == [("start", "v1"), ("end", "v1")]
    assert package.agent_args()[-1] == b"x y"


@pytest.mark.parametrize("damage", [lambda text: text[: len(text) // 2], lambda text: text.replace("start", "stop")],
                         ids=["truncated", "edited"])
def test_damaged_cached_agent_is_fetched_again(server, package, damage):
    serve_agent(server, package)
    assert package.run().returncode == 0
    script = package.agent_folder / "install"
    script.write_text(damage(script.read_text()))
    run = package.run()
    assert run.returncode == 0, run.stderr
    assert run.stderr_lines == ["Downloading", "Initializing the installer"]
    assert len(server.requests) == 2
    assert package.agent_runs()[-2:] == [("start", "v1"), ("end", "v1")]


def test_new_etag_replaces_agent_and_validation_string(server, package):
    serve_agent(server, package)
    assert package.run().returncode == 0
    serve_agent(server, package, version="v2", etag='W/"v2"')
    run = package.run()
    assert run.returncode == 0, run.stderr
    assert package.validation_file.read_bytes() == b'W/"v2"'
    assert package.agent_runs()[-2:] == [("start", "v2"), ("end", "v2")]
    assert "v2" in (package.agent_folder / "install").read_text()


def test_response_without_etag_installs_but_never_validates(server, package):
    serve_agent(server, package, etag=None)
    assert package.run().returncode == 0
    assert not package.validation_file.exists()
    run = package.run()
    assert run.returncode == 0
    assert "Initializing the installer" in run.stderr
    assert len(server.requests) == 2


def test_agent_failure_is_the_installers_failure(server, package):
    serve_agent(server, package)
    run = package.run(env={"KAP_TEST_AGENT_EXIT": "3"})
    assert run.returncode == 255
    assert run.stderr_lines[-2:] == ["Application install was not successful.", FAILED]
    assert package.agent_runs() == [("start", "v1"), ("end", "v1")]


@pytest.mark.parametrize("status, body, log_line", [
    (404, b"<html>missing</html>", "Download failed with http error code- 404"),
    (404, b"", "Download failed! Error code- 404"),
    (503, b"busy", "Download failed with http error code- 503"),
    (401, b"", "Download failed! Error code- 401"),
])
def test_http_error_fails_with_its_status_and_keeps_the_cache(server, package, status, body, log_line):
    serve_agent(server, package)
    assert package.run().returncode == 0
    before = package.cache_snapshot()
    server.route("/agent.zip", Route(status=status, body=body, etag='"other"'))
    run = package.run()
    assert run.returncode == 255
    assert run.stderr_lines == ["Downloading", log_line, f"Download failed with error code {status}", FAILED]
    assert package.cache_snapshot() == before


def test_status_400_passes_and_ends_in_an_unzip_failure(server, package):
    serve_agent(server, package)
    assert package.run().returncode == 0
    validation = package.validation_file.read_bytes()
    server.route("/agent.zip", Route(status=400, body=b"<html>bad request</html>", etag='"page"'))
    run = package.run()
    assert run.returncode == 255
    assert run.stderr_lines[0] == "Downloading"
    assert run.stderr_lines[-3:] == ["Failed to unzip the install agent", "Failed to unzip the installer.", FAILED]
    # A failed unpack leaves the validation file as it was, and nothing half-made.
    assert package.validation_file.read_bytes() == validation
    assert not (package.agent_folder / "install").exists()
    assert [p.name for p in package.cache.iterdir() if p.name.startswith("installagent.")] == []


def test_no_announced_length_still_downloads(server, package):
    serve_agent(server, package, send_length=False, padding=50_000, chunk_size=4096)
    run = package.run()
    assert run.returncode == 0, run.stderr
    assert run.stderr_lines == ["Downloading", "Initializing the installer"]


def test_address_override_replaces_the_package_address(server, package):
    serve_agent(server, package)
    server.route("/other.zip", Route(body=agent_archive("other"), etag='"o"'))
    run = package.run(env={"KV_INTERNAL_INSTALL_AGENT_URL": server.url("/other.zip")})
    assert run.returncode == 0, run.stderr
    assert server.requests == ["/other.zip"]
    assert package.agent_runs()[0] == ("start", "other")


@pytest.mark.parametrize("override", ["", "http://127.0.0.1:9/agent.zip", "agent.zip", "file:///etc/passwd"])
def test_address_that_is_not_https_fetches_nothing(server, package, override):
    serve_agent(server, package)
    run = package.run(env={"KV_INTERNAL_INSTALL_AGENT_URL": override})
    assert run.returncode == 255
    assert run.stderr_lines == [FAILED]
    assert server.requests == []


def test_address_file_with_carriage_return_is_refused(server, package):
    serve_agent(server, package)
    (package.resources / "installAgentURL.txt").write_bytes(server.url("/agent.zip").encode() + b"\r\n")
    run = package.run()
    assert run.returncode == 255
    assert server.requests == []


def test_redirect_to_https_is_followed(server, package):
    serve_agent(server, package)
    server.route("/moved", Route(status=302, location=server.url("/agent.zip")))
    package.set_address(server.url("/moved"))
    run = package.run()
    assert run.returncode == 0, run.stderr
    assert server.requests == ["/moved", "/agent.zip"]
    assert package.validation_file.read_bytes() == b'"v1"'


def test_redirect_to_plain_http_is_refused(server, package):
    plain = PlainHttpServer()
    try:
        plain.route("/agent.zip", Route(body=agent_archive("plain"), etag='"p"'))
        server.route("/moved", Route(status=302, location=plain.url("/agent.zip")))
        package.set_address(server.url("/moved"))
        run = package.run()
    finally:
        plain.stop()
    assert run.returncode == 255
    assert plain.requests == []
    assert run.stderr_lines[1].startswith("Download failed! Error - ")
    assert run.stderr.endswith(TRANSFER_ERROR + "\n" + FAILED + "\n")
    assert package.agent_runs() == []


def test_certificate_from_an_unknown_authority_is_refused(tmp_path, package):
    rogue = HttpsServer(make_authority(tmp_path / "rogue", name="Rogue CA"))
    try:
        rogue.route("/agent.zip", Route(body=agent_archive("rogue"), etag='"r"'))
        package.set_address(rogue.url("/agent.zip"))
        run = package.run()
    finally:
        rogue.stop()
    assert run.returncode == 255
    assert rogue.requests == []
    log = run.stderr_lines[1]
    assert log.startswith("Download failed! Error - ") and log.endswith(rogue.url("/agent.zip"))
    assert run.stderr.endswith(TRANSFER_ERROR + "\n" + FAILED + "\n")


def test_host_name_must_match_the_certificate(server, package):
    # The certificate names 127.0.0.1 and localhost, not this address.
    serve_agent(server, package)
    package.set_address(f"https://127.0.0.2:{server.port}/agent.zip")
    run = package.run()
    assert run.returncode == 255
    assert run.stderr_lines[1].startswith("Download failed! Error - ")


def test_connection_cut_mid_transfer_fails_then_a_good_run_succeeds(server, package):
    archive = agent_archive("v1", padding=300_000)
    server.route("/agent.zip", Route(body=archive, etag='"v1"', cut_after=len(archive) // 2))
    package.set_address(server.url("/agent.zip"))
    run = package.run()
    assert run.returncode == 255
    assert run.stderr_lines[0] == "Downloading"
    assert run.stderr_lines[1].startswith("Download failed! Error - ")
    assert run.stderr.endswith(TRANSFER_ERROR + "\n" + FAILED + "\n")
    assert not package.validation_file.exists()
    serve_agent(server, package)
    assert package.run().returncode == 0
    assert package.agent_runs() == [("start", "v1"), ("end", "v1")]


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def kill_group(process):
    os.killpg(process.pid, signal.SIGKILL)
    process.communicate(timeout=20)


def test_run_killed_during_the_download_leaves_a_cache_that_recovers(server, package):
    serve_agent(server, package)
    assert package.run().returncode == 0
    # Slow enough that the kill lands long before the end of the transfer.
    serve_agent(server, package, version="v2", etag='"v2"', padding=400_000, chunk_size=8192, chunk_delay=0.1)
    process = package.start()
    # The stale agent goes with the first data of the new archive.
    assert wait_for(lambda: not (package.agent_folder / "install").exists())
    kill_group(process)
    assert package.validation_file.read_bytes() == b'"v1"'
    serve_agent(server, package, version="v2", etag='"v2"')
    run = package.run()
    assert run.returncode == 0, run.stderr
    assert package.agent_runs()[-2:] == [("start", "v2"), ("end", "v2")]
    assert not [p for p in package.cache.iterdir() if p.name.startswith("installagent.")]


def test_run_killed_during_the_unpack_is_never_taken_for_a_good_cache(server, package, tmp_path):
    # An unzip that unpacks, then hangs: the kill lands after the files are
    # out but before the installer has checked and moved them.
    tools = tmp_path / "slow-tools"
    tools.mkdir()
    slow_unzip = tools / "unzip"
    slow_unzip.write_text('#!/bin/sh\n/usr/bin/unzip "$@" || exit $?\ntouch "$KAP_TEST_UNPACKED"\nsleep 60\n')
    slow_unzip.chmod(0o755)
    unpacked = tmp_path / "unpacked"
    serve_agent(server, package)
    process = package.start(env={"PATH": f"{tools}:{os.environ['PATH']}", "KAP_TEST_UNPACKED": str(unpacked)})
    assert wait_for(unpacked.exists)
    kill_group(process)
    assert not package.validation_file.exists() or package.validation_file.read_bytes() != b'"v1"'
    assert not (package.agent_folder / "install").exists()
    # Same tag again: fetched and unpacked anew, not taken from the cache.
    run = package.run()
    assert run.returncode == 0, run.stderr
    assert "Initializing the installer" in run.stderr
    assert len(server.requests) == 2
    assert package.agent_runs() == [("start", "v1"), ("end", "v1")]
    assert not [p for p in package.cache.iterdir() if p.name.startswith("installagent.")]


def test_second_installer_waits_until_the_first_agent_has_ended(server, package):
    serve_agent(server, package)
    first = package.start(env={"KAP_TEST_AGENT_SLEEP": "1.5"})
    assert wait_for(lambda: package.agent_runs() == [("start", "v1")])
    second = package.start()
    _, first_err = first.communicate(timeout=30)
    _, second_err = second.communicate(timeout=30)
    assert first.returncode == 0 and second.returncode == 0, (first_err, second_err)
    assert "Waiting for another installer of this user to finish" in second_err.splitlines()
    assert package.agent_runs() == [("start", "v1"), ("end", "v1"), ("start", "v1"), ("end", "v1")]


def run_on_terminal(package, timeout=60):
    """Runs the installer with standard error on a pseudo-terminal; returns
    (status, everything written there, the bars drawn while downloading).

    Unpacking after the download shows a sweeping bar of its own, which a
    slow machine draws a few times; it is left out of the bars."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen(package.command(), env=package.env, stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    output = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        elif process.poll() is not None:
            break
    os.close(controller)
    process.wait(timeout=10)
    text = output.decode(errors="replace")
    downloading, _, _ = text.partition("Initializing the installer")
    return process.returncode, text, re.findall(r"\[([ =]+)\]", downloading)


def test_terminal_bar_fills_with_a_known_length(server, package):
    serve_agent(server, package, padding=200_000, chunk_size=8192)
    status, text, bars = run_on_terminal(package)
    assert status == 0, text
    fills = [bar.rstrip(" ") for bar in bars]
    assert all(set(fill) <= {"="} for fill in fills), bars  # filled from the left only
    assert max(len(fill) for fill in fills) == len(bars[0])
    assert re.search(r"\] +[0-9.]+ kB of [0-9.]+ kB \(100%\)", text), text
    assert "Downloading" in text and "Initializing the installer" in text


def test_terminal_bar_sweeps_without_a_known_length(server, package):
    serve_agent(server, package, send_length=False, padding=200_000, chunk_size=8192)
    status, text, bars = run_on_terminal(package)
    assert status == 0, text
    # A block away from the left edge: the bar does not claim any fraction.
    assert any(bar.startswith(" ") and "=" in bar for bar in bars), bars
    assert "Downloading" in text


def test_failure_on_a_terminal_is_red(server, package):
    server.route("/agent.zip", Route(status=404, body=b"gone"))
    package.set_address(server.url("/agent.zip"))
    status, text, _ = run_on_terminal(package)
    assert status == 255
    assert "\033[31mDownload failed with error code 404\033[0m" in text


def built_package():
    apps = sorted((BUILD_DIR / "package").glob("*.app"))
    return apps[0] if apps else None


@pytest.mark.skipif(built_package() is None, reason="the package is not built")
def test_package_without_agent_downloads_it_once_then_reuses_it(server, tmp_path, authority):
    """The built package with its agent taken out and its address pointing
    here: the real agent installs the real bundle, first fetched, then from
    the cache; a server answering 404 makes the install fail."""
    app = tmp_path / "Package.app"
    shutil.copytree(built_package(), app, symlinks=True)
    resources = app / "Contents" / "Resources"
    archive = (resources / "InstallAgent.zip").read_bytes()
    (resources / "InstallAgent.zip").unlink()
    server.route("/InstallAgent.zip", Route(body=archive, etag='"agent-1"'))
    (resources / "installAgentURL.txt").write_text(server.url("/InstallAgent.zip") + "\n")
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KV_INTERNAL_INSTALL_AGENT_URL")}
    env.update(HOME=str(home), SSL_CERT_FILE=str(authority.ca_file))
    program = str(app / "Contents" / "MacOS" / "bootstrap_installer")
    with zipfile.ZipFile(resources / "bundle.zip") as bundle:
        plugins = sorted(n for n in bundle.namelist() if n.endswith(".so"))
    assert plugins

    for destination, shown in (("first", "Downloading\nInitializing the installer\n"), ("second", "Downloading\n")):
        run = subprocess.run([program, "--destination", str(tmp_path / destination)], env=env,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stderr == shown
        assert sorted(p.name for p in (tmp_path / destination).glob("*.so")) == plugins
    assert server.requests == ["/InstallAgent.zip", "/InstallAgent.zip"]

    server.route("/InstallAgent.zip", Route(status=404, body=b"gone"))
    run = subprocess.run([program, "--destination", str(tmp_path / "third")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 255
    assert run.stderr.splitlines()[-1] == FAILED


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_signal_during_the_download_cleans_up_and_fails(server, package, signum):
    serve_agent(server, package, padding=400_000, chunk_size=4096, chunk_delay=0.05)
    tmp = package.root / "tmp"
    process = package.start()
    # The body is on its way into the temporary folder.
    assert wait_for(lambda: any(p.name.startswith("kvdownload") for p in tmp.iterdir()))
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 255
    assert stderr.endswith("The download was interrupted.\n" + FAILED + "\n")
    assert list(tmp.iterdir()) == []
    assert package.agent_runs() == []


def test_linked_cache_folder_is_refused_and_its_target_untouched(server, package, tmp_path):
    serve_agent(server, package)
    target = tmp_path / "elsewhere"
    (target / "installagent.keep").mkdir(parents=True)
    package.cache.parent.mkdir(parents=True)
    package.cache.symlink_to(target)
    run = package.run()
    assert run.returncode == 255
    assert f"Refused the install agent cache folder {package.cache}: it is a symbolic link" in run.stderr_lines
    assert (target / "installagent.keep").is_dir()
    assert not (target / "installer.lock").exists()
    assert server.requests == []
