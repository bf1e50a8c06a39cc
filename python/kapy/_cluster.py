"""Joining a Dask cluster to compute kapy's lazy results: the connection,
the workers that can run the package, what they can hold, and what a
cluster's failures mean to the user.

``distributed`` is imported only when a scheduler is joined.
"""

from __future__ import annotations

import contextlib
import contextvars
import math
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import distributed

__all__ = ["connect", "CONNECT_TIMEOUT", "ClusterError", "Worker", "workers_of", "check_workers", "task_threads",
           "current_client", "failures_explained", "quiet_logging"]

# Seconds to wait for a scheduler before calling it unreachable.
CONNECT_TIMEOUT = 10


class ClusterError(RuntimeError):
    """The cluster could not do the work: its scheduler was lost, a worker
    died on a task, or workers cannot run the package. The message says
    which, and what to change."""


def connect(scheduler: str, timeout: float | None = None) -> "distributed.Client":
    """Connect to a Dask scheduler; its client becomes the default for
    computing kapy's lazy results.

    Parameters
    ----------
    scheduler : str
        The scheduler's address, for example "tcp://host:8786".
    timeout : float, optional
        Seconds to wait for it; by default ``CONNECT_TIMEOUT``.

    Returns
    -------
    distributed.Client
        The client; close it (or use it as a context) when done.

    Raises
    ------
    TypeError
        ``scheduler`` is not a non-empty string.
    ValueError
        The scheduler cannot be reached within ``timeout`` seconds; the
        message names the address.
    """
    if not isinstance(scheduler, str) or not scheduler:
        raise TypeError(f"connect: scheduler must be an address such as 'tcp://host:8786', got {scheduler!r}")
    from distributed import Client

    timeout = CONNECT_TIMEOUT if timeout is None else timeout
    try:
        return Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError) as error:
        raise ValueError(f"connect: scheduler {scheduler} cannot be reached within {timeout} s ({error})") from None


@dataclass(frozen=True)
class Worker:
    """One worker as its scheduler reports it."""

    address: str
    threads: int
    # Bytes the worker may hold before its nanny restarts it; None when
    # it has no limit.
    memory_limit: int | None


def workers_of(client: "distributed.Client", addresses: Sequence[str] | None = None) -> list[Worker]:
    """The cluster's workers (or those of ``addresses``), by address."""
    info = client.scheduler_info()["workers"]
    chosen = sorted(info) if addresses is None else [a for a in addresses if a in info]
    return [Worker(a, int(info[a].get("nthreads", 1)), int(info[a].get("memory_limit") or 0) or None)
            for a in chosen]


def _probe(plugins: Sequence[str]) -> list[str]:
    """On a worker: what of the package does not load there (empty when
    everything does). Unpickling this function imports kapy, so a worker
    without the package fails before it runs."""
    from . import _plugins

    problems = []
    for name in plugins:
        try:
            _plugins.load(name)
        except Exception as error:  # noqa: BLE001 (any failure to load is the worker's problem to report)
            problems.append(f"plug-in {name}: {error}")
    return problems


def check_workers(client: "distributed.Client", plugins: Sequence[str], *, skip_bad: bool = False) -> list[Worker]:
    """Check that every worker imports kapy and loads ``plugins``.

    Parameters
    ----------
    client : distributed.Client
        The cluster's client.
    plugins : sequence of str
        The plug-ins the work will call.
    skip_bad : bool, optional
        Go on with the workers that can, when some cannot.

    Returns
    -------
    list of Worker
        The workers that can run the work (all of them unless ``skip_bad``).

    Raises
    ------
    ClusterError
        The cluster has no workers, some cannot run the work (without
        ``skip_bad``), or none can; the message names each bad worker and
        what failed there.
    """
    replies = client.run(_probe, list(plugins), on_error="return")
    if not replies:
        raise ClusterError(f"the scheduler at {client.scheduler.address} has no workers; start some with "
                           f"'dask worker {client.scheduler.address}'")
    bad = {}
    for address, reply in sorted(replies.items()):
        if isinstance(reply, BaseException):
            # The worker sends back what it could not unpickle as a plain
            # Exception holding the original's repr.
            shown = str(reply) if type(reply) is Exception else f"{type(reply).__name__}: {reply}"
            bad[address] = f"cannot import kapy ({shown})"
        elif reply:
            bad[address] = "; ".join(reply)
    good = [address for address in sorted(replies) if address not in bad]
    if bad and (not skip_bad or not good):
        listed = "; ".join(f"worker {address}: {why}" for address, why in bad.items())
        remedy = ("install the package and its plug-ins there" if not good else
                  "install the package and its plug-ins there, or pass --skip-bad-workers to run on the "
                  f"{len(good)} other(s)")
        raise ClusterError(f"{len(bad)} of {len(replies)} workers cannot run the work ({listed}); {remedy}")
    return workers_of(client, good)


