"""Installing the package into folders of the job's own: the plug-ins with
the package's bootstrap_installer, the kapy command with ``cmake --install``."""

import glob
import os
import re
import subprocess

PLUGIN_NAMES = ("ngmeet_denoise", "slic_segment", "ncls_unmix", "fcls_unmix", "fcls_exact", "fcls_elimination",
                "sunsal_unmix", "spectral_match", "minvol_endmembers")


class InstallError(RuntimeError):
    pass


def find_bootstrap_installer(build_dir):
    """The installer program inside the package that the build made."""
    pattern = os.path.join(build_dir, "package", "*.app", "Contents", "MacOS", "bootstrap_installer")
    found = sorted(glob.glob(pattern))
    if not found:
        raise InstallError(f"no package with a bootstrap_installer under {os.path.join(build_dir, 'package')}; "
                           f"build it first: cmake --build {build_dir}")
    if len(found) > 1:
        raise InstallError("more than one package in the build, cannot tell which to install: " + ", ".join(found))
    return found[0]


def install_plugins(build_dir, destination):
    """Run the package's installer with ``--destination``; returns the path of
    every installed plug-in by name. The installer's own output is passed on."""
    installer = find_bootstrap_installer(build_dir)
    os.makedirs(destination, exist_ok=True)
    # Copies left by an earlier run would hide an install that silently did nothing.
    for name in PLUGIN_NAMES:
        stale = os.path.join(destination, name + ".so")
        if os.path.isfile(stale):
            os.remove(stale)
    print(f"  running {installer} --destination {destination}", flush=True)
    # An argument vector, no shell: the destination is taken literally.
    completed = subprocess.run([installer, "--destination", destination], check=False)
    if completed.returncode != 0:
        raise InstallError(f"the installer failed with exit status {completed.returncode}")
    paths = {name: os.path.join(destination, name + ".so") for name in PLUGIN_NAMES}
    missing = [name for name, path in paths.items() if not os.path.isfile(path)]
    if missing:
        raise InstallError(f"the installer succeeded but {destination} lacks: " + ", ".join(missing))
    return paths


def install_command(build_dir, prefix):
    """``cmake --install`` of the build into ``prefix``, by the cmake that
    configured it; returns (the kapy program, the folder holding the
    installed kapy and kaphost modules)."""
    cmake = _configuring_cmake(build_dir)
    print(f"  running {cmake} --install {build_dir} --prefix {prefix}", flush=True)
    completed = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], check=False,
                               stdout=subprocess.DEVNULL)
    if completed.returncode != 0:
        raise InstallError(f"cmake --install failed with exit status {completed.returncode}")
    program = os.path.join(prefix, "bin", "kapy")
    folders = [f for f in sorted(glob.glob(os.path.join(prefix, "lib", "python3*", "dist-packages")))
               if os.path.isdir(os.path.join(f, "kapy"))]
    if not os.access(program, os.X_OK) or not folders:
        raise InstallError(f"cmake --install succeeded but {prefix} lacks bin/kapy or the kapy module")
    return program, folders[0]


def _configuring_cmake(build_dir):
    cache = os.path.join(build_dir, "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as f:
            found = re.search(r"^CMAKE_COMMAND:INTERNAL=(.+)$", f.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1).strip() if found else "cmake"
