"""How many materials a scene holds, three ways.

``estimate_count(cube, method="geometric")`` gives the number of endmembers;
with ``return_details=True`` every method's estimate, their spread and the
error curve that the geometric method reads.

Methods (all on the package's one noise rule, ``noise.band_levels``):
    "hysime": HySime (J. M. Bioucas-Dias, J. M. P. Nascimento,
        "Hyperspectral subspace identification", IEEE TGRS 46(8), 2008): the
        eigenvectors of the signal correlation (the pixels' correlation less
        the noise's) whose signal power exceeds twice their noise power.
    "hfc": the noise-whitened HFC test of virtual dimensionality (C.-I Chang,
        Q. Du, "Estimation of number of spectrally distinct signal sources in
        hyperspectral imagery", IEEE TGRS 42(3), 2004): in the data whitened
        by the noise, the directions whose correlation eigenvalue exceeds
        the covariance eigenvalue by more than a Neyman-Pearson threshold at
        a false-alarm rate of 1e-3.
    "geometric": the minimum-volume endmembers for k = 1..K, every pixel
        unmixed by FCLS, and the RMS residual r_k of each k (the error
        curve), all on the pixels whitened by their noise (each band divided
        by its level over the levels' RMS): on a log scale, the bend at k is the step down from k - 1
        over the step to k + 1, each step counted at least as the curve's
        slope over its last four (where one more endmember only fits
        noise); the count is the last k whose bend is at least half the
        sharpest.

Measured on Samson and synthetic scenes (bench/count/README.md): HySime and
HFC lean on the noise estimate, which regression puts far too low when the
noise is correlated between neighbouring bands; the curve does not, which is
why the geometric method is the default.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from . import _finding, _image, noise
from .unmix import fcls

__all__ = ["estimate_count", "COUNT_METHODS"]

COUNT_METHODS = ("geometric", "hysime", "hfc")
# The curve runs to this many endmembers at most, over this many pixels at
# most (an even spread of them, the same every call).
_LARGEST = 15
_CURVE_PIXELS = 10000
# One-sided normal quantile of the HFC test at a false-alarm rate of 1e-3.
_HFC_THRESHOLD = 3.090232306167813
# Steps at the curve's end that give the slope of fitting noise, and how
# sharp a bend must be, against the sharpest, to count.
_TAIL = 4
_BEND_SHARE = 0.5


@_image.accepts_image("cube", "plain")
def estimate_count(cube: ArrayLike, method: str = "geometric", *, return_details: bool = False,
                   mask: ArrayLike | None = None, nodata: float | None = None,
                   bands: Sequence[int] | ArrayLike | None = None) -> int | dict[str, Any]:
    """The number of endmembers (materials) of a scene.

    Parameters
    ----------
    cube : (rows, cols, bands) or (bands, N) array_like or Image
        A cube, or a pixel matrix; an Image's no-data pixels are left out
        (see ``kapy._image``).
    method : {'geometric', 'hysime', 'hfc'}, optional
        See the module's description.
    return_details : bool, optional
        When True, a dict instead of the count: ``count`` and ``method`` (the
        one asked for), ``estimates`` (every method's count by name),
        ``spread`` (their smallest and largest), ``disagree`` (whether the
        largest is more than twice the smallest) and ``curve`` (the RMS
        residual for k = 1, 2, ... endmembers, in the cube's units after
        whitening: each band divided by its noise level over the levels'
        RMS).
    mask, nodata, bands : optional
        Which pixels and bands to use, as in ``fcls``.

    Returns
    -------
    int or dict
        From 0 to bands (at least 1 for 'geometric'), or the details.

    Raises
    ------
    TypeError, ValueError
        A bad cube, mask, nodata, bands or method, or too few pixels with
        data for the noise estimate.
    """
    fn = "estimate_count"
    if method not in COUNT_METHODS:
        raise ValueError(f"{fn}: method must be one of {', '.join(map(repr, COUNT_METHODS))}, got {method!r}")
    Y = _finding.pixel_matrix(fn, cube, mask, nodata, bands)
    levels = _noise_levels(fn, Y)
    if not return_details:
        if method == "geometric":
            return _knee(_error_curve(fn, Y, levels))
        return _hysime(Y, levels) if method == "hysime" else _hfc(Y, levels)
    curve = _error_curve(fn, Y, levels)
    estimates = {"geometric": _knee(curve), "hysime": _hysime(Y, levels), "hfc": _hfc(Y, levels)}
    low, high = min(estimates.values()), max(estimates.values())
    return {"count": estimates[method], "method": method, "estimates": estimates, "spread": (low, high),
            "disagree": high > 2 * low, "curve": curve}


def _noise_levels(fn, Y):
    # The pixels as a one-column cube, so the package's noise rule reads them.
    return noise.band_levels(fn, Y.T[:, None, :], None)


def _hysime(Y, levels):
    N = Y.shape[1]
    correlation = Y @ Y.T / N
    noise_cov = np.diag(levels**2)
    values, vectors = np.linalg.eigh(correlation - noise_cov)
    vectors = vectors[:, np.argsort(values)[::-1]]
    power = np.einsum("li,lk,ki->i", vectors, correlation, vectors)
    noise_power = np.einsum("li,lk,ki->i", vectors, noise_cov, vectors)
    return int(np.count_nonzero(power > 2.0 * noise_power))


def _whitened(Y, levels):
    # A band without noise would take an infinite weight; it carries signal alone.
    return Y / np.maximum(levels, np.finfo(float).tiny)[:, None]


def _hfc(Y, levels):
    N = Y.shape[1]
    white = _whitened(Y, levels)
    correlation = white @ white.T / N
    mean = white.mean(axis=1, keepdims=True)
    with_mean = np.sort(np.linalg.eigvalsh(correlation))[::-1]
    without = np.sort(np.linalg.eigvalsh(correlation - mean @ mean.T))[::-1]
    spread = np.sqrt(2.0 * (with_mean**2 + without**2) / N)
    return int(np.count_nonzero(with_mean - without > _HFC_THRESHOLD * spread))


def _error_curve(fn, Y, levels):
    """RMS residual of FCLS with the k minimum-volume endmembers, k = 1..K,
    K at most 15 and at most the directions the pixels span plus one; both
    found in the pixels whitened by their noise, so that the quiet bands
    weigh as much as the noisy ones (the residual is in the cube's units
    where the noise is of its RMS level)."""
    step = -(-Y.shape[1] // _CURVE_PIXELS)
    scale = np.sqrt(np.mean(levels**2))
    pixels = np.asfortranarray(_whitened(Y[:, ::step], levels / scale) if scale > 0 else Y[:, ::step])
    largest = min(_LARGEST, *pixels.shape)
    curve = []
    for k in range(1, largest + 1):
        try:
            E = _finding.minvol(fn, pixels, k)
        except ValueError:
            break  # the pixels span fewer directions: no simplex of k vertices
        residual = pixels - E @ fcls(E, pixels)
        curve.append(float(np.sqrt(np.mean(residual**2))))
    return np.array(curve)


def _knee(curve):
    if curve.size < 3:
        return int(curve.size)
    drops = -np.diff(np.log(np.maximum(curve, np.finfo(float).tiny)))
    floor = max(float(np.mean(drops[-_TAIL:])), 1e-12)
    steps = np.maximum(drops, floor)
    bends = steps[:-1] / steps[1:]
    # The last bend at least half as sharp as the sharpest: a scene whose
    # first materials differ much more than its last bends sharply early,
    # and the last of those bends is where the materials end.
    return int(np.flatnonzero(bends >= _BEND_SHARE * bends.max())[-1]) + 2
