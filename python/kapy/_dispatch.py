"""Lazy input of a kapy function sent to its lazy implementation.

The eager functions work on numpy arrays and know nothing of Dask: each
marks the argument that may be lazy with ``accepts_lazy``, and a Dask array
there goes to the implementation that ``kapy.lazy`` registered for the
function when it was imported (``kapy`` imports it). This module imports
neither side, so the dependency runs one way: ``kapy.lazy`` imports the
eager functions, never the reverse. Dask is not imported here either, so
numpy calls never pay for it.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from typing import Any

from . import _progress

__all__ = ["is_dask", "accepts_lazy", "register"]

# The lazy implementation of each eager function, by the function's module
# and name.
_LAZY: dict[str, Callable] = {}


def is_dask(value: Any) -> bool:
    """Whether ``value`` is a Dask array (without importing Dask for numpy input)."""
    return type(value).__module__.startswith("dask.") and hasattr(value, "dask") and hasattr(value, "chunks")


def _key(func: Callable) -> str:
    return f"{func.__module__}.{func.__name__}"


def register(eager: Callable, lazy: Callable) -> None:
    """Make ``lazy`` the implementation of ``eager`` for Dask input: it is
    called with every argument of ``eager`` by name, defaults filled in."""
    _LAZY[_key(eager)] = lazy


def accepts_lazy(param: str, kind: str = "array") -> Callable[[Callable], Callable]:
    """A decorator that sends a call whose ``param`` is a Dask array to the
    lazy implementation registered for the function; other input passes
    through untouched.

    A lazy call cannot report progress (its blocks are computed later, by
    whatever scheduler computes the result), so a true ``progress`` is
    refused here, for every function, naming the input as a Dask ``kind``.
    """
    def decorate(func: Callable) -> Callable:
        signature = inspect.signature(func)
        key = _key(func)

        @functools.wraps(func)
        def call(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            if not is_dask(bound.arguments.get(param)):
                return func(*args, **kwargs)
            bound.apply_defaults()
            fn = func.__name__
            if _progress.check(fn, bound.arguments.get("progress")):
                raise ValueError(f"{fn}: progress is not taken for a Dask {kind}; watch the computation with "
                                 f"Dask's own progress bar or dashboard")
            lazy = _LAZY.get(key)
            if lazy is None:
                raise RuntimeError(f"{fn}: no lazy implementation is registered for a Dask {kind}; import kapy "
                                   f"(which imports kapy.lazy) before calling {key}")
            return lazy(**bound.arguments)

        return call

    return decorate
