"""Noise level of every band of a cube, from the cube alone.

The default estimator regresses each band on all the others, pixel by pixel,
and takes the spread of what the others cannot explain (the multiple
regression of HySime: J. M. Bioucas-Dias and J. M. P. Nascimento,
"Hyperspectral subspace identification", IEEE TGRS 46(8), 2008). Neighbouring
bands of a spectrum are strongly correlated while the noise of one band is
independent of the others, so the residual of band i is its noise, once the
part of the signal that the other bands' noise hides is taken out. It needs
more pixels than bands, and it over-estimates a band that holds structure
no other band shares.

The cross-check works on each band alone: the median absolute value of the
finest diagonal Haar wavelet coefficients, divided by 0.6745 (the MAD of a
unit normal), as in D. L. Donoho and I. M. Johnstone, "Ideal spatial
adaptation by wavelet shrinkage", Biometrika 81(3), 1994. Fine texture counts
as noise there, so it over-estimates textured images; the two estimators err
in different places, which is what makes one a check on the other.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check
from . import _image
from . import masking

__all__ = ["estimate_noise", "band_levels"]

METHODS = ("regression", "wavelet")
# Median absolute deviation of a standard normal variable.
_MAD_NORMAL = 0.6744897501960817
# Pixels a regression needs per band, so that its residual has as many
# degrees of freedom as it has coefficients.
_PIXELS_PER_BAND = 2
# Wavelet coefficients a median needs to be a stable level.
_MIN_COEFFICIENTS = 64
# Pixel rows summed at a time, so that float64 copies of large float32
# cubes stay small.
_ROW_BLOCK = 64


@_image.accepts_image("cube", "plain")
def estimate_noise(cube: ArrayLike, mask: ArrayLike | None = None, *, nodata: float | None = None,
                   bands: Sequence[int] | ArrayLike | None = None, method: str = "regression") -> np.ndarray:
    """The standard deviation of the noise in every band of a cube.

    Parameters
    ----------
    cube : (rows, cols, bands) array_like or Image
        Real values (float32 is read in double precision); an Image's
        no-data pixels are left out (see ``kapy._image``).
    mask : (rows, cols) array_like of bool, optional
        True where the pixel holds data; only those pixels are used. Without
        a mask, pixels with a NaN count as having no data.
    nodata : float, optional
        A value that marks a pixel without data when every band used holds
        it (for example 0 or -9999 around a swath).
    bands : sequence of int or array_like of bool, optional
        The bands to estimate, as indices or a boolean band mask (a file's
        bad-band list); the others come back as NaN.
    method : {'regression', 'wavelet'}, optional
        'regression' regresses each band on the others and needs at least
        twice as many valid pixels as bands used; 'wavelet' works on each
        band alone, from its finest diagonal wavelet coefficients.

    Returns
    -------
    (bands,) ndarray of float64
        One level per band, in the units of ``cube``.

    Raises
    ------
    TypeError, ValueError
        Naming the argument, for a bad cube, mask, nodata, bands or method,
        or too few valid pixels for the method.
    """
    fn = "estimate_noise"
    cube = check.real_array(fn, "cube", cube, keep_single=True)
    check.ndim(fn, "cube", cube, (3,), "a 3-D array rows x cols x bands")
    check.nonempty(fn, "cube", cube)
    if method not in METHODS:
        raise ValueError(f"{fn}: method must be one of {', '.join(METHODS)}, got {method!r}")
    band_count = cube.shape[2]
    index = masking.band_indices(fn, bands, band_count)
    work = masking.take_bands(cube, index, 2)
    valid = masking.valid_pixels(fn, "cube", work, 2, mask, nodata)
    return masking.put_bands(band_levels(fn, work, valid, method), index, band_count)


def band_levels(func: str, cube: np.ndarray, valid: np.ndarray | None, method: str = "regression") -> np.ndarray:
    """Noise level per band of a cube already checked.

    Parameters
    ----------
    func : str
        The name the caller's errors start with.
    cube : (rows, cols, bands) ndarray
        Finite where ``valid`` is True.
    valid : (rows, cols) ndarray of bool or None
        The pixels to use; None for all.
    method : {'regression', 'wavelet'}, optional
        As for ``estimate_noise``.

    Returns
    -------
    (bands,) ndarray of float64
        One level per band.

    Raises
    ------
    ValueError
        Too few bands or valid pixels for the method.
    """
    if method == "wavelet":
        return _wavelet_levels(func, cube, valid)
    return _regression_levels(func, cube, valid)


def _valid_row_blocks(cube, valid):
    """The valid pixels of the cube as float64 pixel x band blocks, a few
    rows of the image at a time, always in the same order (views of the
    caller's cube where no conversion is needed: read them only)."""
    rows, _, band_count = cube.shape
    for r0 in range(0, rows, _ROW_BLOCK):
        block = np.asarray(cube[r0:r0 + _ROW_BLOCK], dtype=np.float64).reshape(-1, band_count)
        if valid is not None:
            block = block[valid[r0:r0 + _ROW_BLOCK].ravel()]
        yield block


def _regression_levels(func, cube, valid):
    band_count = cube.shape[2]
    pixel_count = cube.shape[0] * cube.shape[1] if valid is None else int(np.count_nonzero(valid))
    if band_count < 2:
        raise ValueError(f"{func}: the regression estimate needs at least 2 bands, got {band_count}; "
                         f"use method=\"wavelet\"")
    if pixel_count < _PIXELS_PER_BAND * band_count:
        raise ValueError(f"{func}: cube has {pixel_count} valid pixels, too few to estimate the noise of "
                         f"{band_count} bands by regression (at least {_PIXELS_PER_BAND * band_count} needed)")

    mean = sum(block.sum(axis=0) for block in _valid_row_blocks(cube, valid)) / pixel_count
    gram = np.zeros((band_count, band_count))
    for block in _valid_row_blocks(cube, valid):
        centred = block - mean
        gram += centred.T @ centred

    # The residual sum of squares of band i against the others is 1 / (G^-1)_ii
    # for the centred Gram matrix G. Working on the correlation matrix keeps
    # bands of very different scales from spoiling the inverse; a constant
    # band has no noise and takes no part.
    spread = np.sqrt(np.diag(gram))
    used = spread > 0
    levels = np.zeros(band_count)
    used_count = int(np.count_nonzero(used))
    if used_count < 2:
        return levels
    s = spread[used]
    inverse_diagonal = _inverse_diagonal(gram[np.ix_(used, used)] / np.outer(s, s))
    # A mean and the other bands' coefficients were fitted: that many degrees
    # of freedom leave the residual.
    residual = s * s / (inverse_diagonal * (pixel_count - used_count))
    covariance = gram[np.ix_(used, used)] / (pixel_count - 1)
    levels[used] = np.sqrt(_remove_hidden_signal(residual, covariance, pixel_count))
    return levels


def _inverse_diagonal(symmetric):
    eigenvalues, vectors = np.linalg.eigh(symmetric)
    eigenvalues = np.maximum(eigenvalues, eigenvalues[-1] * np.finfo(np.float64).eps)
    return (vectors * vectors) @ (1.0 / eigenvalues)


# Rounds of the correction below; the levels settle within two or three.
_CORRECTION_ROUNDS = 3


def _remove_hidden_signal(residual, covariance, pixel_count):
    """Noise variances from the regression residual variances.

    The other bands see the signal through their own noise, so they predict
    band i's signal only in part and its residual holds more than its noise:
    with the noise whitened, the residual variance is 1 / (1 - h_i), h_i
    being band i's weight in the signal subspace, each signal direction of
    eigenvalue mu counting with 1 - 1/mu. Without this the residual
    over-estimates most the quiet bands of cubes with few bands. Directions
    above the largest eigenvalue pure noise reaches, (1 + sqrt(bands /
    pixels))^2 (Marchenko and Pastur), count as signal.
    """
    band_count = residual.size
    edge = (1.0 + np.sqrt(band_count / pixel_count)) ** 2
    tiny = np.finfo(np.float64).tiny
    variance = residual
    for _ in range(_CORRECTION_ROUNDS):
        scale = np.sqrt(np.maximum(variance, tiny))
        eigenvalues, vectors = np.linalg.eigh(covariance / np.outer(scale, scale))
        signal = eigenvalues > edge
        weight = (vectors[:, signal] ** 2) @ (1.0 - 1.0 / eigenvalues[signal])
        variance = residual * (1.0 - weight)
    return variance


def _wavelet_levels(func, cube, valid):
    import pywt

    rows, cols, band_count = cube.shape
    even_rows, even_cols = rows - rows % 2, cols - cols % 2
    if even_rows == 0 or even_cols == 0:
        raise ValueError(f"{func}: cube of {rows} x {cols} pixels is too small for the wavelet estimate")
    image = np.asarray(cube[:even_rows, :even_cols], dtype=np.float64)
    _, (_, _, diagonal) = pywt.dwt2(image, "haar", mode="periodization", axes=(0, 1))
    if valid is None:
        usable = np.ones(diagonal.shape[:2], dtype=bool)
    else:
        # A coefficient counts only when all four pixels under it hold data.
        usable = valid[:even_rows, :even_cols].reshape(even_rows // 2, 2, even_cols // 2, 2).all(axis=(1, 3))
    count = int(np.count_nonzero(usable))
    if count < _MIN_COEFFICIENTS:
        raise ValueError(f"{func}: cube has {count} whole 2 x 2 blocks of valid pixels, too few for the "
                         f"wavelet estimate (at least {_MIN_COEFFICIENTS} needed)")
    return np.median(np.abs(diagonal[usable]), axis=0) / _MAD_NORMAL
