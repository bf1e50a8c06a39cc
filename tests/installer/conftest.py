"""Fixtures for the installer suites (their helpers are in installer_fixtures)."""

import pytest

from installer_fixtures import Layout


@pytest.fixture
def layout(tmp_path):
    return lambda **kwargs: Layout(tmp_path, **kwargs)