def task_threads(threads: int | None) -> int | None:
    """The plug-in threads of one task: ``threads`` when given; on a
    cluster's worker, one, since the worker already runs a task on each of
    its threads and a plug-in spreading over every core would make the
    worker's threads fight over them; elsewhere None (all cores)."""
    if threads is not None or "distributed" not in sys.modules:
        return threads
    from distributed import get_worker

    try:
        get_worker()
    except ValueError:
        return None
    return 1


def current_client(collection: Any) -> "distributed.Client | None":
    """The distributed client that would compute ``collection`` (the
    default one that ``connect`` set, unless Dask's configuration names a
    local scheduler), or None for a local scheduler."""
    if "distributed" not in sys.modules:
        return None
    from dask.base import get_scheduler
    from distributed import Client

    get = get_scheduler(collections=[collection])
    owner = getattr(get, "__self__", None)
    return owner if isinstance(owner, Client) else None


def chunk_count(length: int, threads: int, at_most: int) -> int:
    """Pieces to cut ``length`` into: each of at most ``at_most``, at least
    3 per thread and a whole number of rounds of ``threads`` (so that no
    thread idles through a last round that only some of them work in), and
    no more than ``length``."""
    threads = max(1, threads)
    count = max(3 * threads, math.ceil(length / max(1, at_most)))
    return max(1, min(length, math.ceil(count / threads) * threads))


# The explanation in force: the outermost context handles a failure, with
# the task's size and remedy from the first context that gave them (the
# one nearest the user, who knows the option that cuts the tasks).
_EXPLAINING: contextvars.ContextVar[dict | None] = contextvars.ContextVar("kapy_failures_explained", default=None)


@contextlib.contextmanager
def failures_explained(client: "distributed.Client", task_mb: float | None = None,
                       remedy: str | None = None) -> Iterator[None]:
    """A context that turns a cluster's failure into one ClusterError line:
    a lost scheduler by its address, a worker that died on a task with the
    size of that task's chunk (``task_mb``) and ``remedy``, the option or
    call that makes chunks smaller. Nested, the
    outermost context reports, with the size and remedy of the outermost
    that gave them."""
    active = _EXPLAINING.get()
    if active is not None:
        if task_mb is not None and "task_mb" not in active:
            active.update(task_mb=task_mb, remedy=remedy)
        yield
        return
    from concurrent.futures import CancelledError

    from distributed import KilledWorker
    from distributed.comm.core import CommClosedError

    address = client.scheduler.address
    # Read now: once a worker dies, the scheduler may no longer list it.
    limits = sorted({w.memory_limit for w in workers_of(client) if w.memory_limit})
    state = {} if task_mb is None else {"task_mb": task_mb, "remedy": remedy}
    token = _EXPLAINING.set(state)
    try:
        yield
    except KilledWorker as error:
        limit = f" (the workers' memory limit is {limits[0] / 2**20:.0f} MB)" if limits else ""
        size = f"a chunk of {state['task_mb']:.0f} MB" if "task_mb" in state else "a chunk"
        raise ClusterError(f"a worker died computing {size} ({error.allowed_failures + 1} tries, each ending its "
                           f"worker), most likely out of memory{limit}; "
                           f"{state.get('remedy') or 'cut the work into smaller chunks'}") from None
    except (CancelledError, CommClosedError, OSError, TimeoutError) as error:
        if client.status == "running" and not isinstance(error, CancelledError):
            raise
        # Left open, the client would go on trying to reconnect for its
        # timeout and log each attempt.
        with contextlib.suppress(Exception):
            client.close(timeout=1)
        raise ClusterError(f"the scheduler at {address} was lost before the work was done "
                           f"({type(error).__name__}); nothing was written") from None
    finally:
        _EXPLAINING.reset(token)


@contextlib.contextmanager
def quiet_logging() -> Iterator[None]:
    """A context in which distributed (and the event loop under it) logs
    nothing: a command that reports a cluster's failure in one line wraps
    its client in it, since a client that lost its scheduler logs its
    attempts to reconnect until it is closed."""
    import logging

    import distributed  # noqa: F401 (its loggers, made and configured on import)

    # Distributed's configuration gives some of its loggers levels of their
    # own, which a level on their parent would not override.
    quiet = [logging.getLogger(name) for name in list(logging.root.manager.loggerDict)
             if name.partition(".")[0] in ("distributed", "tornado", "asyncio")]
    levels = [logger.level for logger in quiet]
    for logger in quiet:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for logger, level in zip(quiet, levels):
            logger.setLevel(level)
