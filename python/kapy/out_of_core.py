"""Work on a scene larger than memory: read a block of rows, solve it, write
it to the output file, and go on to the next, never holding the scene or
the result whole."""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import ArrayLike

from . import _image, _progress, io, masking
from .unmix import check_fewer_endmembers_than_bands, fcls, ncls

__all__ = ["unmix_image", "UNMIX_SOLVERS"]

# The solvers unmix_image takes, by name; the kapy command offers the same.
UNMIX_SOLVERS = ("fcls", "ncls")


def unmix_image(image: io.Image, endmembers: ArrayLike | io.Endmembers, output: str | os.PathLike, *, solver: str = "fcls",
                tol: float = 1e-9, nodata: float | None = None, band_names: Sequence[str] | None = None,
                threads: int | None = None, progress: bool | Callable[[int, int], None] = False,
                format: str | None = None, interleave: str = "bsq") -> None:
    """Unmix a scene one block of rows at a time into an abundance file.

    Each block is read (``Image.row_blocks``), unmixed and written through
    ``io.open_output`` before the next is read, so a scene far larger than
    memory is unmixed with a block's memory; pixels are solved
    independently, so the abundances are those of one call over the whole
    cube. The file appears only once complete.

    Parameters
    ----------
    image : Image
        The scene, as ``io.read_image`` reads it (with any band selection).
    endmembers : (bands, p) array_like or io.Endmembers
        One spectrum per column, on the image's bands; endmembers read from
        a file are put onto them by ``io.endmembers_for`` and name the
        output's bands.
    output : str or path-like
        The abundance file: float32 (see ``kapy._image.ABUNDANCE_DTYPE``),
        one band per endmember, NaN at the pixels without data and declared
        as its no-data value, the image's georeferencing; not the image's
        own file.
    solver : {'fcls', 'ncls'}, optional
        ``fcls``: non-negative abundances summing to one; ``ncls``:
        non-negative.
    tol : float, optional
        ``ncls``'s tolerance; not used by ``fcls``.
    nodata : float, optional
        A value that marks a pixel without data when every band holds it;
        by default the image's own.
    band_names : sequence of str, optional
        The output's band names; by default the endmember file's names, or
        "endmember 1" .. "endmember p".
    threads : int, optional
        Cap on the solver's worker threads.
    progress : bool or callable, optional
        One bar (or callable) counting the rows of every block.
    format, interleave : str, optional
        As for ``io.open_output``.

    Raises
    ------
    ValueError
        An unknown ``solver``.
    ImageFileError
        The scene cannot be read or the output written; an earlier file at
        ``output`` stays as it was.
    TypeError, ValueError
        Endmembers, pixels or options the solver refuses.

    Examples
    --------
    >>> image = kapy.read_image("scene.hdr")  # doctest: +SKIP
    >>> library = kapy.read_endmembers("library.sli")
    >>> kapy.unmix_image(image, library, "abundances.tif")
    """
    fn = "unmix_image"
    if solver not in UNMIX_SOLVERS:
        raise ValueError(f"{fn}: solver must be one of {', '.join(UNMIX_SOLVERS)}, got {solver!r}")
    nodata = image.nodata if nodata is None else nodata
    if isinstance(endmembers, io.Endmembers):
        band_names = endmembers.names if band_names is None else band_names
        endmembers = io.endmembers_for(endmembers, image)
    endmembers = np.asarray(endmembers)
    if endmembers.ndim != 2:
        # The output's band count is needed before the solver sees the endmembers.
        raise ValueError(f"{fn}: endmembers must be a 2-D array bands x p, got shape {endmembers.shape}")
    check_fewer_endmembers_than_bands(fn, endmembers)
    count = endmembers.shape[1]
    names = band_names if band_names is not None else io.endmember_names(count)
    rows, cols, _ = image.shape

    def solve(block, mask):
        if solver == "fcls":
            return fcls(endmembers, block, mask=mask, threads=threads)
        return ncls(endmembers, block, mask=mask, tol=tol, threads=threads)

    metadata = image.metadata.for_result(band_names=names, nodata=float("nan"))
    with io.open_output(output, (rows, cols, count), _image.ABUNDANCE_DTYPE, metadata,
                        format=format, interleave=interleave, inputs=[image.path]) as out, \
            _progress.reporting(fn, progress, "unmix", unit="row", total=rows) as report:
        for start, _, block in image.row_blocks():
            # A block may lie wholly outside the swath; the solvers refuse a
            # call without a pixel, the whole scene has some.
            valid = masking.valid_pixels(fn, image.path or "image", block, 2, nodata=nodata, allow_empty=True)
            if valid is not None and not valid.any():
                out.write_rows(start, np.full(block.shape[:2] + (count,), np.nan, dtype=_image.ABUNDANCE_DTYPE))
            else:
                out.write_rows(start, solve(block, valid).astype(_image.ABUNDANCE_DTYPE))
            report.show(start + block.shape[0], rows)
