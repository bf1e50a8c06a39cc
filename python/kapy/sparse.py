"""Unmixing and matching against a spectral library.

A library is bands x m, one spectrum per column, and m may be far above the
band count: which of hundreds of library spectra are in a scene is a sparse
question. ``sparse_unmix`` answers it per pixel with non-negative abundances
that use few spectra (``sunsal_unmix``); ``match`` gives every pixel its
nearest spectrum (``spectral_match``). Pixels come and go in the layouts of
``kapy.fcls`` (a spectrum, bands x N or rows x cols x bands), with ``mask``,
``nodata`` and ``bands`` as there.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check
from . import _image
from . import _notes
from . import _plugins
from . import _progress
from .count import estimate_count
from .noise import estimate_noise
from .unmix import _pixel_grid, _solve_grid, check_scales, fcls, library_matrix, ncls

__all__ = ["sparse_unmix", "match", "default_lambda", "occurring", "MATCH_MEASURES", "OCCURS_ABUNDANCE",
           "OCCURS_FRACTION"]

MATCH_MEASURES = {"sam": 0.0, "sid": 1.0}

# Pixels sampled for the signal subspace: plenty for a handful of directions.
_SUBSPACE_SAMPLE = 100_000
# subspace="auto" counts the materials by the geometric curve on at most
# this many pixels (an even stride): on 10,000 it fits minimum-volume
# endmembers for 30-45 s, on 1,000 for about 3 s, and it counted the 4
# spectra of every synthetic draw of bench/sparse, where HySime and HFC on
# all the pixels counted 3 in some.
_COUNT_PIXELS = 1000

# A library spectrum occurs in a scene when it holds at least OCCURS_ABUNDANCE
# of some pixels, at least OCCURS_FRACTION of the pixels with data (and one
# pixel at least). Abundances below about 0.05 are within what noise of a
# few per cent per band makes of a pixel's fit against a library of
# near-alike spectra, and a spectrum found in a single pixel of thousands is
# more likely a fit of noise than a material.
OCCURS_ABUNDANCE = 0.05
OCCURS_FRACTION = 0.001


def occurring(abundances: ArrayLike) -> np.ndarray:
    """The library columns that occur (see ``OCCURS_ABUNDANCE``) in
    ``abundances``, pixels with data x m, in increasing order."""
    abundances = np.asarray(abundances)
    counts = (abundances >= OCCURS_ABUNDANCE).sum(axis=0)
    return np.flatnonzero(counts >= max(1, OCCURS_FRACTION * abundances.shape[0]))


def default_lambda(sigma: ArrayLike) -> float:
    """The weight of ||x||_1 that ``sparse_unmix`` takes without one: the
    noise energy of one band, the mean of sigma_l^2.

    A pixel's abundances sum to about 1, so lambda ||x||_1 is then worth
    about one band's share of the noise in 1/2 ||A x - y||^2 (whose noise
    part is about sum sigma_l^2 / 2, L bands' worth): small against what
    the noise does to the fit, so the abundances of the spectra that are
    there hardly move, yet it settles what the data leave open (of two fits
    equally good, the one with less abundance in all). Non-negativity does
    most of the selecting. A heavier weight costs more than it gains
    against a library of near-alike spectra: it favours whichever of two
    similar spectra is brighter (it needs less abundance) and drops dark
    materials first; on mixtures of USGS spectra at 30 dB, ten times this
    weight finds the mixed spectra less often than this one.

    Parameters
    ----------
    sigma : array_like
        The noise level of every band used (``kapy.estimate_noise``).

    Returns
    -------
    float
        mean(sigma**2).
    """
    sigma = np.asarray(sigma, dtype=np.float64)
    return float(np.mean(sigma ** 2))


def _noise_of(fn, grid):
    """Noise levels of the pixels of ``grid`` (any leading shape, bands
    last), by kapy.estimate_noise on them as a column of pixels."""
    bands = grid.shape[-1]
    column = np.asarray(grid, dtype=np.float64).reshape(-1, 1, bands)
    try:
        return estimate_noise(column)
    except ValueError as error:
        raise ValueError(f"{fn}: lam is not given and the noise cannot be estimated ({error}); give lam") from None


def _subspace_candidates(library, grid, k):
    """The 2 k + 2 library columns nearest (smallest angle) to the k leading
    directions of the pixels, in increasing order."""
    bands = grid.shape[-1]
    pixels = np.asarray(grid).reshape(-1, bands)
    step = max(1, pixels.shape[0] // _SUBSPACE_SAMPLE)
    sample = np.asarray(pixels[::step], dtype=np.float64)
    basis = np.linalg.svd(sample.T, full_matrices=False)[0][:, :k]
    norms = np.linalg.norm(library, axis=0)
    unit = library / np.where(norms > 0, norms, 1.0)
    distance = np.linalg.norm(unit - basis @ (basis.T @ unit), axis=0)
    keep = min(library.shape[1], 2 * k + 2)
    return np.sort(np.argsort(distance, kind="stable")[:keep])


@_image.accepts_image("pixels", "abundances", spectra="library")
def sparse_unmix(library: ArrayLike, pixels: ArrayLike, lam: float | None = None, *, sum_to_one: bool = False,
                 subspace: int | str | None = "auto", refit: bool = True, tolerance: float = 1e-4, max_iterations: int = 1000,
                 return_residuals: bool = False, mask: ArrayLike | None = None, nodata: float | None = None,
                 bands: Sequence[int] | ArrayLike | None = None, threads: int | None = None,
                 progress: bool | Callable[[int, int], None] = False,
                 plugin_dir: str | os.PathLike | None = None) -> np.ndarray | tuple[np.ndarray, np.ndarray]:
    """Sparse non-negative abundances of a library's spectra in every pixel.

    Every pixel gets the x >= 0 minimising 1/2 ||A x - y||^2 + lam ||x||_1
    (and sum(x) = 1 with ``sum_to_one``), by ADMM in the ``sunsal_unmix``
    plug-in, pixels in blocks on every core.

    Parameters
    ----------
    library : (bands, m) array_like
        One spectrum per column, in the pixels' units; m may exceed the
        band count.
    pixels : (bands,), (bands, N) or (rows, cols, bands) array_like or Image
        A spectrum, a pixel matrix or a cube. An ``Image`` is unmixed
        without its no-data pixels and gives a float32 Image of abundances
        named after the library's spectra, a library read from a file put
        onto its wavelengths first (see ``kapy._image``).
    lam : float, optional
        >= 0, the weight of the l1 term. By default ``default_lambda`` of
        the noise ``kapy.estimate_noise`` finds in the pixels used.
    sum_to_one : bool, optional
        Add sum(x) = 1 (lam then changes nothing).
    subspace : int, 'auto' or None, optional
        The dimension k of the pixels' signal subspace (their number of
        materials): only the 2 k + 2 library spectra nearest to that
        subspace (the leading k singular vectors of the pixels) are unmixed
        and the others get 0: a spectrum that is in the scene lies in it up
        to noise, and dropping the rest keeps near-duplicates of a present
        spectrum from sharing its abundance. "auto" (the default): k is
        ``kapy.estimate_count`` of the pixels (of 1,000 of them evenly
        spread, or three per band, at most), given as a note (``KapyNote``);
        too few pixels to count leave the whole library, with a note. None
        turns the pruning off: every library spectrum is unmixed.
    refit : bool, optional
        True (the default): the abundances of the spectra that occur in the
        ADMM's answer (``occurring``: at least ``OCCURS_ABUNDANCE`` in
        ``OCCURS_FRACTION`` of the pixels; with a subspace of k dimensions,
        the k of them with the largest mean abundance, as k materials span
        k dimensions) are solved again without the l1
        term, by ``kapy.fcls`` on those spectra with ``sum_to_one`` and by
        ``kapy.ncls`` without, and every other spectrum gets 0: the l1 term
        shrinks the abundances it selects, and the refit undoes that
        shrinkage (the usual debiasing of an l1 fit). Skipped, with a note,
        when more spectra occur than bands are used (their least-squares
        abundances are not unique). False: the ADMM's abundances as they are.
    tolerance, max_iterations : optional
        Each pixel stops once its primal and dual residuals (abundance
        units) are at most ``tolerance``, or after ``max_iterations``.
    return_residuals : bool, optional
        Also return every pixel's primal residual, dual residual and
        iteration count of the ADMM (before any refit), in the pixel layout
        with 3 in the last place.
    mask, nodata, bands : optional
        Which pixels and bands to use, as in ``kapy.fcls``.
    threads : int, optional
        Cap on the worker threads, or None for all cores.
    progress : bool or callable, optional
        True for a bar on a terminal, or a callable(done, total) counting
        pixels.
    plugin_dir : str or path-like, optional
        Folder holding ``sunsal_unmix.so``, or None.

    Returns
    -------
    ndarray of float64, or (ndarray, ndarray) with return_residuals
        Abundances in the layout of the pixels: m, m x N or rows x cols x m,
        NaN where a pixel has no data.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named in the message with what was seen and what was expected.
    FileNotFoundError
        No plug-in file in ``plugin_dir``.
    """
    fn = "sparse_unmix"
    _progress.check(fn, progress)
    checked = library_matrix(fn, "library", library, bands)
    A = checked.used
    grid, restore = _pixel_grid(fn, "pixels", pixels, checked.band_count, mask=mask, nodata=nodata,
                                band_index=checked.band_index)
    check_scales(fn, A, grid)
    lam = _default_or_checked_lambda(fn, lam, grid)
    if not isinstance(sum_to_one, (bool, np.bool_)):
        raise TypeError(f"{fn}: sum_to_one must be True or False, got {sum_to_one!r}")
    if not isinstance(refit, (bool, np.bool_)):
        raise TypeError(f"{fn}: refit must be True or False, got {refit!r}")
    tolerance = check.positive_real(fn, "tolerance", tolerance)
    max_iterations = check.integer(fn, "max_iterations", max_iterations, 0, 1_000_000)
    columns = np.arange(A.shape[1])
    k = _subspace_dimension(fn, subspace, grid, A.shape[0])
    if k is not None:
        columns = _subspace_candidates(A, grid, k)
    used = np.asfortranarray(A[:, columns])
    m = A.shape[1]

    plugin = _plugins.load("sunsal_unmix", plugin_dir)

    def solve(matrix, progress_of_call):
        x, residuals = plugin(used, matrix, lam, float(sum_to_one), tolerance, float(max_iterations), nout=2,
                              progress=progress_of_call)
        full = np.zeros((m + (3 if return_residuals else 0), matrix.shape[1]))
        full[columns] = x
        if return_residuals:
            full[m:] = residuals
        return full

    with _plugins.thread_cap(threads, fn), _progress.reporting(fn, progress, "sparse unmix", unit="pixel",
                                                           total=grid.size // grid.shape[-1]) as report:
        raw = _solve_grid(grid, solve, report)
        if refit:
            _refit_occurring(fn, A, grid, raw, m, k, sum_to_one, threads)
    result = restore(raw)
    if not return_residuals:
        return result
    axis = 0 if result.ndim < 3 else 2
    abundances, residuals = np.split(result, [m], axis=axis)
    return abundances, residuals


def _subspace_dimension(fn, subspace, grid, bands):
    """The signal subspace's dimension for ``subspace`` (see
    ``sparse_unmix``), or None for the whole library."""
    if subspace is None:
        return None
    if isinstance(subspace, str):
        if subspace != "auto":
            raise ValueError(f"{fn}: subspace must be a whole number from 1 to {bands}, 'auto' or None, "
                             f"got {subspace!r}")
        pixels = np.asarray(grid).reshape(-1, bands)
        try:
            # The noise estimate under the count takes more pixels than bands.
            step = max(1, pixels.shape[0] // max(_COUNT_PIXELS, 3 * bands))
            k = min(estimate_count(np.ascontiguousarray(pixels[::step].T)), bands)
        except ValueError as error:
            _notes.note(f"{fn}: subspace='auto' cannot count the materials of {pixels.shape[0]} pixels ({error}); "
                        f"the whole library is unmixed (give subspace=k to prune)")
            return None
        _notes.note(f"{fn}: subspace={k} (kapy.estimate_count of the pixels): the library pruned to the "
                    f"{2 * k + 2} spectra nearest to their signal subspace; subspace=None unmixes every spectrum")
        return k
    return check.integer(fn, "subspace", subspace, 1, bands)


def _refit_occurring(fn, A, grid, raw, m, k, sum_to_one, threads):
    """Replace the abundances (the first m of ``raw``'s last axis, grid
    layout) by those of the spectra that occur (the k most abundant of them
    on average when k is not None) solved again without the l1 term: FCLS
    with ``sum_to_one``, NCLS without."""
    bands = grid.shape[-1]
    abundances = raw[..., :m].reshape(-1, m)
    support = occurring(abundances)
    if k is not None and support.size > k:
        # A near-alike of a present spectrum can take a large share of some
        # pixels in the l1 fit, but less than the present one on average;
        # refitted with it, the two trade abundance freely.
        means = abundances[:, support].mean(axis=0)
        support = np.sort(support[np.argsort(-means, kind="stable")[:k]])
    if support.size == 0:
        return
    if support.size > bands:
        _notes.note(f"{fn}: {support.size} library spectra occur but only {bands} bands are used, so their "
                    f"abundances cannot be refitted (not unique); the l1 fit's are kept (give subspace= to prune)")
        return
    pixels = np.asarray(grid).reshape(-1, bands).T
    solve = fcls if sum_to_one else ncls
    refitted = np.zeros_like(abundances)
    refitted[:, support] = solve(np.asfortranarray(A[:, support]), pixels, threads=threads).T
    raw[..., :m] = refitted.reshape(raw.shape[:-1] + (m,))


def _default_or_checked_lambda(fn, lam, grid):
    if lam is None:
        return default_lambda(_noise_of(fn, grid))
    return check.real_between(fn, "lam", lam, 0.0, np.finfo(np.float64).max)


@_image.accepts_image("pixels", "plain", spectra="library")
def match(library: ArrayLike, pixels: ArrayLike, measure: str = "sam", *, mask: ArrayLike | None = None,
          nodata: float | None = None, bands: Sequence[int] | ArrayLike | None = None, threads: int | None = None,
          progress: bool | Callable[[int, int], None] = False,
          plugin_dir: str | os.PathLike | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Every pixel's nearest library spectrum (``spectral_match``).

    Parameters
    ----------
    library : (bands, m) array_like
        One spectrum per column.
    pixels : (bands,), (bands, N) or (rows, cols, bands) array_like or Image
        A spectrum, a pixel matrix or a cube; an Image's no-data pixels
        are left out and a library read from a file is put onto its
        wavelengths first (see ``kapy._image``).
    measure : {'sam', 'sid'}, optional
        "sam": the spectral angle (radians); "sid": the spectral
        information divergence (values below 1e-6 of a spectrum's largest
        raised to that floor).
    mask, nodata, bands, threads, progress, plugin_dir : optional
        As in ``sparse_unmix``.

    Returns
    -------
    (index, value, margin)
        In the pixel layout (a number, N or rows x cols): the library
        column (from 0) of the nearest spectrum, the lowest on ties (int64,
        -1 where no data); its angle or divergence; the second nearest's
        value minus the nearest's (inf for a library of one; NaN where no
        data).

    Raises
    ------
    TypeError, ValueError
        A bad argument, named in the message with what was seen and what was expected.
    FileNotFoundError
        No plug-in file in ``plugin_dir``.
    """
    fn = "match"
    _progress.check(fn, progress)
    if measure not in MATCH_MEASURES:
        raise ValueError(f"{fn}: measure must be one of {', '.join(map(repr, MATCH_MEASURES))}, got {measure!r}")
    checked = library_matrix(fn, "library", library, bands)
    A = np.asfortranarray(checked.used)
    grid, restore = _pixel_grid(fn, "pixels", pixels, checked.band_count, mask=mask, nodata=nodata,
                                band_index=checked.band_index)
    plugin = _plugins.load("spectral_match", plugin_dir)

    def solve(matrix, progress_of_call):
        index, value, margin = plugin(A, matrix, MATCH_MEASURES[measure], nout=3, progress=progress_of_call)
        return np.vstack([index - 1.0, value, margin])

    with _plugins.thread_cap(threads, fn), _progress.reporting(fn, progress, "match", unit="pixel",
                                                           total=grid.size // grid.shape[-1]) as report:
        result = restore(_solve_grid(grid, solve, report))
    axis = 0 if result.ndim < 3 else 2
    index, value, margin = (np.take(result, k, axis=axis) for k in range(3))
    index = np.where(np.isnan(index), -1, index).astype(np.int64)
    if index.ndim == 0:
        return int(index), float(value), float(margin)
    return index, value, margin
