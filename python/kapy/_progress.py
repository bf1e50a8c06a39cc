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

import contextlib
import sys

__all__ = ["reporting"]


def check(fn, progress):
    """``progress`` as given, or a TypeError naming ``fn``."""
    if progress is None or isinstance(progress, bool) or callable(progress):
        return progress
    raise TypeError(f"{fn}: progress must be True, False, None or a callable(done, total), "
                    f"got {type(progress).__name__}")


class _Report:
    """Where one kapy call's progress goes (``sink``: a callable(done, total)
    or None for nowhere), counted against ``total`` units when given."""

    def __init__(self, sink, total):
        self._sink = sink
        self._total = total
        self._base = 0

    @property
    def call(self):
        """For a plug-in call's ``progress=``: None when nothing is shown, so
        that the host does not even look."""
        return None if self._sink is None else self._on_call

    def _on_call(self, done, total):
        self.show(self._base + done, self._total if self._total is not None else total)

    def advance(self, units):
        """A plug-in call of ``units`` units has finished: later ones count on from there."""
        self._base += units

    def show(self, done, total):
        """For work counted here rather than by a plug-in."""
        if self._sink is not None:
            self._sink(done, total)


class _Bar:
    """A tqdm bar that follows absolute counts. It appears only once the work
    has taken half a second, so that quick calls leave the terminal alone."""

    def __init__(self, description, unit, total):
        from tqdm import tqdm  # late: only a bar needs it

        self._bar = tqdm(desc=description, unit=unit, total=total, file=sys.stderr, leave=False,
                         dynamic_ncols=True, delay=0.5)

    def __call__(self, done, total):
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self):
        self._bar.close()


@contextlib.contextmanager
def reporting(fn, progress, description, *, unit="it", total=None):
    """The report of one kapy call (``_Report``), with a bar while it runs
    when ``progress`` is True and standard error is a terminal; a
    ``progress`` that is none of the accepted kinds is a TypeError naming
    ``fn``."""
    progress = check(fn, progress)
    if progress is True and _on_terminal():
        bar = _Bar(description, unit, total)
        try:
            yield _Report(bar, total)
        finally:
            bar.close()
    else:
        yield _Report(progress if callable(progress) else None, total)


def _on_terminal():
    stream = sys.stderr
    return stream is not None and hasattr(stream, "isatty") and stream.isatty()
