"""xarray DataArrays in and out of the kapy functions.

A DataArray names its band dimension ("band" or "wavelength"); the function
gets its data (numpy or Dask) with the band axis where kapy expects it and
the result comes back as a DataArray with the spatial coordinates kept and
the band dimension replaced by what the function gives (the same bands, the
endmembers, or nothing for a label map).

The result comes back in the order of the DataArray given (rioxarray's
band, y, x stays band, y, x, the band dimension replaced where it stood),
with its attributes, encoding and the coordinates off the band dimension,
among them rioxarray's ``spatial_ref``, so that ``.rio`` still finds the
georeferencing where rioxarray is installed. xarray is imported only when
a result is built from a DataArray.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import xarray

# The dimension names taken as the band axis, in the order they are looked for.
BAND_DIMS = ("band", "wavelength")


def is_data_array(value: Any) -> bool:
    """Whether ``value`` is an xarray DataArray (without importing xarray)."""
    return type(value).__module__.startswith("xarray.") and hasattr(value, "dims") and hasattr(value, "coords")


def _band_dim(fn: str, name: str, value: "xarray.DataArray") -> str:
    """The band dimension of ``value``; a ValueError naming ``fn`` if none."""
    for dim in BAND_DIMS:
        if dim in value.dims:
            return dim
    raise ValueError(f"{fn}: {name} is a DataArray with dims {tuple(value.dims)}, none of them a band "
                     f"dimension (named {' or '.join(repr(d) for d in BAND_DIMS)})")


def _oriented(fn: str, name: str, value: "xarray.DataArray") -> tuple["xarray.DataArray", str]:
    """The DataArray transposed so that its band axis is where kapy reads it:
    last for a cube, first for a pixel matrix."""
    band = _band_dim(fn, name, value)
    others = [d for d in value.dims if d != band]
    order = others + [band] if value.ndim == 3 else [band] + others
    return value.transpose(*order), band


def _endmember_axis(endmembers: Any) -> tuple[Any, str, np.ndarray]:
    """The endmember matrix as bands x p data, with the endmember dimension's
    name and coordinate: a DataArray's non-band dimension (its first
    dimension is taken as the bands when neither is named as such), or
    ("endmember", 0..p-1) for a plain array."""
    if is_data_array(endmembers):
        band = next((d for d in endmembers.dims if d in BAND_DIMS), endmembers.dims[0])
        dim = next(d for d in endmembers.dims if d != band)
        coord = endmembers[dim].values if dim in endmembers.coords else np.arange(endmembers.sizes[dim])
        return endmembers.transpose(band, dim).data, dim, coord
    p = np.shape(endmembers)[1] if np.ndim(endmembers) == 2 else 0
    return endmembers, "endmember", np.arange(p)


def _replace_band(template: "xarray.DataArray", band: str, data: Any, dim: str | None = None,
                  coord: Any = None, order: tuple | None = None) -> "xarray.DataArray":
    """``data`` as a DataArray like ``template`` with its band dimension
    replaced by ``dim`` (None: dropped), attributes, encoding and the
    coordinates not on the band dimension kept, in the dimension order
    ``order`` (the caller's, with the same replacement)."""
    import xarray as xr

    dims = _without_band(template.dims, band, dim)
    coords = {k: v for k, v in template.coords.items() if band not in v.dims}
    if dim is not None:
        coords[dim] = coord
    out = xr.DataArray(data, dims=dims, coords=coords, attrs=dict(template.attrs))
    out.encoding = dict(template.encoding)
    return out if order is None else out.transpose(*_without_band(order, band, dim))


def _without_band(dims: tuple, band: str, dim: str | None) -> list:
    """``dims`` with ``band`` replaced by ``dim``, or dropped for None."""
    return [d for d in dims if d != band] if dim is None else [dim if d == band else d for d in dims]


def accepts_data_array(param: str, result: str) -> Callable[[Callable], Callable]:
    """A decorator that lets one argument of a kapy function be a DataArray.

    Other input passes through untouched. A DataArray is transposed so that
    its band dimension lies where the function reads it, its data (numpy or
    Dask) goes in, and the result comes back as a DataArray.

    Parameters
    ----------
    param : str
        The name of the argument that may be a DataArray.
    result : {'cube', 'abundances', 'labels'}
        How to wrap the output, always in the input's dimension order:
        "cube", the dims and coordinates of the input; "abundances", the
        band dimension replaced by the endmember dimension of the
        ``endmembers`` argument (which may be a DataArray too); "labels",
        the first output a label map without the band dimension, the
        others as they are.

    Returns
    -------
    callable
        The decorator.

    Raises
    ------
    ValueError
        When the decorated function is called with a DataArray that has no
        dimension named in ``BAND_DIMS``.
    """
    def decorate(func: Callable) -> Callable:
        signature = inspect.signature(func)

        @functools.wraps(func)
        def call(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            value = bound.arguments.get(param)
            if not is_data_array(value):
                return func(*args, **kwargs)
            template, band = _oriented(func.__name__, param, value)
            bound.arguments[param] = template.data
            if result == "abundances":
                bound.arguments["endmembers"], dim, coord = _endmember_axis(bound.arguments["endmembers"])
            out = func(*bound.args, **bound.kwargs)
            if result == "cube":
                first, rest = (out[0], tuple(out[1:])) if isinstance(out, tuple) else (out, None)
                cube = template.copy(data=first).transpose(*value.dims)
                return cube if rest is None else (cube,) + rest
            if result == "abundances":
                first, rest = (out[0], tuple(out[1:])) if isinstance(out, tuple) else (out, None)
                abundances = _replace_band(template, band, first, dim, coord, value.dims)
                return abundances if rest is None else (abundances,) + rest
            return (_replace_band(template, band, out[0], order=value.dims),) + tuple(out[1:])

        return call

    return decorate
