"""The one error type of file reading and writing."""

from __future__ import annotations

import os


class ImageFileError(ValueError):
    """A file that cannot be read or written as asked.

    The message starts with the file's path, then names the field or part of
    the file that is wrong and what was found, so that a command line can print
    it as it is. A ValueError, so code that catches ValueError catches it too.

    Parameters
    ----------
    path : str or path-like
        The file; kept as ``path`` (a str).
    message : str
        What is wrong, after the path and a colon.
    """

    def __init__(self, path: str | os.PathLike, message: str) -> None:
        self.path = str(path)
        super().__init__(f"{self.path}: {message}")


def cause(error: OSError) -> str:
    """What went wrong in an OSError, for a message that names the file itself."""
    return error.strerror or str(error)
