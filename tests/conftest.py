"""Shared by every Python suite.

Helpers that tests import by name live in modules of their own (this
folder's ``build_tree``, a suite's ``*_fixtures``/``scene_files``), never in
a conftest: pytest loads one conftest per folder, and ``from conftest
import`` would get whichever was loaded last.
"""

import _thread
import os
import sys
import threading

import pytest

# The shared helper modules of this folder, importable from every suite.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from build_tree import BUILD_DIR, SOURCE_DIR  # noqa: E402

# CTest sets the paths of the build under test; a plain `pytest tests/` from
# the checkout takes the package and the host module from build/ and python/.
for folder in (os.path.join(SOURCE_DIR, "python"), os.path.join(BUILD_DIR, "python")):
    if folder not in sys.path:
        sys.path.append(folder)


@pytest.fixture
def interrupt_main_when():
    """interrupt_main_when(event): a Ctrl-C for the main thread, sent from
    another thread as soon as `event` is set."""
    def arm(event):
        def interrupt():
            if event.wait(timeout=60):
                _thread.interrupt_main()
        threading.Thread(target=interrupt, daemon=True).start()
    return arm
