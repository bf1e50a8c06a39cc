"""Endmembers found in the scene itself.

``endmembers(cube, n_endmembers=None, method="vca")`` returns the spectra of the n
purest materials of a scene as a bands x n matrix, ready for ``fcls`` and
``ncls``; with ``n=None`` the number is estimated from the data first
(``estimate_count``).

Methods:
    "vca": vertex component analysis (J. M. P. Nascimento, J. M. Bioucas-Dias,
        "Vertex component analysis: a fast algorithm to unmix hyperspectral
        data", IEEE TGRS 43(4), 2005). The pixels are projected onto the
        signal subspace; n times, the pixel furthest out along a random
        direction orthogonal to the endmembers found so far becomes the next
        one. Endmembers are projected pixels, so most of the noise is gone.
    "atgp": automatic target generation process (H. Ren, C.-I Chang,
        "Automatic spectral target recognition in hyperspectral imagery",
        IEEE TAES 39(4), 2003): the brightest pixel first, then each time the
        pixel with the largest residual after projecting out the endmembers
        found so far; no random draws. It works on the pixels projected onto
        their n leading singular vectors, which is where the endmembers come
        from too.
    "nfindr": N-FINDR (M. E. Winter, "N-FINDR: an algorithm for fast
        autonomous spectral end-member determination in hyperspectral data",
        Proc. SPIE 3753, 1999): in the (n - 1)-dimensional principal
        subspace, starting from ATGP's pixels, each endmember in turn is
        replaced by the pixel that makes the simplex of largest volume, until
        no replacement enlarges it. Endmembers are the pixels projected onto
        that subspace (plus the mean).
    "minvol": the vertices of the simplex of least volume that holds the
        pixels, found by the native plug-in ``minvol_endmembers`` (split
        augmented Lagrangian; plugins/unmixing/minvol.h says why that
        method): it needs no pure pixels, and a few stray pixels do not move
        it. Endmembers lie in the pixels' principal subspace, not on pixels.
        Better than the pure-pixel methods where no pixel is pure (the
        built-in scene: largest angle 5.6 against VCA's 5.7 degrees, and 0.5
        degrees on mixtures none over 80 % one material), worse where a
        material is dark and its pixels do not reach a vertex (Samson's
        water), which is why 'vca' stays the default (bench/count/README.md).

The count, when not given, comes from ``kapy.estimate_count`` (kapy/count.py).

Everything is deterministic: "vca" draws its directions from
``numpy.random.default_rng(seed)``.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check
from . import _finding, _image, _notes, _plugins, _progress, _renamed
from .count import estimate_count

__all__ = ["endmembers", "METHODS"]

METHODS = ("vca", "atgp", "nfindr", "minvol")


@_renamed.renamed(n="n_endmembers")
@_image.accepts_image("cube", "plain")
def endmembers(cube: ArrayLike, n_endmembers: int | None = None, method: str = "vca", *, seed: Any = 0,
               mask: ArrayLike | None = None, nodata: float | None = None,
               bands: Sequence[int] | ArrayLike | None = None, threads: int | None = None,
               progress: bool | Callable[[int, int], None] = False) -> np.ndarray:
    """The spectra of the ``n_endmembers`` purest materials of a scene.

    Parameters
    ----------
    cube : (rows, cols, bands) or (bands, N) array_like or Image
        A cube, or a pixel matrix; an Image's no-data pixels are never
        chosen (see ``kapy._image``).
    n_endmembers : int, optional
        How many endmembers, from 1 to min(bands, pixels); None estimates it
        with ``estimate_count`` (its default method; at least 2).
    method : {'vca', 'atgp', 'nfindr', 'minvol'}, optional
        See the module's description.
    seed : optional
        Any value ``numpy.random.default_rng`` accepts; 'vca' draws its
        directions from it, so the same seed gives the same endmembers.
    mask, nodata, bands : optional
        Which pixels and bands to use, as in ``fcls``; pixels without data
        are never chosen.
    threads : int, optional
        Cap on the worker threads of "minvol"'s plug-in, or None for all
        cores; the endmembers are the same for every thread count. The
        other methods run in numpy.
    progress : bool or callable, optional
        True for a bar on a terminal, or a callable(done, total) counting
        "minvol"'s iterations (see ``kapy._progress``); the other methods
        are done in moments and show none.

    Returns
    -------
    (bands, n) ndarray of float64
        One endmember spectrum per column, in the order found (only the
        bands used when ``bands`` is given).

    Raises
    ------
    TypeError, ValueError
        n_endmembers out of range, an unknown method, too few pixels with data, or
        non-finite values among them.
    """
    fn = "endmembers"
    if method not in METHODS:
        raise ValueError(f"{fn}: method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    _progress.check(fn, progress)
    Y = _finding.pixel_matrix(fn, cube, mask, nodata, bands)
    L, N = Y.shape
    if n_endmembers is None:
        n = max(2, min(estimate_count(Y), L, N))
        _notes.note(f"{fn}: n_endmembers={n}, counted by kapy.estimate_count; pass n_endmembers to set it")
    else:
        n = check.integer(fn, "n_endmembers", n_endmembers, 1)
        if n > min(L, N):
            raise ValueError(f"{fn}: n_endmembers must be at most the number of bands ({L}) and of pixels with "
                             f"data ({N}), got {n}")
    if method == "vca":
        indices, projected = _vca(Y, n, np.random.default_rng(seed))
        return np.asfortranarray(projected[:, indices])
    if method == "nfindr":
        indices, projected = _nfindr(Y, n)
        return np.asfortranarray(projected[:, indices])
    if method == "minvol":
        with _plugins.thread_cap(threads), \
                _progress.reporting(fn, progress, "endmembers", unit="iteration") as report:
            return _finding.minvol(fn, Y, n, report.call)
    basis = _top_vectors(Y, n)
    projected = basis @ (basis.T @ Y)
    return np.asfortranarray(projected[:, _atgp(projected, n)])


def _top_vectors(matrix, k):
    """The k leading left singular vectors of a bands x N matrix (via the
    bands x bands product, which is small), signs fixed so that each
    vector's largest entry is positive."""
    values, vectors = np.linalg.eigh(matrix @ matrix.T)
    vectors = vectors[:, np.argsort(values)[::-1][:k]]
    flip = np.sign(vectors[np.abs(vectors).argmax(axis=0), np.arange(k)])
    return vectors * np.where(flip == 0, 1.0, flip)


