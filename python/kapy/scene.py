"""A synthetic hyperspectral scene whose truth is known exactly.

The scene follows the linear mixing model: every clean pixel is its abundance
vector times the endmember spectra, the abundances lie on the simplex
(non-negative, summing to one), and Gaussian noise of a chosen standard
deviation is added on top: one level for every band, or a level per band as
real sensors have (noisier where the light is weak). Optionally a few bands
hold nothing but noise (as the bands of strong water absorption do), and the
image is a tilted swath on its map grid, with no data outside it.

The image is cut into regions by a warped Voronoi partition, so region
boundaries are sharp but curved, and each region has its own typical mixture,
dominated by one endmember. Inside a region the mixture drifts smoothly, so the
abundance maps are piecewise smooth: smooth inside the regions, discontinuous
across their boundaries. The region map is the ground truth for segmentation.

Everything is drawn from one ``numpy.random.Generator`` seeded by the caller,
so a seed and a size give the same scene on every machine. Arrays are float64
in the shapes users hold: cubes rows x cols x bands, endmembers bands x p,
abundances rows x cols x p, region map rows x cols (int, 1-based labels).

``kapy.write_scene`` writes a scene as the files a user gets from a sensor
(an ENVI cube with its metadata and map projection) and its truth beside it.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _renamed

__all__ = ["Scene", "make_scene"]

# Spectra live on a visible to short-wave infrared axis; only the shape of
# the curves matters, the wavelengths label the plots.
_WAVELENGTH_RANGE_NM = (400.0, 2500.0)

# Reflectance-like range of the endmembers. The floor keeps every clean value
# well above zero: the superpixel distance takes logarithms of band ratios.
_SPECTRUM_FLOOR = 0.12
_SPECTRUM_CEIL = 0.92

# Endmembers closer than this spectral angle are redrawn, so that unmixing
# stays well conditioned and every endmember is identifiable.
_MIN_ENDMEMBER_ANGLE_RAD = 0.12

# A bad band is noise of this spread around a dark level and no signal at all.
_BAD_BAND_LEVEL = 0.05
_BAD_BAND_SPREAD = 0.1


@dataclass(frozen=True)
class Scene:
    """A synthetic scene and its truth.

    Attributes
    ----------
    clean : (rows, cols, bands) ndarray of float64
        Abundances times endmembers.
    noisy : (rows, cols, bands) ndarray of float64
        ``clean`` plus independent Gaussian noise of standard deviation
        ``sigma`` (per band when ``sigma`` is an array); the bad bands
        hold noise alone, and pixels outside the swath are NaN.
    endmembers : (bands, p) ndarray of float64
        One spectrum per column.
    abundances : (rows, cols, p) ndarray of float64
        Every pixel on the simplex.
    regions : (rows, cols) ndarray of int64
        The region map, labels 1 .. n_regions.
    wavelengths_nm : (bands,) ndarray of float64
        The band centres (for plots).
    sigma : float or (bands,) ndarray of float64
        The noise standard deviation that was added: one level, or one
        per band.
    seed : object
        The seed the scene was drawn from.
    bad_bands : (bands,) ndarray of bool
        True for a band of noise alone.
    valid : (rows, cols) ndarray of bool
        True inside the swath (every pixel without one).
    """

    clean: np.ndarray
    noisy: np.ndarray
    endmembers: np.ndarray
    abundances: np.ndarray
    regions: np.ndarray
    wavelengths_nm: np.ndarray
    sigma: object
    seed: Any
    bad_bands: np.ndarray | None = None
    valid: np.ndarray | None = None

    @property
    def noise_levels(self) -> np.ndarray:
        """The standard deviation of the noise in every band (the bad bands'
        noise included), a float64 array."""
        levels = np.broadcast_to(np.asarray(self.sigma, dtype=np.float64), (self.shape[2],)).copy()
        if self.bad_bands is not None:
            levels[self.bad_bands] = _BAD_BAND_SPREAD
        return levels

    @property
    def shape(self) -> tuple[int, int, int]:
        """(rows, cols, bands) of the cubes."""
        return self.clean.shape

    @property
    def n_regions(self) -> int:
        """The number of regions of the region map."""
        return int(self.regions.max())

    @property
    def region_count(self) -> int:
        """``n_regions`` under its old name, for one more release."""
        warnings.warn("Scene.region_count is now Scene.n_regions; the old name goes in the next release",
                      DeprecationWarning, stacklevel=2)
        return self.n_regions


@_renamed.renamed(bands="n_bands", endmember_count="n_endmembers", region_count="n_regions")
def make_scene(seed: Any = 0, rows: int = 128, cols: int = 128, n_bands: int = 120, n_endmembers: int = 5,
               n_regions: int = 12, sigma: float | Sequence[float] = 0.04, *, bad_bands: Sequence[int] = (),
               swath_tilt_deg: float | None = None) -> Scene:
    """Draw a synthetic scene.

    Parameters
    ----------
    seed : optional
        Any value ``numpy.random.default_rng`` accepts; same seed, same scene.
    rows, cols : int, optional
        Image size in pixels, each at least 8.
    n_bands : int, optional
        Number of spectral bands, at least 10.
    n_endmembers : int, optional
        Number of endmembers p, from 2 to 8.
    n_regions : int, optional
        Number of regions of the region map, from 1 to rows * cols / 16.
    sigma : float or sequence of float, optional
        Standard deviation of the added Gaussian noise, >= 0, in the
        units of the spectra (reflectance from about 0.1 to 0.9): one
        number, or a sequence of one level per band.
    bad_bands : sequence of int, optional
        Indices of bands that hold noise alone (no signal).
    swath_tilt_deg : float, optional
        None for an image full of data; else the image is a
        swath crossing the map grid at this angle from north (between -45
        and 45 degrees), its width 70 % of the columns, and the pixels
        outside it hold no data (NaN in ``noisy``).

    Returns
    -------
    Scene
        The scene and its truth.

    Raises
    ------
    ValueError
        A size or count is out of its range, sigma is negative,
        not finite or of another length than the bands, a bad band is
        outside the bands, or the tilt is out of its range.
    """
    rows = _count("rows", rows, 8)
    cols = _count("cols", cols, 8)
    bands = _count("n_bands", n_bands, 10)
    endmember_count = _count("n_endmembers", n_endmembers, 2, 8)
    region_count = _count("n_regions", n_regions, 1, rows * cols // 16)
    sigma = _noise_sigma(sigma, bands)
    bad = _bad_band_mask(bad_bands, bands)

    rng = np.random.default_rng(seed)
    wavelengths = np.linspace(*_WAVELENGTH_RANGE_NM, bands)
    endmembers = _endmember_spectra(rng, wavelengths, endmember_count)
    regions = _region_map(rng, rows, cols, region_count)
    abundances = _abundance_maps(rng, regions, endmember_count)

    clean = abundances.reshape(-1, endmember_count) @ endmembers.T
    clean = clean.reshape(rows, cols, bands)
    noisy = clean + sigma * rng.standard_normal(clean.shape)
    # Drawn after the noise, so that a scene without bad bands is the same
    # scene it always was.
    if bad.any():
        noisy[:, :, bad] = _BAD_BAND_LEVEL + _BAD_BAND_SPREAD * rng.standard_normal((rows, cols, int(bad.sum())))
    valid = _swath(rows, cols, swath_tilt_deg)
    noisy[~valid] = np.nan
    return Scene(clean=clean, noisy=noisy, endmembers=endmembers, abundances=abundances, regions=regions,
                 wavelengths_nm=wavelengths, sigma=sigma, seed=seed, bad_bands=bad, valid=valid)


def _noise_sigma(sigma: float | Sequence[float], bands: int) -> float | np.ndarray:
    """A float, or a float64 array of one level per band."""
    levels = np.asarray(sigma, dtype=np.float64)
    if levels.ndim > 1 or (levels.ndim == 1 and levels.size != bands):
        raise ValueError(f"make_scene: sigma must be one number or one per band ({bands}), got shape {levels.shape}")
    if not np.all(np.isfinite(levels)) or np.any(levels < 0):
        raise ValueError(f"make_scene: sigma must be finite and >= 0, got {sigma}")
    return float(levels) if levels.ndim == 0 else levels


def _bad_band_mask(bad_bands: Sequence[int], bands: int) -> np.ndarray:
    """The bad bands as a boolean band mask; at least one band must stay good."""
    mask = np.zeros(bands, dtype=bool)
    for b in bad_bands:
        b = _count("bad_bands entry", b, 0, bands - 1)
        mask[b] = True
    if mask.all():
        raise ValueError(f"make_scene: every one of the {bands} bands is bad")
    return mask


def _swath(rows: int, cols: int, tilt_deg: float | None) -> np.ndarray:
    """Pixels inside a strip 70 % of the columns wide through the image's
    centre, at ``tilt_deg`` from the columns' direction."""
    if tilt_deg is None:
        return np.ones((rows, cols), dtype=bool)
    tilt = float(tilt_deg)
    if not -45.0 <= tilt <= 45.0:
        raise ValueError(f"make_scene: swath_tilt_deg must be from -45 to 45, got {tilt_deg}")
    r = np.arange(rows)[:, None] - (rows - 1) / 2.0
    c = np.arange(cols)[None, :] - (cols - 1) / 2.0
    angle = np.deg2rad(tilt)
    across = c * np.cos(angle) - r * np.sin(angle)
    return np.abs(across) <= 0.35 * cols


