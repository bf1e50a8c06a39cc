"""Progress of kapy's long calls, as every function takes it.

``progress`` is one of:

- ``True``: a bar (tqdm) on standard error when it is a terminal, nothing
  otherwise (a log file or a pipe gets no bar lines);
- ``False`` or ``None``: nothing;
- a callable ``progress(done, total)``, called now and then with the work
  done so far, rising to ``total`` when the work is finished.

A function whose work takes several plug-in calls (blocks of pixels) reports
them as one run: ``report.call`` goes to each call's ``progress=`` and
``report.advance`` moves the count past a finished call.
"""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable, Iterator

__all__ = ["reporting"]


def check(fn: str, progress: bool | Callable[[int, int], None] | None) -> bool | Callable[[int, int], None] | None:
    """``progress`` as given if it is one of the accepted kinds, else a
    TypeError naming ``fn``."""
    if progress is None or isinstance(progress, bool) or callable(progress):
        return progress
    raise TypeError(f"{fn}: progress must be True, False, None or a callable(done, total), "
                    f"got {type(progress).__name__}")


class _Report:
    """Where one kapy call's progress goes (``sink``: a callable(done, total)
    or None for nowhere), counted against ``total`` units when given."""

    def __init__(self, sink: Callable[[int, int], None] | None, total: int | None) -> None:
        self._sink = sink
        self._total = total
        self._base = 0

    @property
    def call(self) -> Callable[[int, int], None] | None:
        """For a plug-in call's ``progress=``: None when nothing is shown, so
        that the host does not even look."""
        return None if self._sink is None else self._on_call

    def _on_call(self, done: int, total: int) -> None:
        """A plug-in's count, moved past the calls already finished."""
        self.show(self._base + done, self._total if self._total is not None else total)

    def advance(self, units: int) -> None:
        """A plug-in call of ``units`` units has finished: later ones count on from there."""
        self._base += units

    def show(self, done: int, total: int) -> None:
        """For work counted here rather than by a plug-in."""
        if self._sink is not None:
            self._sink(done, total)


class _Bar:
    """A tqdm bar that follows absolute counts. It appears only once the work
    has taken half a second, so that quick calls leave the terminal alone."""

    def __init__(self, description: str, unit: str, total: int | None) -> None:
        from tqdm import tqdm  # late: only a bar needs it

        self._bar = tqdm(desc=description, unit=unit, total=total, file=sys.stderr, leave=False,
                         dynamic_ncols=True, delay=0.5)

    def __call__(self, done: int, total: int) -> None:
        """Move the bar to ``done`` of ``total`` (the total may grow)."""
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        """Take the bar off the terminal."""
        self._bar.close()


@contextlib.contextmanager
def reporting(fn: str, progress: bool | Callable[[int, int], None] | None, description: str, *,
              unit: str = "it", total: int | None = None) -> Iterator[_Report]:
    """The progress report of one kapy call, as a context.

    Parameters
    ----------
    fn : str
        The calling function's name, for the message of a bad ``progress``.
    progress : bool, callable or None
        As the calling function took it (see the module's description).
    description : str
        The bar's label.
    unit : str, optional
        The bar's unit ("group", "row").
    total : int, optional
        The units of the whole call, when it takes several plug-in calls;
        by default each plug-in call's own total.

    Yields
    ------
    _Report
        Where the call's progress goes: a bar while the block runs when
        ``progress`` is True and standard error is a terminal, the caller's
        callable, or nowhere.

    Raises
    ------
    TypeError
        ``progress`` is none of the accepted kinds.
    """
    progress = check(fn, progress)
    if progress is True and _on_terminal():
        bar = _Bar(description, unit, total)
        try:
            yield _Report(bar, total)
        finally:
            bar.close()
    else:
        yield _Report(progress if callable(progress) else None, total)


def _on_terminal() -> bool:
    """Whether standard error is a terminal (and exists at all)."""
    stream = sys.stderr
    return stream is not None and hasattr(stream, "isatty") and stream.isatty()
