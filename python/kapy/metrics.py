"""Quality figures for denoising, segmentation and unmixing results."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike

from . import _renamed

__all__ = ["psnr", "achievable_segmentation_accuracy", "block_segmentation", "abundance_rmse"]


# Rows of the reference taken at a time: a flight line's cube as one array
# of doubles, and its difference from the estimate, would be several times
# the memory of the cubes themselves.
_PSNR_ROWS = 64


def psnr(reference: ArrayLike, estimate: ArrayLike, peak: float | None = None, *,
         mask: ArrayLike | None = None) -> float:
    """Peak signal-to-noise ratio of ``estimate`` against ``reference``, in dB.

    Parameters
    ----------
    reference : array_like
        The noise-free data, of any shape.
    estimate : array_like
        The data to rate, of the same shape.
    peak : float, optional
        The peak value. By default the largest absolute value of the
        reference (over ``mask``), the usual choice for reflectance cubes
        whose values do not reach a fixed maximum.
    mask : array_like of bool, optional
        The leading axes of ``reference`` (rows x cols of a cube), True
        where a value counts; by default all do.

    Returns
    -------
    float
        The ratio in dB; ``inf`` for an exact estimate.

    Raises
    ------
    ValueError
        If the shapes differ, or the mask's shape is not the leading part
        of theirs.
    """
    reference = np.asanyarray(reference)
    estimate = np.asanyarray(estimate)
    if reference.shape != estimate.shape:
        raise ValueError(f"psnr: reference has shape {reference.shape} but estimate has shape {estimate.shape}")
    if mask is not None:
        mask = np.asarray(mask, dtype=bool)
        if mask.shape != reference.shape[:mask.ndim]:
            raise ValueError(f"psnr: mask has shape {mask.shape}, not the leading part of the data's "
                             f"{reference.shape}")
    if reference.ndim == 0:
        reference, estimate = reference[None], estimate[None]
    largest, squares, count = 0.0, 0.0, 0
    # A block of rows at a time, in doubles, so that no copy of the whole
    # data is made whatever its type or size.
    for start in range(0, reference.shape[0], _PSNR_ROWS):
        rows = slice(start, start + _PSNR_ROWS)
        ref = np.asarray(reference[rows], dtype=np.float64)
        est = np.asarray(estimate[rows], dtype=np.float64)
        if mask is not None:
            ref, est = ref[mask[rows]], est[mask[rows]]
        largest = max(largest, float(np.max(np.abs(ref), initial=0.0)))
        squares += float(np.sum((ref - est) ** 2))
        count += ref.size
    peak = largest if peak is None else peak
    mse = squares / count if count else float("nan")
    if mse == 0.0:
        return float("inf")
    return 10.0 * np.log10(peak * peak / mse)


def achievable_segmentation_accuracy(segments: ArrayLike, regions: ArrayLike) -> float:
    """The share of pixels a segmentation gets right when every segment takes
    the ground-truth region it overlaps most: the best accuracy any labelling
    built from whole segments can reach.

    Parameters
    ----------
    segments : (rows, cols) array_like of int
        Segment labels.
    regions : (rows, cols) array_like of int
        Ground-truth region labels.

    Returns
    -------
    float
        The accuracy, from 0 to 1; 1.0 means no segment crosses a region
        boundary.

    Raises
    ------
    ValueError
        If the shapes differ.
    """
    segments = np.asarray(segments)
    regions = np.asarray(regions)
    if segments.shape != regions.shape:
        raise ValueError(f"achievable_segmentation_accuracy: segments have shape {segments.shape} "
                         f"but regions have shape {regions.shape}")
    _, seg = np.unique(segments.ravel(), return_inverse=True)
    _, reg = np.unique(regions.ravel(), return_inverse=True)
    overlap = np.zeros((seg.max() + 1, reg.max() + 1), dtype=np.int64)
    np.add.at(overlap, (seg, reg), 1)
    return float(overlap.max(axis=1).sum()) / segments.size


@_renamed.renamed(segment_count="n_segments")
def block_segmentation(rows: int, cols: int, n_segments: int) -> np.ndarray:
    """A content-blind baseline: the image cut into equal rectangles.

    Parameters
    ----------
    rows, cols : int
        The image size.
    n_segments : int
        About how many rectangles to cut.

    Returns
    -------
    (rows, cols) ndarray of int64
        The rectangles' labels, 1 upward.
    """
    step = max(1.0, np.sqrt(rows * cols / max(1, n_segments)))
    per_row = max(1, int(round(cols / step)))
    per_col = max(1, int(round(rows / step)))
    r = np.minimum((np.arange(rows) * per_col) // rows, per_col - 1)
    c = np.minimum((np.arange(cols) * per_row) // cols, per_row - 1)
    return (r[:, None] * per_row + c[None, :] + 1).astype(np.int64)


def abundance_rmse(reference: ArrayLike, estimate: ArrayLike) -> float:
    """Root-mean-square error over all pixels and endmembers of two abundance
    arrays.

    Parameters
    ----------
    reference, estimate : array_like
        Abundances of the same shape (for example rows x cols x p).

    Returns
    -------
    float
        The error, in abundance units.

    Raises
    ------
    ValueError
        If the shapes differ.
    """
    reference = np.asarray(reference, dtype=np.float64)
    estimate = np.asarray(estimate, dtype=np.float64)
    if reference.shape != estimate.shape:
        raise ValueError(f"abundance_rmse: reference has shape {reference.shape} "
                         f"but estimate has shape {estimate.shape}")
    return float(np.sqrt(np.mean((reference - estimate) ** 2)))
