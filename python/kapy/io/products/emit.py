"""EMIT L2A reflectance and L1B radiance (NetCDF-4), as delivered.

The cube (``reflectance`` or ``radiance``) is downtrack x crosstrack x
bands, which is kapy's rows x cols x bands as it is. Band centres and
widths are in ``sensor_band_parameters`` (``wavelengths``, ``fwhm``, in nm),
with ``good_wavelengths`` (1 good, 0 not) in the reflectance files; pixels
without data hold the cube's ``_FillValue`` (-9999). The ``location`` group
holds the per-pixel ``lat``/``lon`` and the geometry lookup table
(``glt_x``, ``glt_y``) onto a north-up grid whose affine transform and CRS
are the root attributes ``geotransform`` and ``spatial_ref``.

A scene is read either as the swath is stored, georeferenced by latitude
and longitude tie points, or on the map grid through the GLT (``ortho``).
A companion mask file (EMIT_L2A_MASK, the same swath) turns the pixels its
flag bands mark (cloud, cirrus, water, spacecraft, ...) into no-data.
"""

from __future__ import annotations

import glob
import os
import re
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..errors import ImageFileError
from ..image import Georeference, Metadata, SceneHeader
from . import glt
from ._fields import is_hdf5, native, open_hdf5, product_line, require, require_attr, swath_georef, text_attr

__all__ = ["claims", "header", "read_rows", "mask_path_for"]

# The cube variable of each product, and the product's name for people.
CUBES = {"reflectance": "EMIT L2A reflectance", "radiance": "EMIT L1B radiance"}
FILL = -9999.0
# Granule names: EMIT_<level>_<kind>_<version>_<start time>_<orbit>_<scene>.nc
_GRANULE = re.compile(r"^EMIT_(L1B|L2A|L2B)_([A-Z]+)_(\d+)_(\d{8}T\d{6})_(\d+)_(\d+)\.nc$", re.IGNORECASE)


def claims(path: str) -> bool:
    """Whether ``path`` is an EMIT product file: a NetCDF-4 (HDF5) file that
    is named as EMIT names its granules or says so in its attributes."""
    if not path.lower().endswith(".nc") or not is_hdf5(path):
        return False
    if _GRANULE.match(os.path.basename(path)):
        return True
    with open_hdf5(path) as f:
        return any("EMIT" in text_attr(f, name) for name in ("title", "sensor", "instrument"))


@dataclass(frozen=True)
class _Layout:
    product: str
    cube: str
    swath: tuple[int, int, int]
    grid: tuple[int, int] | None


def _layout(f: Any, path: str, ortho: bool) -> _Layout:
    """Which product the file holds and its swath and grid sizes; an
    ImageFileError naming the field the product needs and lacks."""
    cube = next((name for name in CUBES if name in f), None)
    if cube is None:
        raise ImageFileError(path, "EMIT product: the required field 'reflectance' (L2A) or 'radiance' (L1B) "
                             "is missing")
    product = CUBES[cube]
    swath = tuple(int(n) for n in require(f, path, product, cube, ndim=3).shape)
    grid = None
    if ortho:
        gx = require(f, path, product, "location/glt_x", ndim=2)
        gy = require(f, path, product, "location/glt_y", ndim=2)
        if gx.shape != gy.shape:
            raise ImageFileError(path, f"{product}: 'location/glt_x' is {gx.shape} but 'location/glt_y' "
                                 f"is {gy.shape}")
        grid = (int(gx.shape[0]), int(gx.shape[1]))
    return _Layout(product, cube, swath, grid)


