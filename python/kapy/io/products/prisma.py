"""PRISMA L2D surface reflectance (HDF-EOS5, .he5), as delivered.

The product holds two cubes, VNIR and SWIR, in the swath
``HDFEOS/SWATHS/PRS_L2D_HCO``, each band-interleaved by line (lines x bands
x samples) as unsigned 16-bit numbers. The band centres and widths are root
attributes (``List_Cw_Vnir``, ``List_Fwhm_Vnir``, and the SWIR's), with a
validity flag per band (``List_Cw_Vnir_Flags``); a centre of 0 marks a slot
the instrument does not use. Reflectance is ``min + DN (max - min) /
65535`` with the cube's ``L2ScaleVnirMin``/``Max`` (``L2ScaleSwirMin``/``Max``).
The grid is map-projected: ``Epsg_Code`` and the corners'
``Product_ULcorner_easting``/``northing`` and ``Product_LRcorner_*``.

The two cubes become one, in wavelength order. Where they overlap (about
920 to 1010 nm) the VNIR's bands are kept and the SWIR's dropped: they are
the same wavelengths measured twice, and the VNIR detector's are the less
noisy there.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..errors import ImageFileError
from ..image import Georeference, Metadata, SceneHeader
from ._fields import is_hdf5, open_hdf5, product_line, require, require_attr, swath_georef, text_attr

__all__ = ["claims", "header", "read_rows"]

PRODUCT = "PRISMA L2D"
SWATH = "HDFEOS/SWATHS/PRS_L2D_HCO"
CUBES = ("VNIR", "SWIR")
# Pixels outside the scene's footprint on the map grid: 0 in every band.
FILL = -9999.0
_FULL_SCALE = 65535.0


def claims(path: str) -> bool:
    """Whether ``path`` is a PRISMA L2D file: an HDF5 file (.he5) with the
    L2D swath or named as PRISMA names its L2D products."""
    if not path.lower().endswith((".he5", ".h5")) or not is_hdf5(path):
        return False
    if os.path.basename(path).upper().startswith("PRS_L2D"):
        return True
    with open_hdf5(path) as f:
        return SWATH in f


@dataclass(frozen=True)
class _Bands:
    """How the two cubes' bands make the merged cube."""

    cube: np.ndarray       # 0 VNIR, 1 SWIR, per merged band
    index: np.ndarray      # the band in its cube
    wavelengths: np.ndarray
    fwhm: np.ndarray
    bad: np.ndarray
    scales: tuple[tuple[float, float], tuple[float, float]]  # (min, max) per cube


def _bands(f: Any, path: str) -> _Bands:
    """The merged band order, from the band attributes and the cubes' sizes."""
    parts = []
    scales = []
    for k, name in enumerate(CUBES):
        title = name.capitalize()
        cube = require(f, path, PRODUCT, f"{SWATH}/Data Fields/{name}_Cube", ndim=3)
        count = cube.shape[1]
        centres = _band_attr(f, path, f"List_Cw_{title}", count)
        widths = _band_attr(f, path, f"List_Fwhm_{title}", count)
        flags = f.attrs.get(f"List_Cw_{title}_Flags")
        valid = np.ones(count, bool) if flags is None else np.asarray(flags).reshape(-1)[:count] != 0
        used = np.flatnonzero(centres > 0)
        parts.append((np.full(used.size, k), used, centres[used], widths[used], ~valid[used]))
        scales.append(tuple(float(np.asarray(require_attr(f, path, PRODUCT, f"L2Scale{title}{end}")).reshape(-1)[0])
                            for end in ("Min", "Max")))
    vnir_top = parts[0][2].max() if parts[0][2].size else -np.inf
    swir_kept = parts[1][2] > vnir_top
    parts[1] = tuple(a[swir_kept] for a in parts[1])
    merged = [np.concatenate([p[i] for p in parts]) for i in range(5)]
    order = np.argsort(merged[2], kind="stable")
    cube, index, centres, widths, bad = (a[order] for a in merged)
    return _Bands(cube.astype(np.int64), index.astype(np.int64), centres, widths, bad, tuple(scales))


