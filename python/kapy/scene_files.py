"""A synthetic scene on disk: the file a sensor would deliver, and its truth.

    paths = kapy.write_scene("scene", kapy.make_scene(seed=0, sigma=levels, bad_bands=(40, 41),
                                                      swath_tilt_deg=12))
    truth = kapy.read_scene_truth("scene")          # a Scene again, read from the files

Layout of the folder:

    scene.hdr, scene.img        the noisy cube (float32, BSQ) with its wavelengths, band widths,
                                bad-band list (bbl), no-data value outside the swath and a map
                                projection
    truth/clean.hdr, .img       the clean cube (float64), on the same map grid
    truth/abundances.hdr, .img  the abundances (float64), one band per endmember
    truth/regions.tif           the region map (int32), a GeoTIFF on the same grid
    truth/endmembers.csv        the endmember spectra, the wavelengths in the first column
    truth/noise.csv             the noise level of every band and whether the band is bad
    truth/scene.json            the seed and the counts

Every file is read back with ``kapy.read_image`` / ``kapy.read_endmembers``,
so the truth can be compared with any result written on the same grid.
"""

from __future__ import annotations

import csv
import json
import os
from collections.abc import Sequence
from dataclasses import replace
from typing import Any

import numpy as np

from . import masking
from .io import (Georeference, Image, Metadata, endmember_names, read_endmembers, read_image, write_endmembers,
                 write_image)
from .scene import Scene

__all__ = ["write_scene", "read_scene_truth", "SCENE_FILE", "DEFAULT_CRS"]

SCENE_FILE = "scene.hdr"
TRUTH_FOLDER = "truth"
# A projected grid in metres (UTM zone 33 north) with 30 m pixels, so that
# every result can be checked for keeping a real map projection.
DEFAULT_CRS = "EPSG:32633"
_DEFAULT_ORIGIN = (500000.0, 4650000.0)
_DEFAULT_PIXEL_M = 30.0
_UNITS = "Nanometers"


def write_scene(folder: str | os.PathLike, scene: Scene, *, nodata: float = -9999.0, crs: Any = DEFAULT_CRS,
                origin: tuple[float, float] = _DEFAULT_ORIGIN,
                pixel_size: float = _DEFAULT_PIXEL_M) -> dict[str, str]:
    """Write a synthetic scene as a sensor's files, with its truth beside them.

    The noisy cube goes out as float32 ENVI with the scene's wavelengths (in
    nanometres), band widths, bad-band list and map projection; pixels
    outside the swath hold ``nodata`` in every band. The layout of the
    folder is in the module's description.

    Parameters
    ----------
    folder : str or path-like
        The folder to write into, made (with its parents) if missing;
        files already there of the same names are replaced.
    scene : Scene
        As ``kapy.make_scene`` draws it.
    nodata : float, optional
        The value written at every band of a pixel outside the swath, and
        named as the file's no-data value; finite.
    crs : str or object, optional
        The map projection: anything rasterio's ``CRS.from_user_input``
        takes ("EPSG:32633", WKT).
    origin : tuple of float, optional
        Map coordinates (x, y) of the upper left corner of the upper left
        pixel, in the projection's units.
    pixel_size : float, optional
        The pixels' side in the projection's units (metres for the
        default projection).

    Returns
    -------
    dict of str to str
        The path of every file written, by name: "scene", "clean",
        "abundances", "regions", "endmembers", "noise" and "about".

    Raises
    ------
    TypeError, ValueError
        ``nodata`` is not a finite number; ``crs`` is not a projection
        rasterio knows (its ``CRSError`` is a ValueError).
    ImageFileError
        A file that cannot be written.
    OSError
        The folder cannot be made.
    """
    from rasterio.crs import CRS

    nodata = float(nodata)
    if not np.isfinite(nodata):
        raise ValueError(f"write_scene: nodata must be a finite number, got {nodata}")
    rows, cols, bands = scene.shape
    georef = Georeference(crs=CRS.from_user_input(crs).to_wkt(),
                          transform=(float(origin[0]), float(pixel_size), 0.0, float(origin[1]), 0.0,
                                     -float(pixel_size)))
    wavelengths = np.asarray(scene.wavelengths_nm, dtype=np.float64)
    fwhm = np.full(bands, float(np.mean(np.diff(wavelengths))) if bands > 1 else 10.0)
    bad = np.zeros(bands, dtype=bool) if scene.bad_bands is None else np.asarray(scene.bad_bands, dtype=bool)
    valid = np.ones((rows, cols), dtype=bool) if scene.valid is None else np.asarray(scene.valid, dtype=bool)
    spectral = Metadata(wavelengths=wavelengths, wavelength_units=_UNITS, fwhm=fwhm, bad_bands=bad,
                        georef=georef, description=f"synthetic scene, seed {scene.seed}")

    truth = os.path.join(folder, TRUTH_FOLDER)
    os.makedirs(truth, exist_ok=True)
    paths = {"scene": os.path.join(folder, SCENE_FILE), "clean": os.path.join(truth, "clean.hdr"),
             "abundances": os.path.join(truth, "abundances.hdr"), "regions": os.path.join(truth, "regions.tif"),
             "endmembers": os.path.join(truth, "endmembers.csv"), "noise": os.path.join(truth, "noise.csv"),
             "about": os.path.join(truth, "scene.json")}

    noisy = np.where(valid[:, :, None], scene.noisy, nodata).astype(np.float32)
    write_image(paths["scene"], Image(noisy, replace(spectral, nodata=nodata)))
    write_image(paths["clean"], Image(scene.clean, spectral))
    names = endmember_names(scene.endmembers.shape[1])
    write_image(paths["abundances"], Image(scene.abundances, spectral.for_result(band_names=names)))
    write_image(paths["regions"], Image(scene.regions.astype(np.int32), spectral.for_result(band_names=["region"])))
    write_endmembers(paths["endmembers"], scene.endmembers, names=names, wavelengths=wavelengths,
                     wavelength_units=_UNITS)
    _write_table(paths["noise"], [f"wavelength ({_UNITS})", "sigma", "bad"],
                 np.column_stack([wavelengths, scene.noise_levels, bad.astype(np.float64)]))
    with open(paths["about"], "w", encoding="utf-8") as f:
        json.dump({"seed": _jsonable(scene.seed), "rows": rows, "cols": cols, "bands": bands,
                   "endmembers": len(names), "regions": scene.n_regions, "nodata": nodata,
                   "pixels_with_data": int(valid.sum())}, f, indent=2)
        f.write("\n")
    return paths


