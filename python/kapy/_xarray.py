"""xarray DataArrays in and out of the kapy functions.

A DataArray names its band dimension ("band" or "wavelength"); the function
gets its data (numpy or Dask) with the band axis where kapy expects it and
the result comes back as a DataArray with the spatial coordinates kept and
the band dimension replaced by what the function gives (the same bands, the
endmembers, or nothing for a label map).
"""

import functools
import inspect

import numpy as np

BAND_DIMS = ("band", "wavelength")


def is_data_array(value):
    return type(value).__module__.startswith("xarray.") and hasattr(value, "dims") and hasattr(value, "coords")


def _band_dim(fn, name, value):
    for dim in BAND_DIMS:
        if dim in value.dims:
            return dim
    raise ValueError(f"{fn}: {name} is a DataArray with dims {tuple(value.dims)}, none of them a band "
                     f"dimension (named {' or '.join(repr(d) for d in BAND_DIMS)})")


def _oriented(fn, name, value):
    """The DataArray transposed so that its band axis is where kapy reads it:
    last for a cube, first for a pixel matrix."""
    band = _band_dim(fn, name, value)
    others = [d for d in value.dims if d != band]
    order = others + [band] if value.ndim == 3 else [band] + others
    return value.transpose(*order), band


def _endmember_axis(endmembers):
    """The endmember dimension's name and coordinate of a bands x p DataArray
    (its non-band dimension), or ("endmember", 0..p-1) for a plain array."""
    if is_data_array(endmembers):
        band = next((d for d in endmembers.dims if d in BAND_DIMS), endmembers.dims[0])
        dim = next(d for d in endmembers.dims if d != band)
        coord = endmembers[dim].values if dim in endmembers.coords else np.arange(endmembers.sizes[dim])
        return endmembers.transpose(band, dim).data, dim, coord
    p = np.shape(endmembers)[1] if np.ndim(endmembers) == 2 else 0
    return endmembers, "endmember", np.arange(p)


def _replace_band(template, band, data, dim=None, coord=None):
    import xarray as xr

    dims = [d for d in template.dims if d != band] if dim is None else \
        [dim if d == band else d for d in template.dims]
    coords = {k: v for k, v in template.coords.items() if band not in v.dims}
    if dim is not None:
        coords[dim] = coord
    return xr.DataArray(data, dims=dims, coords=coords, attrs=dict(template.attrs))


def accepts_data_array(param, result):
    """Lets ``param`` of the decorated function be a DataArray. ``result`` is
    "cube" (same dims and coordinates back), "abundances" (bands replaced by
    the endmembers of the ``endmembers`` argument) or "labels" (the first
    output a label map without the band dimension, the rest as they are)."""
    def decorate(func):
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
                return template.copy(data=out)
            if result == "abundances":
                return _replace_band(template, band, out, dim, coord)
            return (_replace_band(template, band, out[0]),) + tuple(out[1:])

        return call

    return decorate
