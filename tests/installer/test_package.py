"""The whole product: the built package installs the plug-ins without any
network, and the host loads an installed plug-in and calls it."""

import os
import subprocess
import zipfile

import numpy as np
import pytest

from installer_fixtures import FAILED, NOT_SUCCESSFUL, PACKAGE_APP, clean_env

PROGRAM = PACKAGE_APP / "Contents" / "MacOS" / "bootstrap_installer"
RESOURCES = PACKAGE_APP / "Contents" / "Resources"


@pytest.fixture
def package():
    if not PROGRAM.is_file():
        pytest.skip(f"the package is not built: {PACKAGE_APP}")
    return PROGRAM


def run_package(program, *args, tmp_path):
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env = clean_env(HOME=str(tmp_path / "home"), TMPDIR=str(tmp_path / "tmp"))
    return subprocess.run([str(program), *args], env=env, capture_output=True, text=True, timeout=120)


def bundled_plugins():
    with zipfile.ZipFile(RESOURCES / "bundle.zip") as bundle:
        return sorted(n for n in bundle.namelist() if n != "SHA256SUMS")


def test_package_layout(package):
    assert (RESOURCES / "installAgentURL.txt").read_text().startswith("https://")
    with zipfile.ZipFile(RESOURCES / "InstallAgent.zip") as agent:
        assert agent.namelist() == ["install"]
    plugins = bundled_plugins()
    assert "ncls_unmix.so" in plugins
    assert set(plugins) <= {"ncls_unmix.so", "fcls_unmix.so", "fcls_exact.so", "fcls_elimination.so", "ngmeet_denoise.so",
                            "slic_segment.so", "minvol_endmembers.so", "sunsal_unmix.so",
                            "spectral_match.so"}


def test_package_installs_the_plugins_and_the_host_calls_one(package, tmp_path):
    import kaphost

    dest = tmp_path / "plug-in folder"
    result = run_package(package, "--destination", str(dest), tmp_path=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    plugins = bundled_plugins()
    assert sorted(result.stdout.splitlines()) == sorted(f"installed {dest}/{name}" for name in plugins)
    assert sorted(os.listdir(dest)) == plugins
    assert os.listdir(tmp_path / "tmp") == []

    (x,) = kaphost.load(str(dest / "ncls_unmix.so"))([[4.0]], [2.0], 0.1)
    np.testing.assert_array_equal(x, [[0.5]])


def test_package_with_a_failing_agent_reports_two_lines(package, tmp_path):
    result = run_package(package, "--no-such-option", tmp_path=tmp_path)
    assert result.returncode == 255
    assert result.stderr.endswith(NOT_SUCCESSFUL + FAILED)
    assert "unknown argument '--no-such-option'" in result.stderr
    assert not (tmp_path / "home" / ".tabrel").exists()
