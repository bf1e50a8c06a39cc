"""The installed package works outside the repository: `cmake --install`
under /usr/local (into a staging folder) and the Debian package installed
into a temporary root with dpkg's --root, then removed again without a trace.
The commands run from / with a bare environment: no PYTHONPATH, no
plug-in path."""

import glob
import os
import subprocess
import sys

import numpy as np
import pytest

import kapy

BUILD_DIR = os.environ.get("KAP_BUILD_DIR", "")
CMAKE = os.environ.get("KAP_CMAKE", "cmake")
CPACK = os.environ.get("KAP_CPACK", "cpack")
PLUGINS = ("fcls_unmix", "ncls_unmix", "ngmeet_denoise", "slic_segment")
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


@pytest.fixture(scope="module", autouse=True)
def built():
    missing = [p for p in PLUGINS if not os.path.isfile(os.path.join(BUILD_DIR, "plugins", p + ".so"))]
    if missing:
        pytest.skip("not built yet: " + ", ".join(missing))


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scene")
    truth = kapy.make_scene(seed=5, rows=16, cols=16, n_bands=12, n_endmembers=3)
    kapy.write_image(folder / "scene.hdr", kapy.Image(truth.noisy.astype(np.float32),
                                                      kapy.io.Metadata(wavelengths=truth.wavelengths_nm)))
    np.save(folder / "em.npy", truth.endmembers)
    return folder


def run(argv, home, **env):
    return subprocess.run(argv, cwd="/", capture_output=True, text=True, timeout=120,
                          env={"PATH": SYSTEM_PATH, "HOME": str(home), **env})


def check_installed(prefix, python_dir, scene, home):
    """The installed command and module work, and use the installed runtime and plug-ins."""
    kapy_program = os.path.join(prefix, "bin", "kapy")
    done = run([kapy_program, "--help"], home)
    assert done.returncode == 0 and "usage: kapy" in done.stdout, done.stderr
    done = run([kapy_program, "info", str(scene / "scene.hdr")], home)
    assert done.returncode == 0 and "16 rows x 16 columns x 12 bands" in done.stdout, done.stderr
    done = run([kapy_program, "unmix", str(scene / "scene.hdr"), str(home / "ab.tif"), "--endmembers",
                str(scene / "em.npy")], home)
    assert done.returncode == 0, done.stderr
    probe = ("import kaphost, kapy\n"
             "print(kapy.__file__)\n"
             "print(kaphost.find('fcls_unmix'))\n"
             "print(next(l.split()[-1] for l in open('/proc/self/maps') if 'libkaphost' in l))\n")
    done = run([sys.executable, "-c", probe], home, PYTHONPATH=python_dir)
    assert done.returncode == 0, done.stderr
    module, plugin, library = done.stdout.split()
    assert module == os.path.join(python_dir, "kapy", "__init__.py")
    assert plugin == os.path.join(prefix, "lib", "kaphost", "plugins", "fcls_unmix.so")
    assert library == os.path.join(prefix, "lib", "libkaphost.so")


def test_cmake_install_under_usr_local(tmp_path, scene):
    stage = tmp_path / "stage"
    done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/usr/local"], capture_output=True,
                          text=True, env={**os.environ, "DESTDIR": str(stage)}, timeout=120)
    assert done.returncode == 0, done.stderr
    # The folder Debian's interpreter searches under /usr/local, staged.
    site = f"/usr/local/lib/python3.{sys.version_info.minor}/dist-packages"
    assert site in sys.path
    check_installed(str(stage) + "/usr/local", str(stage) + site, scene, tmp_path)


def test_debian_package_installs_runs_and_removes_cleanly(tmp_path, scene):
    done = subprocess.run([CPACK, "-G", "DEB", "-B", str(tmp_path / "deb")], cwd=BUILD_DIR, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    (deb,) = glob.glob(str(tmp_path / "deb" / "*.deb"))
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout
    names = [d.split("(")[0].strip() for d in depends.split(",")]
    assert "python3-rasterio" in names
    known = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\\n", *names], capture_output=True, text=True)
    assert sorted(set(known.stdout.split())) == sorted(set(names)), known.stderr  # every one a real package

    root = tmp_path / "root"
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        (root / folder).mkdir(parents=True)
    for name in ("status", "available"):
        (root / "var/lib/dpkg" / name).touch()
    # The dependencies live on the machine, not in the empty root.
    dpkg = ["dpkg", f"--root={root}", f"--log={tmp_path / 'dpkg.log'}", "--force-script-chrootless"]
    done = run(dpkg + ["--force-depends", "-i", deb], tmp_path)
    assert done.returncode == 0, done.stderr
    check_installed(str(root / "usr"), str(root / "usr/lib/python3/dist-packages"), scene, tmp_path)
    # Every shared library the installed binaries link from the system comes
    # from a package the .deb depends on.
    linked = set()
    for binary in glob.glob(str(root / "usr/lib/**/*.so*"), recursive=True):
        dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
        direct = {line.split("[")[1].split("]")[0] for line in dynamic.splitlines() if "(NEEDED)" in line}
        for line in subprocess.run(["ldd", binary], capture_output=True, text=True).stdout.splitlines():
            name, _, where = line.strip().partition(" => ")
            path = where.split(" (")[0]
            if name in direct and path.startswith("/") and not path.startswith(str(root)):
                linked.add(os.path.realpath(path))
    owners = subprocess.run(["dpkg", "-S", *sorted(linked)], capture_output=True, text=True).stdout
    needed = {line.split(":")[0] for line in owners.splitlines()}
    assert needed <= set(names), f"linked but not depended on: {sorted(needed - set(names))}"
    assert glob.glob(str(root / "usr/lib/python3/dist-packages/kapy/__pycache__/*.pyc"))  # left by the runs
    done = run(dpkg + ["-r", "kap-hyperspectral"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert not (root / "usr").exists()