def read_scene_truth(folder: str | os.PathLike) -> Scene:
    """Read back the scene that ``write_scene`` wrote into ``folder``.

    Parameters
    ----------
    folder : str or path-like
        The folder ``write_scene`` wrote.

    Returns
    -------
    Scene
        The scene as the files hold it: ``noisy`` in float64 (from the
        float32 file) with NaN outside the swath, ``valid`` True inside
        it, ``sigma`` the per-band levels of the good bands and 0 in the
        bad ones (their own spread is in ``noise_levels``), and ``seed``
        as the JSON file holds it (a seed other than an int or a string
        was written as its repr).

    Raises
    ------
    ImageFileError
        A cube or the region map is missing or cannot be read.
    OSError
        The noise table or ``scene.json`` is missing or cannot be read.
    """
    image = read_image(os.path.join(folder, SCENE_FILE))
    noisy = masking.nodata_as_nan(np.array(image.data, dtype=np.float64), image.nodata)
    valid = ~np.isnan(noisy).all(axis=2)
    truth = os.path.join(folder, TRUTH_FOLDER)
    table = np.loadtxt(os.path.join(truth, "noise.csv"), delimiter=",", skiprows=1, ndmin=2)
    with open(os.path.join(truth, "scene.json"), encoding="utf-8") as f:
        about = json.load(f)
    bad = table[:, 2] != 0
    return Scene(clean=np.array(read_image(os.path.join(truth, "clean.hdr")).data, dtype=np.float64),
                 noisy=noisy,
                 endmembers=read_endmembers(os.path.join(truth, "endmembers.csv")).matrix,
                 abundances=np.array(read_image(os.path.join(truth, "abundances.hdr")).data, dtype=np.float64),
                 regions=np.array(read_image(os.path.join(truth, "regions.tif")).data[:, :, 0], dtype=np.int64),
                 wavelengths_nm=table[:, 0], sigma=np.where(bad, 0.0, table[:, 1]), seed=about["seed"],
                 bad_bands=bad, valid=valid)


def _write_table(path: str, header: Sequence[str], values: np.ndarray) -> None:
    """A CSV table with a header row, every value as the repr of a float so
    that it reads back exactly."""
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows([[repr(float(v)) for v in row] for row in values])


def _jsonable(seed: Any) -> Any:
    """The seed as JSON can hold it: ints, strings and None as they are,
    anything else (a SeedSequence, a list) as its repr."""
    return seed if isinstance(seed, (int, str)) or seed is None else repr(seed)
