"""Where the build under test is, for the suites that run what it built."""

import os

import pytest

SOURCE_DIR = os.environ.get("KAP_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("KAP_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PLUGIN_DIR = os.path.join(BUILD_DIR, "plugins")


def require_plugin(name):
    """The build's plug-in folder, or a skip when ``name`` is not built yet."""
    if not os.path.isfile(os.path.join(PLUGIN_DIR, name + ".so")):
        pytest.skip(f"plug-in {name} is not built in {PLUGIN_DIR}")
    return PLUGIN_DIR


def watch_reads(monkeypatch, target):
    """The sizes (elements) of what every call of ``target`` ("module.Class.method"),
    a library call that reads pixels, returns from now on, in this process; a
    dict of arrays counts as their total."""
    import pkgutil

    import numpy as np

    owner, attr = target.rsplit(".", 1)
    original = getattr(pkgutil.resolve_name(owner), attr)
    reads = []

    def watching(*args, **kwargs):
        out = original(*args, **kwargs)
        reads.append(sum(np.size(v) for v in out.values()) if isinstance(out, dict) else np.size(out))
        return out

    monkeypatch.setattr(target, watching)
    return reads
