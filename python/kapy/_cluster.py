"""Joining a Dask cluster to compute kapy's lazy results.

``distributed`` is imported only when a scheduler is joined.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import distributed

__all__ = ["connect", "CONNECT_TIMEOUT"]

# Seconds to wait for a scheduler before calling it unreachable.
CONNECT_TIMEOUT = 10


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
