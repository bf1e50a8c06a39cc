"""What finding endmembers and counting them share: a scene's valid pixels
as one matrix, and the minimum-volume endmembers of the native plug-in."""

from __future__ import annotations

import numpy as np

from . import _checks as check
from . import _plugins, masking


def pixel_matrix(fn, cube, mask, nodata, bands):
    """The valid pixels of ``cube`` as a bands x N float64 matrix."""
    cube = check.real_array(fn, "cube", cube)
    check.ndim(fn, "cube", cube, (2, 3), "a cube rows x cols x bands or a pixel matrix bands x N")
    check.nonempty(fn, "cube", cube)
    band_axis = 0 if cube.ndim == 2 else 2
    band_index = masking.band_indices(fn, bands, cube.shape[band_axis])
    cube = masking.take_bands(cube, band_index, band_axis)
    valid = masking.valid_pixels(fn, "cube", cube, band_axis, mask, nodata)
    if cube.ndim == 3:
        rows, cols, used = cube.shape
        matrix = cube.reshape(rows * cols, used, order="F").T
    else:
        matrix = cube
    if valid is not None:
        matrix = matrix[:, valid.ravel(order="F")]
    check.finite(fn, "cube", matrix)
    return np.ascontiguousarray(matrix, dtype=np.float64)


def minvol(fn, Y, n, progress=None):
    """The n minimum-volume endmembers of the pixel matrix Y (bands x N),
    bands x n, from ``minvol_endmembers``; its refusals in ``fn``'s terms,
    its progress to ``progress`` (a callable(done, total) or None)."""
    plugin = _plugins.load("minvol_endmembers")
    with _plugins.refusals_in_callers_terms(fn, "minvol_endmembers", {1: "cube", 2: "n_endmembers",
                                                                      "p": "n_endmembers"}):
        (found,) = plugin(np.asfortranarray(Y), n, progress=progress)
    return found