def header(path: str, *, ortho: bool = False, mask_file: str | bool | None = None) -> SceneHeader:
    """The scene header of an EMIT file, read from its attributes and small
    fields (not a pixel of the cube).

    Parameters
    ----------
    path : str
        The EMIT_L2A_RFL or EMIT_L1B_RAD file.
    ortho : bool, optional
        The map grid through the GLT instead of the swath.
    mask_file : str or bool, optional
        A companion mask file whose flagged pixels become no-data, or True
        for the one beside the file (see ``mask_path_for``).

    Returns
    -------
    SceneHeader

    Raises
    ------
    ImageFileError
        A field the product needs is missing or of another size, or the
        mask file does not match the swath.
    """
    with open_hdf5(path) as f:
        layout = _layout(f, path, ortho)
        product, (rows, cols, bands) = layout.product, layout.swath
        cube = f[layout.cube]
        wavelengths = _band_field(f, path, product, "wavelengths", bands)
        fwhm = _band_field(f, path, product, "fwhm", bands)
        good = f.get("sensor_band_parameters/good_wavelengths")
        bad = None if good is None else np.asarray(good[()]).reshape(-1) == 0
        if bad is not None and bad.size != bands:
            raise ImageFileError(path, f"{product}: 'sensor_band_parameters/good_wavelengths' has {bad.size} "
                                 f"entries for {bands} bands")
        fill = float(np.asarray(cube.attrs.get("_FillValue", FILL)).reshape(-1)[0])
        units = text_attr(f["sensor_band_parameters/wavelengths"], "units", "nm")
        acquired = text_attr(f, "time_coverage_start")
        if layout.grid is not None:
            georef = _grid_georef(f, path, product)
            grid = (f"orthorectified through the GLT onto {layout.grid[0]} x {layout.grid[1]} "
                    f"(swath {rows} x {cols})")
            shape = (layout.grid[0], layout.grid[1], bands)
        else:
            georef = _swath_georef(f, path, product, rows, cols)
            grid = f"swath {rows} x {cols} as stored (read with ortho for the map grid)"
            shape = (rows, cols, bands)
        dtype = cube.dtype
    masked = _mask_file(path, mask_file, (rows, cols))
    if masked:
        grid += f"; flagged pixels of {os.path.basename(masked)} as no-data"
    metadata = Metadata(wavelengths=wavelengths, wavelength_units="Nanometers" if units == "nm" else units,
                        fwhm=fwhm, bad_bands=bad, nodata=fill, georef=georef,
                        description=product_line(product, acquired, grid))
    return SceneHeader(path, shape, dtype, metadata, file_format="EMIT")


def read_rows(path: str, start: int, stop: int, *, ortho: bool = False,
              mask_file: str | bool | None = None) -> np.ndarray:
    """Rows ``start`` to ``stop`` of an EMIT scene, rows x cols x bands in
    native byte order: of the swath, or of the grid through the GLT
    (``ortho``), reading only the swath pixels those rows need.

    Arguments as for ``header``. Raises ImageFileError as ``header`` does,
    and for a GLT cell that names a pixel outside the swath."""
    masked = _mask_file(path, mask_file, None)
    with open_hdf5(path) as f:
        layout = _layout(f, path, ortho)
        cube = f[layout.cube]
        fill = float(np.asarray(cube.attrs.get("_FillValue", FILL)).reshape(-1)[0])
        rows, cols, bands = layout.swath
        if masked is not None:
            _check_mask_shape(path, masked, (rows, cols))
        if layout.grid is None:
            block = native(cube[start:stop])
            if masked is not None:
                block[_flagged(masked, start, stop, 0, cols)] = fill
            return block
        gx = f["location/glt_x"]
        glt_fill = gx.attrs.get("_FillValue")
        lookups = glt.glt_block(path, layout.product, gx[start:stop], f["location/glt_y"][start:stop], start,
                                (rows, cols), None if glt_fill is None else int(np.asarray(glt_fill).reshape(-1)[0]))

        def window(row0: int, row1: int, col0: int, col1: int) -> np.ndarray:
            slab = cube[row0:row1, col0:col1]
            if masked is not None:
                slab[_flagged(masked, row0, row1, col0, col1)] = fill
            return slab

        return glt.orthorectify_rows(lookups, (stop - start, layout.grid[1]), bands, cube.dtype.newbyteorder("="),
                                     fill, window, cols)


def mask_path_for(path: str) -> str:
    """The EMIT_L2A_MASK file of the same granule beside ``path`` (same
    start time, orbit and scene); an ImageFileError when there is none."""
    match = _GRANULE.match(os.path.basename(path))
    if match is None:
        raise ImageFileError(path, "cannot find the EMIT mask file beside it: the name is not an EMIT granule's "
                             "(EMIT_<level>_<kind>_<version>_<time>_<orbit>_<scene>.nc); name the mask file")
    time, orbit, scene = match.group(4, 5, 6)
    pattern = os.path.join(glob.escape(os.path.dirname(path)) or ".", f"EMIT_L2A_MASK_*_{time}_{orbit}_{scene}.nc")
    found = sorted(glob.glob(pattern))
    if not found:
        raise ImageFileError(path, f"no EMIT mask file beside it (looked for {os.path.basename(pattern)})")
    return found[-1]  # the newest version


