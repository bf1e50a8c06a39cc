"""What the ``kapy`` command does when it is asked to stop.

Ctrl-C (SIGINT), SIGTERM and SIGHUP all stop a command the same way: an
exception (``Stopped``, a KeyboardInterrupt) raised in the main thread, so
that every ``with`` and ``finally`` on the way out removes what the command
was writing. A file being put into place is never cut in two: the few steps
that must happen together (a header renamed after its data, a temporary
removed) run ``deferred``, and a signal arriving during them stops the
command just after.

Before the command's imports are done there is nothing to clean up, only a
traceback to avoid: ``quiet_while_importing`` makes the three signals end
the process at once with the command's message and status.

This module is the first kapy imports, and it imports only what the
interpreter has loaded before running a module (``_signal``, the core of
``signal``, and ``contextlib``, ``os``, ``sys``), so that the signals are
handled as soon as can be; ``threading`` is imported where it is used, by
then long loaded. (``Iterator`` is named in annotations only, which are
never evaluated.)
"""

from __future__ import annotations

import _signal
import contextlib
import os
import sys

__all__ = ["Stopped", "SIGNALS", "quiet_while_importing", "stopping_on_signals", "deferred", "status", "message"]

_NAMES = {_signal.SIGINT: "SIGINT", _signal.SIGTERM: "SIGTERM", _signal.SIGHUP: "SIGHUP"}
SIGNALS = tuple(_NAMES)

# Signals that arrived while a deferred block ran, and how deeply such
# blocks are nested (in the main thread, where signal handlers run).
_pending: list[int] = []
_depth = 0


class Stopped(KeyboardInterrupt):
    """The command was asked to stop by signal ``signum``."""

    def __init__(self, signum: int) -> None:
        self.signum = signum
        super().__init__(_NAMES[signum])


def status(error: KeyboardInterrupt) -> int:
    """The exit status of a command stopped by ``error``: 128 + the signal's
    number (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP)."""
    return 128 + getattr(error, "signum", _signal.SIGINT)


def message(error: KeyboardInterrupt | int) -> str:
    """The one line the command prints when it is stopped."""
    signum = error if isinstance(error, int) else getattr(error, "signum", _signal.SIGINT)
    what = "interrupted" if signum == _signal.SIGINT else f"stopped by {_NAMES[signum]}"
    return f"kapy: {what}; no output written"


def _is_the_command() -> bool:
    """Whether this process is the ``kapy`` command (``python -m kapy`` or
    the installed script), not a program that imports kapy."""
    argv = getattr(sys, "orig_argv", [])
    if "-m" in argv[:-1] and argv[argv.index("-m") + 1] == "kapy":
        return True
    return os.path.basename(sys.argv[0] if sys.argv else "") == "kapy"


def quiet_while_importing() -> None:
    """For the command only: until ``stopping_on_signals``, each of ``SIGNALS``
    ends the process at once with ``message`` and ``status`` instead of a
    traceback out of an import. Does nothing in a program that imports
    kapy."""
    if _is_the_command():
        for signum in SIGNALS:
            _signal.signal(signum, _leave)


def _leave(signum: int, frame: object) -> None:
    os.write(2, (message(signum) + "\n").encode())
    os._exit(128 + signum)


@contextlib.contextmanager
def stopping_on_signals() -> Iterator[None]:
    """A context in which each of ``SIGNALS`` raises ``Stopped`` in the main
    thread (after any deferred block), the earlier handlers put back after
    it. The command's; in another thread than the main one, where signals
    cannot be handled, a plain block."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    earlier = {signum: _signal.signal(signum, _stop) for signum in SIGNALS}
    try:
        yield
    finally:
        for signum, handler in earlier.items():
            _signal.signal(signum, handler)


def _stop(signum: int, frame: object) -> None:
    if _depth:
        _pending.append(signum)
        return
    raise Stopped(signum)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """A block that a signal does not cut short: one arriving inside it
    raises ``Stopped`` when the block is done (when the block ends with an
    exception of its own, that one goes on). Outside the main thread, or
    without ``stopping_on_signals``, a plain block."""
    global _depth
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _depth += 1
    failed = True
    try:
        yield
        failed = False
    finally:
        _depth -= 1
        if not _depth and _pending:
            signum = _pending[0]
            _pending.clear()
            if not failed:
                raise Stopped(signum)
