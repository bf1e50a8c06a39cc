"""Files that appear complete or not at all.

Everything is written to temporary files beside the destinations and renamed
over them only once complete and on disk (the data and the folder synced),
so a failure never leaves half a file in place of an earlier one.

A temporary is named ``.<destination name>.kapy-<random>.part`` and locked
(``flock``) by its writer for as long as it lives. A writer that was killed
outright leaves its temporaries behind unlocked: the next write to the same
destination removes those, and never one that a live writer still holds.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import secrets
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass

from .. import _interrupts
from .errors import ImageFileError, cause

__all__ = ["replacing", "check_destinations"]

_TAG = ".kapy-"
_SUFFIX = ".part"


def check_destinations(path: str, finals: Sequence[str], inputs: Iterable[str] = ()) -> None:
    """An ImageFileError, before anything is read or written, for an output
    that cannot be written as asked: its folder is missing or not a folder,
    the output (or one of its files) is a folder, or it is one of the
    ``inputs`` (compared as files, so a symbolic or hard link to an input
    counts as the input).

    Parameters
    ----------
    path : str
        The output as the caller named it, for the messages.
    finals : sequence of str
        The files the output consists of.
    inputs : iterable of str
        Files that are read to make it (files that do not exist are skipped).
    """
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        what = "is not a folder" if os.path.exists(folder) else "does not exist"
        raise ImageFileError(path, f"the output folder {folder} {what}")
    for final in finals:
        if os.path.isdir(final):
            shown = "the output" if final == path else f"its file {final}"
            raise ImageFileError(path, f"{shown} is a folder; name a file to write (e.g. "
                                 f"{os.path.join(path, 'result' + (os.path.splitext(finals[-1])[1] or '.tif'))})")
    seen = {}
    for name in inputs:
        with contextlib.suppress(OSError):
            info = os.stat(name)
            seen.setdefault((info.st_dev, info.st_ino), name)
    for final in finals:
        try:
            info = os.stat(final)
        except OSError:
            continue
        same = seen.get((info.st_dev, info.st_ino))
        if same is not None:
            shown = "the output" if final == path else f"its file {final}"
            which = "an input" if os.path.abspath(final) == os.path.abspath(same) else f"the input {same}"
            raise ImageFileError(path, f"{shown} is {which} (the same file); write the result to another file")


@dataclass
class _Temporary:
    """A temporary file and the open descriptor that holds its lock."""

    path: str
    fd: int


@contextlib.contextmanager
def replacing(path: str, finals: Sequence[str], inputs: Iterable[str] = ()) -> Iterator[list[str]]:
    """Temporary files for ``finals``, as a context.

    The block writes the temporary files it is given; when it ends without
    an exception they are synced to disk and renamed over ``finals`` in
    order (so the last one appears last: a header after its data), with the
    mode a new file gets, and the folder is synced. Otherwise they are
    removed and the files at ``finals`` stay as they were.

    Parameters
    ----------
    path : str
        The output as the caller named it, for the messages.
    finals : sequence of str
        The destination files.
    inputs : iterable of str, optional
        Files the output must not be (see ``check_destinations``).

    Yields
    ------
    list of str
        One new, empty temporary file per destination, in its folder.

    Raises
    ------
    ImageFileError
        As ``check_destinations``; a temporary file that cannot be made
        (a folder that cannot be written) or synced or renamed into place,
        naming ``path`` and the cause.
    """
    check_destinations(path, finals, inputs)
    temps: list[_Temporary] = []
    placed = False
    try:
        with _interrupts.deferred():
            for final in finals:
                _sweep(final)
                temps.append(_temporary_beside(path, final))
        yield [temp.path for temp in temps]
        with _interrupts.deferred():
            try:
                mode = 0o666 & ~_umask()
                for temp in temps:
                    os.fchmod(temp.fd, mode)
                    os.fsync(temp.fd)
                for temp, final in zip(temps, finals):
                    os.replace(temp.path, final)
                placed = True
                for folder in sorted({os.path.dirname(os.path.abspath(final)) for final in finals}):
                    _sync_folder(folder)
            except OSError as error:
                raise ImageFileError(path, f"cannot write: {cause(error)}") from None
    finally:
        with _interrupts.deferred():
            for temp in temps:
                if not placed:
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(temp.path)
                os.close(temp.fd)


def _name_prefix(final: str) -> tuple[str, str]:
    """(folder, the start of every temporary's name) for destination ``final``."""
    folder, name = os.path.split(os.path.abspath(final))
    return folder, f".{name}{_TAG}"


def _temporary_beside(path: str, final: str) -> _Temporary:
    """A new, empty, hidden file in the folder of ``final`` (so that the
    rename into place stays on one file system), locked."""
    folder, prefix = _name_prefix(final)
    while True:
        temp = os.path.join(folder, f"{prefix}{secrets.token_hex(4)}{_SUFFIX}")
        try:
            fd = os.open(temp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        except OSError as error:
            raise ImageFileError(path, f"cannot write in the folder {folder}: {cause(error)}") from None
        # A sweep may take the lock in the moment before this writer does and
        # remove the file: then the lock is on a file no longer there.
        fcntl.flock(fd, fcntl.LOCK_EX)
        if _same_file(fd, temp):
            return _Temporary(temp, fd)
        os.close(fd)


def _sweep(final: str) -> None:
    """Remove the temporaries of ``final`` that no live writer holds."""
    folder, prefix = _name_prefix(final)
    try:
        names = [n for n in os.listdir(folder) if n.startswith(prefix) and n.endswith(_SUFFIX)]
    except OSError:
        return
    for name in names:
        leftover = os.path.join(folder, name)
        try:
            fd = os.open(leftover, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if _same_file(fd, leftover):
                os.remove(leftover)
        except OSError:
            pass  # held by a live writer, or not ours to remove
        finally:
            os.close(fd)


def _same_file(fd: int, path: str) -> bool:
    """Whether ``path`` still names the file open as ``fd``."""
    try:
        info, opened = os.stat(path, follow_symlinks=False), os.fstat(fd)
    except OSError:
        return False
    return (info.st_dev, info.st_ino) == (opened.st_dev, opened.st_ino)


def _sync_folder(folder: str) -> None:
    """Sync a folder's entries to disk (a file system that cannot is left alone)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


def _umask() -> int:
    """The process's umask (read by setting it and setting it back)."""
    mask = os.umask(0)
    os.umask(mask)
    return mask
