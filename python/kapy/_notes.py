"""Notes: what a call decided for the caller and wants them to know (a
default fitted to the scene, values changed so that a method can take
them), as one line each.

A note is a ``KapyNote`` warning, so Python code sees it once, can turn it
into an error or silence it with the ``warnings`` module; the ``kapy``
command prints it as a line of its own on standard error.
"""

from __future__ import annotations

import warnings

__all__ = ["KapyNote", "note"]


class KapyNote(UserWarning):
    """A one-line note from a kapy function (see the module)."""


def note(message: str) -> None:
    """Give ``message`` as a note from the caller of the function that calls this."""
    warnings.warn(message, KapyNote, stacklevel=3)
