"""Keyword arguments renamed in the public API, still taken under their old
names for one release.

The package names counts ``n_*`` (``n_segments``, ``n_iterations``,
``n_endmembers``, ``n_bands``) and the pixels an unmixing function solves
``pixels`` whatever their layout; the names callers used before keep working,
with a DeprecationWarning that names the new one.
"""

from __future__ import annotations

import functools
import warnings
from collections.abc import Callable
from typing import Any


def renamed(**old_to_new: str) -> Callable[[Callable], Callable]:
    """Decorate a public function whose keyword ``old`` is now ``new``.

    Parameters
    ----------
    **old_to_new : str
        Old keyword name = new keyword name.

    Returns
    -------
    callable
        The decorator. A call that passes an old name gets a
        DeprecationWarning and runs with the new one; a call that passes
        both gets a TypeError naming them.
    """
    def decorate(func: Callable) -> Callable:
        @functools.wraps(func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            for old, new in old_to_new.items():
                if old not in kwargs:
                    continue
                if new in kwargs:
                    raise TypeError(f"{func.__name__}: {old} is the old name of {new}; pass {new} alone")
                warnings.warn(f"{func.__name__}: {old}= is now {new}=; the old name goes in the next release",
                              DeprecationWarning, stacklevel=2)
                kwargs[new] = kwargs.pop(old)
            return func(*args, **kwargs)
        # The command line offers the old names as flags too.
        wrapper.renamed_arguments = dict(getattr(func, "renamed_arguments", {}), **old_to_new)
        return wrapper
    return decorate
