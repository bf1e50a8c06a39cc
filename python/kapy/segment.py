"""Segmentation: spectral-spatial superpixels of a cube.

Cubes are rows x cols x bands; label maps rows x cols. Arguments are checked
before the plug-in is loaded.

Each function takes ``plugin_dir``: the folder to load its plug-in from
(for example an installed copy); by default the runtime's search path decides.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check
from . import _dispatch
from . import _image
from . import _notes
from . import _xarray
from . import _plugins
from . import _progress
from . import masking

__all__ = ["superpixels"]


# The plug-in's own limit on the rounds: far beyond any use (the centres settle
# within a few tens), yet a call still ends.
MAX_ITERATIONS = 10_000
# The plug-in's own limit on the compactness: far past the weight at which
# every cell is its nearest seed's.
MAX_COMPACTNESS = 1e6

# What superpixels does with values <= 0, which the spectral term's
# logarithms cannot take.
NONPOSITIVE = ("clip", "refuse")
# Clipped values are raised to this share of the largest value used: far
# below any signal (a dark pixel of a reflectance scene still holds a per
# cent or so of the brightest), so that only values that are noise around
# zero change (on Salinas-A, 0 to 8373 in integer steps, exactly the 506
# values <= 0), yet far enough from zero that a log-ratio stays bounded, by
# log(10**4), about 9.
FLOOR_SHARE = 1e-4


@_image.accepts_image("cube", "labels")
@_xarray.accepts_data_array("cube", "labels")
@_dispatch.accepts_lazy("cube", "cube")
def superpixels(cube: ArrayLike, n_segments: int = 200, *, guide: ArrayLike | None = None, n_iterations: int = 10,
                compactness: float = 0.0, mask: ArrayLike | None = None, nodata: float | None = None,
                bands: Sequence[int] | ArrayLike | None = None, nonpositive: str = "clip",
                threads: int | None = None, progress: bool | Callable[[int, int], None] = False,
                plugin_dir: str | os.PathLike | None = None) -> tuple[np.ndarray, int]:
    """Cut a cube into 4-connected superpixels (SLIC-style clustering whose
    distance multiplies the spatial distance by a spectral term).

    Parameters
    ----------
    cube : (rows, cols, bands) array_like or Image
        Rows x cols x bands, finite in every pixel that holds data; the
        spectral term takes logarithms of band ratios, so values <= 0 are
        handled as ``nonpositive`` says. float32 runs in single precision.
        An ``Image`` gives its labels as an int32 Image whose no-data value
        is 0 (see ``kapy._image``). A Fortran-ordered cube
        is read in place, a C-ordered one copied once into the plug-in's
        column-major layout.
    n_segments : int, optional
        Requested number of superpixels, 1 .. rows·cols; the seed
        grid follows the aspect ratio of the pixels with data, so the
        count found differs.
    guide : (rows, cols) array_like, optional
        Rows x cols image whose gradient places the seeds, or None for
        the cube's band mean; converted to the cube's dtype.
    n_iterations : int, optional
        Assignment and update rounds, 0 .. 10000 (0 gives one
        segment).
    compactness : float, optional
        Weight w of a spatial term that makes segments rounder, 0 .. 1e6:
        0 follows the spectra alone (the labels of a call without it),
        0.001 to 0.01 gives rounded cells that still follow the boundaries
        between materials, 0.1 to 1 near-regular cells that bend only at
        strong boundaries, 10 and more the seed grid's cells. Where spectra
        barely differ (a field, water) the spectral term alone lets segments
        run out into long strips. The distance from a pixel x to a centre
        becomes d · (spectral + w·|x|), d the distance in pixels and |x|
        the pixel's norm, so that w means the same in reflectance and in
        reflectance × 10000. On Salinas-A with 100 segments, w = 0.001 and
        0.01 bring the segments' mean perimeter²/area from 44 down to 32
        and 26 (16 is a square's), while the share of labelled pixels in the
        class that holds most of their segment rises from 0.994 to 0.998
        and 0.996.
    mask : (rows, cols) array_like of bool, optional
        Boolean rows x cols, True where the pixel holds data, or None
        (then a pixel with a NaN band holds none). Pixels without data get
        label 0 and belong to no superpixel; the others are segmented
        within the smallest box of rows and columns around them, so a
        no-data border gives the labels of the scene inside it.
    nodata : float, optional
        A value that marks a pixel without data when every band used
        holds it (for example -9999), or None.
    bands : sequence of int or array_like of bool, optional
        The bands to use, as indices or a boolean band mask (a file's
        bad-band list); the others are ignored, as is their sign.
    nonpositive : {'clip', 'refuse'}, optional
        When some value used is <= 0 (dark pixels of a reflectance scene,
        an outlier after denoising): "clip" raises every value below
        ``FLOOR_SHARE`` (1e-4) of the largest value to that floor and says
        how many in a note (``kapy._notes``); "refuse" raises a ValueError
        instead. A cube without such values is used as it is either way,
        and pixels without data are never counted.
    threads : int, optional
        Cap on the worker threads, or None for all cores; the labels
        are the same for every thread count.
    progress : bool or callable, optional
        True for a bar on a terminal, or a callable(done, total)
        counting the iterations and the clean-up (see ``kapy._progress``).
    plugin_dir : str or path-like, optional
        Folder holding ``slic_segment.so``, or None.

    Returns
    -------
    tuple of ((rows, cols) ndarray of int64, int)
        (labels, count): rows x cols int64 labels from 1 to count (0 where no
        data), and count.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named in the message with what was seen and what was expected.
    FileNotFoundError
        No plug-in file in ``plugin_dir``.

    Notes
    -----
    A Dask cube is segmented lazily, one tile at a time, and (labels, count)
    are Dask arrays; see ``kapy.lazy.segment.superpixels`` for how tiles are
    cut and why superpixels end at the seams.
    """
    fn = "superpixels"
    cube = check.real_array(fn, "cube", cube, keep_single=True)
    check.ndim(fn, "cube", cube, (3,), "a 3-D array rows x cols x bands")
    check.nonempty(fn, "cube", cube)
    cube = masking.take_bands(cube, masking.band_indices(fn, bands, cube.shape[2]), 2)
    valid = masking.valid_pixels(fn, "cube", cube, 2, mask, nodata)
    cube = positive_cube(fn, cube, valid, nonpositive)
    rows, cols, _ = cube.shape
    if guide is None:
        guide = cube.mean(axis=2)
    guide = check.real_array(fn, "guide", guide, keep_single=True)
    check.ndim(fn, "guide", guide, (2,), "a 2-D array rows x cols")
    if guide.shape != (rows, cols):
        raise ValueError(f"{fn}: guide has shape {guide.shape} but the cube's rows x cols are {(rows, cols)}")
    check.finite(fn, "guide", guide if valid is None else guide[valid])
    guide = guide.astype(cube.dtype, copy=False)
    n_segments = check.integer(fn, "n_segments", n_segments, 1, rows * cols)
    n_iterations = check.integer(fn, "n_iterations", n_iterations, 0, MAX_ITERATIONS)
    compactness = check.real_between(fn, "compactness", compactness, 0.0, MAX_COMPACTNESS)
    _progress.check(fn, progress)

    plugin = _plugins.load("slic_segment", plugin_dir)
    inputs = (guide, float(n_segments), float(n_iterations), cube) + (() if valid is None else (valid,))
    if compactness > 0:
        # After the mask, which an empty array stands in for.
        inputs = inputs[:4] + (inputs[4:] or (np.empty((0, 0)),)) + (compactness,)
    with _plugins.thread_cap(threads, fn), _progress.reporting(fn, progress, "segment", unit="iteration") as report:
        label_map, count = plugin(*inputs, nout=2, progress=report.call)
    return np.rint(label_map).astype(np.int64), int(count[0, 0])


def positive_cube(fn: str, cube: np.ndarray, valid: np.ndarray | None, nonpositive: str) -> np.ndarray:
    """``cube`` as the spectral term can take it: itself when every value
    used is > 0, else refused or clipped as ``nonpositive`` says (see
    ``superpixels``); only the pixels of ``valid`` (None: all) count."""
    if nonpositive not in NONPOSITIVE:
        raise ValueError(f"{fn}: nonpositive must be one of {', '.join(map(repr, NONPOSITIVE))}, got {nonpositive!r}")
    data = cube if valid is None else cube[valid]
    low = int(np.count_nonzero(data <= 0))
    if not low:
        return cube
    top = float(data.max())
    if nonpositive == "refuse" or top <= 0:
        why = "" if top > 0 else ", and none is > 0 to clip to"
        raise ValueError(f"{fn}: cube must be strictly positive (the spectral term takes logarithms of band "
                         f"ratios), found {low} values <= 0, the smallest {float(data.min()):g}{why}; "
                         + ("pass nonpositive='clip' to raise them to a floor, or offset the cube"
                            if top > 0 else "offset the cube"))
    floor = cube.dtype.type(FLOOR_SHARE * top)
    raised = int(np.count_nonzero(data < floor))
    _notes.note(f"{fn}: {raised} values below {float(floor):g} ({FLOOR_SHARE:g} of the largest, {top:g}) raised to "
                f"it, {low} of them <= 0; pass nonpositive='refuse' to refuse such a cube instead")
    return np.maximum(cube, floor)
