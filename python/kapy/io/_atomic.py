"""Files that appear complete or not at all: everything is written to
temporary files beside the destinations and renamed over them only once
complete, so a failure never leaves half a file in place of an earlier one."""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Iterator, Sequence

from .errors import ImageFileError


@contextlib.contextmanager
def replacing(path: str, finals: Sequence[str]) -> Iterator[list[str]]:
    """Temporary files for ``finals``, as a context.

    The block writes the temporary files it is given; when it ends without
    an exception they are renamed over ``finals`` in order (so the last one
    appears last: a header after its data), with the mode a new file gets.
    Otherwise they are removed and the files at ``finals`` stay as they were.

    Parameters
    ----------
    path : str
        The output as the caller named it, for the messages.
    finals : sequence of str
        The destination files.

    Yields
    ------
    list of str
        One new, empty temporary file per destination, in its folder.

    Raises
    ------
    ImageFileError
        A temporary file cannot be renamed into place.
    OSError
        A temporary file cannot be made (a folder that does not exist or
        cannot be written).
    """
    temps = []
    try:
        for final in finals:
            temps.append(_temporary_beside(final))
        yield temps
        try:
            mode = 0o666 & ~_umask()
            for temp, final in zip(temps, finals):
                os.chmod(temp, mode)
                os.replace(temp, final)
        except OSError as error:
            raise ImageFileError(path, f"cannot write: {error.strerror or error}") from None
    finally:
        for temp in temps:
            with contextlib.suppress(FileNotFoundError):
                os.remove(temp)


def _temporary_beside(final: str) -> str:
    """A new, empty, hidden file in the folder of ``final``, so that the
    rename into place stays on one file system."""
    folder, name = os.path.split(os.path.abspath(final))
    handle, temp = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    os.close(handle)
    return temp


def _umask() -> int:
    """The process's umask (read by setting it and setting it back)."""
    mask = os.umask(0)
    os.umask(mask)
    return mask