def _vca(Y, p, rng):
    """Indices of the p pixels VCA picks, and the projected pixels."""
    L, N = Y.shape
    mean = Y.mean(axis=1, keepdims=True)
    centred_basis = _top_vectors(Y - mean, p)
    centred = centred_basis.T @ (Y - mean)
    power_y = float(np.sum(Y**2)) / N
    power_x = float(np.sum(centred**2)) / N + float(mean.T @ mean)
    snr = 10.0 * np.log10(max(power_x - p / L * power_y, 1e-300) / max(power_y - power_x, 1e-300))
    if snr < 15.0 + 10.0 * np.log10(p):
        # Low SNR: project onto the (p - 1)-dimensional affine subspace
        # through the mean and lift by a constant, as the method prescribes.
        basis = centred_basis[:, : p - 1]
        reduced = centred[: p - 1]
        projected = basis @ reduced + mean
        lift = np.sqrt(np.max(np.sum(reduced**2, axis=0)))
        points = np.vstack([reduced, np.full((1, N), lift)])
    else:
        basis = _top_vectors(Y, p)
        reduced = basis.T @ Y
        projected = basis @ reduced
        direction = reduced.mean(axis=1)
        # The projective projection onto the plane of points whose product
        # with the mean direction is 1. A pixel without any component along
        # it (a black pixel of dark zeros) has no place on that plane: it
        # stays at the origin, where it is never the furthest out.
        along = direction @ reduced
        points = reduced / np.where(along > 0, along, np.inf)
    found = np.zeros((p, p))
    found[p - 1, 0] = 1.0
    indices = np.empty(p, dtype=np.int64)
    for i in range(p):
        w = rng.standard_normal(p)
        f = w - found @ (np.linalg.pinv(found) @ w)
        f /= np.linalg.norm(f)
        indices[i] = int(np.argmax(np.abs(f @ points)))
        found[:, i] = points[:, indices[i]]
    return indices, projected


def _atgp(Y, p):
    """Indices of the p pixels ATGP picks."""
    indices = [int(np.argmax(np.sum(Y**2, axis=0)))]
    while len(indices) < p:
        U = Y[:, indices]
        residual = Y - U @ np.linalg.lstsq(U, Y, rcond=None)[0]
        indices.append(int(np.argmax(np.sum(residual**2, axis=0))))
    return np.array(indices)


def _nfindr(Y, p):
    """Indices of the p pixels N-FINDR settles on, and the projected pixels."""
    N = Y.shape[1]
    mean = Y.mean(axis=1, keepdims=True)
    basis = _top_vectors(Y - mean, p - 1)
    reduced = basis.T @ (Y - mean)
    projected = basis @ reduced + mean
    points = np.vstack([np.ones((1, N)), reduced])  # the volume is |det| of p such columns
    indices = _atgp(projected, p)
    for _ in range(4 * p):
        changed = False
        for i in range(p):
            simplex = points[:, indices]
            # Replacing column i by v changes the determinant to c . v, with c
            # row i of the adjugate: one product gives every pixel's volume.
            cofactors = _adjugate_row(simplex, i)
            volumes = np.abs(cofactors @ points)
            best = int(np.argmax(volumes))
            if volumes[best] > volumes[indices[i]] * (1.0 + 1e-12):
                indices[i] = best
                changed = True
        if not changed:
            break
    return indices, projected


def _adjugate_row(matrix, i):
    """Row i of the adjugate of a square matrix (the cofactors of column i),
    also for a singular one."""
    p = matrix.shape[0]
    rest = np.delete(matrix, i, axis=1)
    return np.array([(-1.0) ** (i + k) * np.linalg.det(np.delete(rest, k, axis=0)) for k in range(p)])
