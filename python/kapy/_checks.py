"""Argument checks shared by the high-level functions.

Every check raises before any plug-in is loaded or called, with a message
that starts with the function's name, names the argument, and says what was
seen and what was expected. ``func`` is the calling function's name and
``name`` the argument's, as the user typed them.
"""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

# Element counts the plug-ins index with 32-bit signed integers.
INT32_MAX = 2**31 - 1


def real_numeric(func: str, name: str, value: ArrayLike) -> np.ndarray:
    """``value`` as an array of its own real dtype, without a copy; a
    TypeError otherwise.

    Booleans, complex numbers, strings and objects are refused, since no
    plug-in has a meaning for them; floats must be float32 or float64.
    """
    try:
        arr = np.asarray(value)
    except ValueError:  # nested sequences whose lengths differ
        raise ValueError(f"{func}: {name} must be a rectangular array, got nested sequences of unequal "
                         "lengths") from None
    kind = arr.dtype.kind
    if kind not in "iuf":
        raise TypeError(f"{func}: {name} must be a real numeric array, got dtype {arr.dtype}")
    if kind == "f" and arr.dtype.itemsize not in (4, 8):
        raise TypeError(f"{func}: {name} must be float32 or float64, got dtype {arr.dtype}")
    return arr


def real_numeric_dtype(func: str, name: str, arr: Any) -> None:
    """A TypeError as for ``real_numeric`` from ``arr``'s dtype alone, for
    an array (a Dask one) that is not read to be checked."""
    real_numeric(func, name, np.empty(0, dtype=arr.dtype))


def real_array(func: str, name: str, value: ArrayLike, keep_single: bool = False) -> np.ndarray:
    """``value`` as a float64 array (float32 kept when ``keep_single``);
    integer arrays are converted to float64, float64 ones are not copied.
    A TypeError as for ``real_numeric``."""
    arr = real_numeric(func, name, value)
    if arr.dtype.kind == "f" and arr.dtype.itemsize == 4 and keep_single:
        return arr.astype(np.float32, copy=False)
    return arr.astype(np.float64, copy=False)


def ndim(func: str, name: str, arr: Any, allowed: tuple[int, ...], layout: str) -> None:
    """A ValueError unless ``arr`` has one of the ``allowed`` numbers of
    dimensions; ``layout`` says in words what was expected."""
    if arr.ndim not in allowed:
        raise ValueError(f"{func}: {name} must be {layout}, got shape {arr.shape}")


def nonempty(func: str, name: str, arr: Any) -> None:
    """A ValueError for an array without elements."""
    if arr.size == 0:
        raise ValueError(f"{func}: {name} must not be empty, got shape {arr.shape}")


def finite(func: str, name: str, arr: np.ndarray, where: str | None = None) -> None:
    """A ValueError counting the NaN and infinite values of ``arr``, if any;
    ``where``, when given, says which part of the argument had to be finite."""
    bad = nonfinite_count(arr)
    if bad:
        part = "" if where is None else f" {where}"
        raise ValueError(f"{func}: {name} must be finite{part}, found {bad} NaN or infinite values")


def nonfinite_count(arr: np.ndarray) -> int:
    """NaN and infinite values in ``arr`` (0 for integers)."""
    if arr.dtype.kind != "f":
        return 0  # integers are always finite
    if (arr.flags.c_contiguous or arr.flags.f_contiguous) and arr.dtype.isnative:
        import kaphost  # counts on every core, without a temporary the size of the array

        return kaphost.count_nonfinite(arr)
    return int(np.size(arr) - np.count_nonzero(np.isfinite(arr)))


def integer(func: str, name: str, value: Any, low: int | None = None, high: int | None = None) -> int:
    """An int in [low, high] (either bound None: open); integral floats (5.0)
    pass, 5.5 and True do not (TypeError), nor a value out of range
    (ValueError)."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{func}: {name} must be an integer, got bool")
    if isinstance(value, numbers.Integral):
        value = int(value)
    elif isinstance(value, numbers.Real) and float(value).is_integer():
        value = int(value)
    else:
        raise TypeError(f"{func}: {name} must be an integer, got {value!r}")
    if (low is not None and value < low) or (high is not None and value > high):
        expected = f">= {low}" if high is None else f"<= {high}" if low is None else f"from {low} to {high}"
        raise ValueError(f"{func}: {name} must be {expected}, got {value}")
    return value


def real_between(func: str, name: str, value: Any, low: float, high: float) -> float:
    """A finite float in [low, high]: TypeError for a bool or a value that is
    not a real number, ValueError for one that is not finite or out of range."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{func}: {name} must be a real number, got {value!r}")
    value = float(value)
    if not (low <= value <= high):
        raise ValueError(f"{func}: {name} must be from {low:g} to {high:g}, got {value:g}")
    return value


def positive_real(func: str, name: str, value: Any) -> float:
    """A finite float > 0: TypeError for a bool or a value that is not a real
    number, ValueError for one that is not finite or not positive."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{func}: {name} must be a real number, got {value!r}")
    value = float(value)
    if not np.isfinite(value) or value <= 0:
        raise ValueError(f"{func}: {name} must be finite and > 0, got {value}")
    return value