def _count(name: str, value: Any, low: int, high: int | None = None) -> int:
    """An int in [low, high]: TypeError for any other type, ValueError out of range."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"make_scene: {name} must be an int, got {type(value).__name__}")
    value = int(value)
    if value < low or (high is not None and value > high):
        bounds = f">= {low}" if high is None else f"from {low} to {high}"
        raise ValueError(f"make_scene: {name} must be {bounds}, got {value}")
    return value


def _endmember_spectra(rng: np.random.Generator, wavelengths: np.ndarray, count: int) -> np.ndarray:
    """Smooth spectra: a sloped baseline plus a few broad bumps and dips."""
    t = (wavelengths - wavelengths[0]) / (wavelengths[-1] - wavelengths[0])
    for _ in range(1000):
        spectra = np.empty((t.size, count))
        for j in range(count):
            curve = rng.uniform(-0.5, 0.5) * t + rng.uniform(-0.3, 0.3) * t**2
            for _ in range(rng.integers(2, 5)):
                centre, width = rng.uniform(0.0, 1.0), rng.uniform(0.05, 0.25)
                curve += rng.uniform(-1.0, 1.0) * np.exp(-0.5 * ((t - centre) / width) ** 2)
            curve -= curve.min()
            top = curve.max()
            curve = curve / top if top > 0 else curve
            low = rng.uniform(_SPECTRUM_FLOOR, 0.35)
            high = rng.uniform(0.6, _SPECTRUM_CEIL)
            spectra[:, j] = low + (high - low) * curve
        if _min_spectral_angle(spectra) >= _MIN_ENDMEMBER_ANGLE_RAD:
            return spectra
    raise RuntimeError("make_scene: could not draw distinct endmembers")  # not reached for sane sizes


def _min_spectral_angle(spectra: np.ndarray) -> float:
    """The smallest angle in radians between two of the columns."""
    unit = spectra / np.linalg.norm(spectra, axis=0)
    cosines = np.clip(unit.T @ unit, -1.0, 1.0)
    angles = np.arccos(cosines[np.triu_indices(spectra.shape[1], k=1)])
    return angles.min()


def _smooth_field(rng: np.random.Generator, rows: int, cols: int, terms: int = 4,
                  max_cycles: float = 2.0) -> np.ndarray:
    """A low-frequency random field of roughly unit amplitude: a sum of plane waves."""
    r = np.arange(rows)[:, None] / rows
    c = np.arange(cols)[None, :] / cols
    field = np.zeros((rows, cols))
    for _ in range(terms):
        fr, fc = rng.uniform(-max_cycles, max_cycles, size=2)
        phase = rng.uniform(0, 2 * np.pi)
        field += np.cos(2 * np.pi * (fr * r + fc * c) + phase)
    return field / np.sqrt(terms / 2.0)


def _region_map(rng: np.random.Generator, rows: int, cols: int, count: int) -> np.ndarray:
    """Nearest-seed partition of a smoothly warped image plane."""
    r = np.arange(rows)[:, None].astype(float)
    c = np.arange(cols)[None, :].astype(float)
    # The warp bends the straight Voronoi edges into curves; its amplitude is a
    # fraction of the mean region width so regions stay compact.
    amplitude = 0.15 * np.sqrt(rows * cols / count)
    warped_r = r + amplitude * _smooth_field(rng, rows, cols, terms=3, max_cycles=1.5)
    warped_c = c + amplitude * _smooth_field(rng, rows, cols, terms=3, max_cycles=1.5)
    seeds_r, seeds_c = _spread_seeds(rng, rows, cols, count)
    d2 = (warped_r[..., None] - seeds_r) ** 2 + (warped_c[..., None] - seeds_c) ** 2
    nearest = np.argmin(d2, axis=2)
    # Renumber 1..k in order of first appearance, dropping seeds that won no pixel.
    _, first, inverse = np.unique(nearest.ravel(order="F"), return_index=True, return_inverse=True)
    order = np.argsort(np.argsort(first))
    return (order[inverse] + 1).reshape((rows, cols), order="F").astype(np.int64)


def _spread_seeds(rng: np.random.Generator, rows: int, cols: int, count: int) -> tuple[np.ndarray, np.ndarray]:
    """Uniform seeds kept apart by dart throwing, so no region is tiny."""
    spacing = 0.6 * np.sqrt(rows * cols / count)
    seeds = []
    for _ in range(200 * count):
        if len(seeds) == count:
            break
        candidate = rng.uniform((0, 0), (rows, cols))
        if all(np.hypot(*(candidate - s)) >= spacing for s in seeds):
            seeds.append(candidate)
    while len(seeds) < count:  # the spacing was too ambitious for this size
        seeds.append(rng.uniform((0, 0), (rows, cols)))
    seeds = np.array(seeds)
    return seeds[:, 0], seeds[:, 1]


def _abundance_maps(rng: np.random.Generator, regions: np.ndarray, count: int) -> np.ndarray:
    """Per-region mixtures with a smooth drift, mapped onto the simplex by softmax."""
    rows, cols = regions.shape
    region_count = int(regions.max())
    # Each region leans on one endmember; cycling through them first makes
    # every endmember dominate somewhere.
    dominant = np.concatenate([rng.permutation(count), rng.integers(0, count, max(0, region_count - count))])
    logits = rng.normal(0.0, 0.6, size=(region_count, count))
    logits[np.arange(region_count), dominant[:region_count]] += rng.uniform(1.5, 2.5, region_count)
    drift = np.stack([_smooth_field(rng, rows, cols) for _ in range(count)], axis=2)
    z = logits[regions - 1] + 0.5 * drift
    z -= z.max(axis=2, keepdims=True)
    weights = np.exp(z)
    return weights / weights.sum(axis=2, keepdims=True)