def _mask_file(path: str, mask_file: str | bool | None, swath: tuple[int, int] | None) -> str | None:
    """The mask file asked for (checked against the swath when given), or None."""
    if mask_file is None or mask_file is False:
        return None
    masked = mask_path_for(path) if mask_file is True else os.fspath(mask_file)
    if swath is not None:
        _check_mask_shape(path, masked, swath)
    return masked


def _check_mask_shape(path: str, masked: str, swath: tuple[int, int]) -> None:
    """An ImageFileError unless the mask file covers the swath pixel for pixel."""
    with open_hdf5(masked) as f:
        shape = require(f, masked, "EMIT L2A mask", "mask", ndim=3).shape
        _flag_bands(f, masked)
    if tuple(shape[:2]) != tuple(swath):
        raise ImageFileError(masked, f"EMIT L2A mask: 'mask' covers {shape[0]} x {shape[1]} pixels but the swath "
                             f"of {os.path.basename(path)} is {swath[0]} x {swath[1]}; it is another granule's mask")


def _flag_bands(f: Any, path: str) -> np.ndarray:
    """The mask bands that are flags (cloud, cirrus, water, spacecraft,
    dilated cloud, aggregate), as indices; the others (AOD, water vapour)
    are estimates, not flags."""
    names = require(f, path, "EMIT L2A mask", "sensor_band_parameters/mask_bands", ndim=1)[()]
    names = [n.decode() if isinstance(n, bytes) else str(n) for n in names]
    flags = [i for i, name in enumerate(names) if name.strip().lower().endswith("flag")]
    if not flags:
        raise ImageFileError(path, f"EMIT L2A mask: no flag band among 'sensor_band_parameters/mask_bands' "
                             f"({', '.join(names)})")
    return np.array(flags)


def _flagged(masked: str, row0: int, row1: int, col0: int, col1: int) -> np.ndarray:
    """Which pixels of a swath window any flag marks (rows x cols of bool)."""
    with open_hdf5(masked) as f:
        flags = _flag_bands(f, masked)
        window = f["mask"][row0:row1, col0:col1]
    return np.any(window[:, :, flags] == 1, axis=2)


def _band_field(f: Any, path: str, product: str, name: str, bands: int) -> np.ndarray:
    """A per-band field of ``sensor_band_parameters`` as float64, checked to have one entry a band."""
    values = np.asarray(require(f, path, product, f"sensor_band_parameters/{name}", ndim=1)[()], dtype=np.float64)
    if values.size != bands:
        raise ImageFileError(path, f"{product}: 'sensor_band_parameters/{name}' has {values.size} entries for "
                             f"{bands} bands")
    return values


def _grid_georef(f: Any, path: str, product: str) -> Georeference:
    """The map grid's CRS and transform from the root attributes."""
    transform = np.asarray(require_attr(f, path, product, "geotransform"), dtype=np.float64).reshape(-1)
    if transform.size != 6:
        raise ImageFileError(path, f"{product}: attribute 'geotransform' has {transform.size} numbers, "
                             "expected 6 (GDAL order)")
    crs = text_attr(f, "spatial_ref") or None
    if crs is None:
        raise ImageFileError(path, f"{product}: the required attribute 'spatial_ref' is missing")
    return Georeference(crs=crs, transform=tuple(float(v) for v in transform))


def _swath_georef(f: Any, path: str, product: str, rows: int, cols: int) -> Georeference:
    """The swath's georeferencing: latitude/longitude tie points on WGS 84
    from ``location/lat`` and ``lon`` (nine pixels read)."""
    lat = require(f, path, product, "location/lat", ndim=2)
    lon = require(f, path, product, "location/lon", ndim=2)
    if lat.shape != (rows, cols) or lon.shape != (rows, cols):
        raise ImageFileError(path, f"{product}: 'location/lat' and 'lon' are {lat.shape} and {lon.shape}, "
                             f"the swath {rows} x {cols}")
    fill = lat.attrs.get("_FillValue")
    return swath_georef(lambda r, c: (lat[r, c], lon[r, c]), rows, cols,
                        None if fill is None else float(np.asarray(fill).reshape(-1)[0]))
