"""AVIRIS-NG and AVIRIS-3 L2 reflectance (ENVI), as delivered.

A flight line's files share its name, ``angYYYYMMDDtHHNNSS`` (AVIRIS-NG) or
``AV3YYYYMMDDtHHNNSS`` (AVIRIS-3), the UTC start of acquisition; the
reflectance is the ``_rfl`` (or ``_corr``) image, an ENVI file with band
centres and ``fwhm`` in its header. Beside it, ``_obs`` holds the
observation geometry and ``_loc`` the position of every pixel (longitude,
latitude on WGS 84 and elevation, three bands). A reflectance image with a
``map info`` is on a map grid; one without is the swath, which ``_loc``
georeferences.
"""

from __future__ import annotations

import functools
import glob
import os
import re
from dataclasses import replace

import numpy as np

from .. import envi
from ..errors import ImageFileError
from ..image import Georeference, SceneHeader
from ._fields import product_line, swath_georef

__all__ = ["claims", "header", "read_rows"]

_LINE = re.compile(r"^(ang|AV3)(\d{8})t(\d{6})", re.IGNORECASE)
_REFLECTANCE = re.compile(r"_(rfl|corr)(_|$)", re.IGNORECASE)
MISSIONS = {"ang": "AVIRIS-NG", "av3": "AVIRIS-3"}
# What the distributions store in pixels without data.
FILL = -9999.0


def claims(path: str) -> bool:
    """Whether ``path`` names an AVIRIS-NG or AVIRIS-3 reflectance image
    (header or data file) by its flight line's name."""
    name = os.path.basename(path)
    stem = name[:-4] if name.lower().endswith(".hdr") else name
    return bool(_LINE.match(stem) and _REFLECTANCE.search(stem))


def _flight_line(path: str) -> tuple[str, str, str]:
    """(flight line name, mission, acquisition time in ISO form) from the file name."""
    match = _LINE.match(os.path.basename(path))
    day, time = match.group(2), match.group(3)
    acquired = f"{day[:4]}-{day[4:6]}-{day[6:]}T{time[:2]}:{time[2:4]}:{time[4:]}Z"
    return match.group(0), MISSIONS[match.group(1).lower()], acquired


def _companion(path: str, kind: str, shape: tuple[int, int]) -> str | None:
    """The flight line's ``_obs`` or ``_loc`` header beside the image that
    covers its pixels, or None."""
    line = _flight_line(path)[0]
    folder = glob.escape(os.path.dirname(path)) or "."
    for candidate in sorted(glob.glob(os.path.join(folder, f"{glob.escape(line)}*_{kind}*.hdr"))
                            + sorted(glob.glob(os.path.join(folder, f"{glob.escape(line)}*_{kind.upper()}*.hdr")))):
        stem = os.path.basename(candidate)[:-4]
        if not re.search(rf"_{kind}(_|$)", stem, re.IGNORECASE) or "_ort" in stem.lower():
            continue
        if envi.envi_header(candidate).shape[:2] == shape:
            return candidate
    return None


def header(path: str) -> SceneHeader:
    """The scene header of an AVIRIS-NG or AVIRIS-3 reflectance image: the
    ENVI header's fields, the flight line's mission and time, and the
    ``_loc`` positions when the header has no map info. An ImageFileError
    as for ENVI files, or for a swath without a ``_loc`` file."""
    scene = envi.envi_header(path)
    rows, cols, _ = scene.shape
    _, mission, acquired = _flight_line(scene.path)
    meta = scene.metadata
    if meta.wavelengths is None or meta.fwhm is None:
        missing = "wavelength" if meta.wavelengths is None else "fwhm"
        raise ImageFileError(scene.path, f"{mission} L2 reflectance: the required header field '{missing}' is "
                             "missing")
    georef = meta.georef
    grid = f"map grid {rows} x {cols}"
    if georef is None or "map info" not in georef.envi_fields:
        loc = _companion(scene.path, "loc", (rows, cols))
        if loc is None:
            raise ImageFileError(scene.path, f"{mission} L2 reflectance: no 'map info' in the header and no _loc "
                                 f"file of {rows} x {cols} pixels beside it to georeference the swath")
        georef = _loc_georef(loc, rows, cols)
        grid = f"swath {rows} x {cols}, positions from {os.path.basename(loc)[:-4]}"
    obs = _companion(scene.path, "obs", (rows, cols))
    if obs is not None:
        grid += f"; observation geometry in {os.path.basename(obs)[:-4]}"
    metadata = replace(meta, nodata=FILL if meta.nodata is None else meta.nodata, georef=georef,
                       description=product_line(f"{mission} L2 reflectance", acquired, grid))
    return replace(scene, metadata=metadata)


def read_rows(path: str, start: int, stop: int) -> np.ndarray:
    """Rows ``start`` to ``stop``, as the ENVI reader reads them."""
    return envi.read_envi_rows(path, start, stop)


def _loc_georef(loc: str, rows: int, cols: int) -> Georeference:
    """Latitude/longitude tie points from a ``_loc`` file (its band names
    when they say which band is which, else longitude, latitude,
    elevation), reading the tie points' rows alone."""
    names = envi.envi_header(loc).metadata.band_names or ()
    lower = [n.lower() for n in names]
    lon_band = next((i for i, n in enumerate(lower) if "lon" in n), 0)
    lat_band = next((i for i, n in enumerate(lower) if "lat" in n), 1)
    read = functools.lru_cache(maxsize=3)(lambda r: envi.read_envi_rows(loc, r, r + 1)[0])
    return swath_georef(lambda r, c: (read(r)[c, lat_band], read(r)[c, lon_band]), rows, cols, FILL)
