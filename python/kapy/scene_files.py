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

import csv
import json
import os
from dataclasses import replace

import numpy as np

from .io import Georeference, Image, Metadata, read_endmembers, read_image, write_image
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


def write_scene(folder, scene, *, nodata=-9999.0, crs=DEFAULT_CRS, origin=_DEFAULT_ORIGIN,
                pixel_size=_DEFAULT_PIXEL_M):
    """Write ``scene`` (a ``kapy.Scene``) into ``folder`` (made if missing).

    Args:
        nodata: the value written at every band of a pixel outside the swath
            (and named as the file's no-data value).
        crs: the map projection, anything rasterio's ``CRS.from_user_input``
            takes ("EPSG:32633", WKT).
        origin: map coordinates (x, y) of the upper left corner.
        pixel_size: the pixels' side in the projection's units.

    Returns:
        {name: path} for "scene" and every truth file.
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
    names = [f"endmember {j + 1}" for j in range(scene.endmembers.shape[1])]
    write_image(paths["abundances"], Image(scene.abundances, spectral.for_result(band_names=names)))
    write_image(paths["regions"], Image(scene.regions.astype(np.int32), spectral.for_result(band_names=["region"])))
    _write_table(paths["endmembers"], [f"wavelength ({_UNITS})"] + names,
                 np.column_stack([wavelengths, scene.endmembers]))
    _write_table(paths["noise"], [f"wavelength ({_UNITS})", "sigma", "bad"],
                 np.column_stack([wavelengths, scene.noise_levels, bad.astype(np.float64)]))
    with open(paths["about"], "w", encoding="utf-8") as f:
        json.dump({"seed": _jsonable(scene.seed), "rows": rows, "cols": cols, "bands": bands,
                   "endmembers": len(names), "regions": scene.region_count, "nodata": nodata,
                   "pixels_with_data": int(valid.sum())}, f, indent=2)
        f.write("\n")
    return paths


def read_scene_truth(folder):
    """The ``Scene`` written by ``write_scene`` into ``folder``, read from its
    files: ``noisy`` with NaN outside the swath, ``sigma`` the per-band
    levels of the good bands (the bad bands' own spread in ``noise_levels``)."""
    image = read_image(os.path.join(folder, SCENE_FILE))
    noisy = np.array(image.data, dtype=np.float64)
    valid = ~np.all(noisy == image.nodata, axis=2) if image.nodata is not None else np.ones(noisy.shape[:2], bool)
    noisy[~valid] = np.nan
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


def _write_table(path, header, values):
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows([[repr(float(v)) for v in row] for row in values])


def _jsonable(seed):
    return seed if isinstance(seed, (int, str)) or seed is None else repr(seed)
