"""Argument checks shared by the high-level functions.

Every check raises before any plug-in is loaded or called, with a message
that starts with the function's name, names the argument, and says what was
seen and what was expected.
"""

import numbers

import numpy as np

# Element counts the plug-ins index with 32-bit signed integers.
INT32_MAX = 2**31 - 1


def real_numeric(func, name, value):
    """``value`` as an array of its own real dtype, without a copy.

    Booleans, complex numbers, strings and objects are refused, since no
    plug-in has a meaning for them; floats must be float32 or float64.
    """
    arr = np.asarray(value)
    kind = arr.dtype.kind
    if kind not in "iuf":
        raise TypeError(f"{func}: {name} must be a real numeric array, got dtype {arr.dtype}")
    if kind == "f" and arr.dtype.itemsize not in (4, 8):
        raise TypeError(f"{func}: {name} must be float32 or float64, got dtype {arr.dtype}")
    return arr


def real_array(func, name, value, keep_single=False):
    """``value`` as a float64 array (float32 kept when ``keep_single``);
    integer arrays are converted to float64, float64 ones are not copied."""
    arr = real_numeric(func, name, value)
    if arr.dtype.kind == "f" and arr.dtype.itemsize == 4 and keep_single:
        return arr.astype(np.float32, copy=False)
    return arr.astype(np.float64, copy=False)


def ndim(func, name, arr, allowed, layout):
    if arr.ndim not in allowed:
        raise ValueError(f"{func}: {name} must be {layout}, got shape {arr.shape}")


def nonempty(func, name, arr):
    if arr.size == 0:
        raise ValueError(f"{func}: {name} must not be empty, got shape {arr.shape}")


def finite(func, name, arr, where=None):
    """``where``, when given, says which part of ``arr`` had to be finite."""
    bad = nonfinite_count(arr)
    if bad:
        part = "" if where is None else f" {where}"
        raise ValueError(f"{func}: {name} must be finite{part}, found {bad} NaN or infinite values")


def nonfinite_count(arr):
    """NaN and infinite values in ``arr`` (0 for integers)."""
    if arr.dtype.kind != "f":
        return 0  # integers are always finite
    if (arr.flags.c_contiguous or arr.flags.f_contiguous) and arr.dtype.isnative:
        import kaphost  # counts on every core, without a temporary the size of the array

        return kaphost.count_nonfinite(arr)
    return int(np.size(arr) - np.count_nonzero(np.isfinite(arr)))


def integer(func, name, value, low=None, high=None):
    """An int in [low, high] (either bound None: open); integral floats (5.0)
    pass, 5.5 and True do not."""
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


def positive_real(func, name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{func}: {name} must be a real number, got {value!r}")
    value = float(value)
    if not np.isfinite(value) or value <= 0:
        raise ValueError(f"{func}: {name} must be finite and > 0, got {value}")
    return value