def _band_attr(f: Any, path: str, name: str, count: int) -> np.ndarray:
    """A per-band root attribute as float64, one entry a band of its cube."""
    values = np.asarray(require_attr(f, path, PRODUCT, name), dtype=np.float64).reshape(-1)
    if values.size != count:
        raise ImageFileError(path, f"{PRODUCT}: attribute '{name}' has {values.size} entries for the cube's "
                             f"{count} bands")
    return values


def header(path: str) -> SceneHeader:
    """The scene header of a PRISMA L2D file: the merged cube's size and
    bands, the scale, the grid; not a pixel is read. An ImageFileError
    names a field the product needs and lacks, or cubes of two sizes."""
    with open_hdf5(path) as f:
        bands = _bands(f, path)
        vnir = f[f"{SWATH}/Data Fields/VNIR_Cube"].shape
        swir = f[f"{SWATH}/Data Fields/SWIR_Cube"].shape
        if (vnir[0], vnir[2]) != (swir[0], swir[2]):
            raise ImageFileError(path, f"{PRODUCT}: VNIR_Cube is {vnir[0]} x {vnir[2]} pixels but SWIR_Cube "
                                 f"{swir[0]} x {swir[2]}")
        rows, cols = vnir[0], vnir[2]
        georef = _georef(f, path, rows, cols)
        acquired = text_attr(f, "Product_StartTime")
    dropped = f"{vnir[1] + swir[1] - bands.cube.size} unused or overlapping bands left out"
    grid = f"VNIR and SWIR merged in wavelength order ({dropped}); map grid {rows} x {cols}"
    metadata = Metadata(wavelengths=bands.wavelengths, wavelength_units="Nanometers", fwhm=bands.fwhm,
                        bad_bands=bands.bad, nodata=FILL, georef=georef,
                        description=product_line(PRODUCT + " reflectance", acquired, grid))
    return SceneHeader(path, (rows, cols, int(bands.cube.size)), np.dtype(np.float32), metadata,
                       file_format="PRISMA", interleave="bil")


def read_rows(path: str, start: int, stop: int) -> np.ndarray:
    """Rows ``start`` to ``stop`` of the merged cube as float32 reflectance,
    rows x cols x bands; pixels 0 in every band of both cubes (outside the
    footprint) are the no-data value. Errors as for ``header``."""
    with open_hdf5(path) as f:
        bands = _bands(f, path)
        out = None
        empty = None
        for k, name in enumerate(CUBES):
            counts = f[f"{SWATH}/Data Fields/{name}_Cube"][start:stop]  # lines x bands x samples
            low, high = bands.scales[k]
            picked = bands.cube == k
            if out is None:
                out = np.empty((counts.shape[0], counts.shape[2], bands.cube.size), np.float32)
                empty = np.ones((counts.shape[0], counts.shape[2]), bool)
            empty &= ~np.any(counts != 0, axis=1)
            block = counts[:, bands.index[picked], :].transpose(0, 2, 1).astype(np.float32)
            out[:, :, picked] = np.float32(low) + block * np.float32((high - low) / _FULL_SCALE)
    out[empty] = FILL
    return out


def _georef(f: Any, path: str, rows: int, cols: int) -> Georeference:
    """The map grid from the EPSG code and corner coordinates; tie points
    from the geolocation fields when the product has no map corners."""
    corners = ("Product_ULcorner_easting", "Product_ULcorner_northing", "Product_LRcorner_easting",
               "Product_LRcorner_northing")
    if "Epsg_Code" in f.attrs and all(name in f.attrs for name in corners):
        from rasterio.crs import CRS

        epsg = int(np.asarray(f.attrs["Epsg_Code"]).reshape(-1)[0])
        x0, y0, x1, y1 = (float(np.asarray(f.attrs[name]).reshape(-1)[0]) for name in corners)
        # The corners are the outer corners of the corner pixels.
        dx, dy = (x1 - x0) / cols, (y1 - y0) / rows
        return Georeference(crs=CRS.from_epsg(epsg).to_wkt(), transform=(x0, dx, 0.0, y0, 0.0, dy))
    lat = require(f, path, PRODUCT, f"{SWATH}/Geolocation Fields/Latitude", ndim=2)
    lon = require(f, path, PRODUCT, f"{SWATH}/Geolocation Fields/Longitude", ndim=2)
    return swath_georef(lambda r, c: (lat[r, c], lon[r, c]), rows, cols)
