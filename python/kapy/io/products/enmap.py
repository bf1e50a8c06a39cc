"""EnMAP L2A (a GeoTIFF ``SPECTRAL_IMAGE`` beside its ``METADATA.XML``), as
delivered.

All files of a product share one name up to a last ``-`` and a part of
their own: ``...-SPECTRAL_IMAGE.TIF``, ``...-METADATA.XML``,
``...-QL_QUALITY_CLOUD.TIF`` and so on. The GeoTIFF holds the map grid
(CRS, transform, no-data value) and the stored integers; the band
characterisation of the XML file (``specific/bandCharacterisation/bandID``)
gives each band's centre and width (nm) and the gain and offset that turn
the integers into reflectance. The quality layers are single-band GeoTIFFs
on the same grid, non-zero where they flag a pixel (cloud, haze, snow,
cirrus); ``QL_PIXELMASK`` flags defective pixels band by band, and a pixel
defective in any band is taken as without data.
"""

from __future__ import annotations

import os
import xml.etree.ElementTree as ElementTree
from dataclasses import replace

import numpy as np

from .. import raster
from ..errors import ImageFileError
from ..image import SceneHeader
from ._fields import product_line

__all__ = ["claims", "header", "read_rows", "QUALITY_LAYERS"]

PRODUCT = "EnMAP L2A"
IMAGE = "SPECTRAL_IMAGE"
# The quality layers that can be asked for as no-data, by the name used here.
QUALITY_LAYERS = {"cloud": "QL_QUALITY_CLOUD", "haze": "QL_QUALITY_HAZE", "snow": "QL_QUALITY_SNOW",
                  "cirrus": "QL_QUALITY_CIRRUS", "pixelmask": "QL_PIXELMASK"}
# The no-data value of a SPECTRAL_IMAGE whose GeoTIFF names none (the
# smallest int16, what the product stores outside its footprint).
STORED_NODATA = -32768.0


def claims(path: str) -> bool:
    """Whether ``path`` is an EnMAP product's SPECTRAL_IMAGE GeoTIFF or its
    METADATA.XML."""
    stem, ext = os.path.splitext(os.path.basename(path))
    return ((stem.upper().endswith("-" + IMAGE) and ext.lower() in (".tif", ".tiff"))
            or (stem.upper().endswith("-METADATA") and ext.lower() == ".xml"))


def _part(path: str, part: str, extension: str) -> str:
    """The product file whose own part is ``part`` (same shared name, any
    case of extension), or the name it would have."""
    base = os.path.basename(path)
    shared = base[:base.rfind("-")]
    folder = os.path.dirname(path)
    for ext in (extension.upper(), extension.lower()):
        candidate = os.path.join(folder, f"{shared}-{part}{ext}")
        if os.path.isfile(candidate):
            return candidate
    return os.path.join(folder, f"{shared}-{part}{extension.upper()}")


def image_path(path: str) -> str:
    """The SPECTRAL_IMAGE GeoTIFF of a product named by either of its files."""
    return path if os.path.splitext(path)[1].lower() in (".tif", ".tiff") else _part(path, IMAGE, ".TIF")


def _band_table(xml_path: str, image: str, bands: int) -> dict[str, np.ndarray]:
    """centre, fwhm, gain and offset per band from the XML's band characterisation."""
    if not os.path.isfile(xml_path):
        raise ImageFileError(image, f"{PRODUCT}: the product's METADATA.XML is missing (looked for "
                             f"{os.path.basename(xml_path)})")
    try:
        root = ElementTree.parse(xml_path).getroot()
    except ElementTree.ParseError as error:
        raise ImageFileError(xml_path, f"{PRODUCT}: not readable XML: {error}") from None
    entries = root.findall(".//bandCharacterisation/bandID")
    if not entries:
        raise ImageFileError(xml_path, f"{PRODUCT}: the required field 'bandCharacterisation/bandID' is missing")
    if len(entries) != bands:
        raise ImageFileError(xml_path, f"{PRODUCT}: 'bandCharacterisation' describes {len(entries)} bands, the "
                             f"image {os.path.basename(image)} has {bands}")
    table = {}
    for key, tag in (("centre", "wavelengthCenterOfBand"), ("fwhm", "FWHMOfBand"), ("gain", "GainOfBand"),
                     ("offset", "OffsetOfBand")):
        values = []
        for entry in entries:
            text = entry.findtext(tag)
            try:
                values.append(float(text))
            except (TypeError, ValueError):
                raise ImageFileError(xml_path, f"{PRODUCT}: field 'bandCharacterisation/bandID/{tag}' of band "
                                     f"{entry.get('number', '?')} must be a number, got {text!r}") from None
        table[key] = np.array(values)
    start = root.find(".//temporalCoverage/startTime")
    table["acquired"] = "" if start is None or not start.text else start.text.strip()
    return table


def _layers(image: str, quality: bool | str | tuple | list | None) -> list[tuple[str, str]]:
    """(name, file) of the quality layers asked for; an ImageFileError for
    an unknown name or a layer the product lacks."""
    if quality is None or quality is False:
        return []
    names = list(QUALITY_LAYERS) if quality is True else [quality] if isinstance(quality, str) else list(quality)
    out = []
    for name in names:
        key = str(name).strip().lower()
        if key not in QUALITY_LAYERS:
            raise ImageFileError(image, f"{PRODUCT}: unknown quality layer {name!r} (layers: "
                                 f"{', '.join(QUALITY_LAYERS)})")
        layer = _part(image, QUALITY_LAYERS[key], ".TIF")
        if not os.path.isfile(layer):
            raise ImageFileError(image, f"{PRODUCT}: the quality layer {QUALITY_LAYERS[key]} asked for is missing "
                                 f"(looked for {os.path.basename(layer)})")
        out.append((key, layer))
    return out


def header(path: str, *, quality: bool | str | tuple | list | None = None) -> SceneHeader:
    """The scene header of an EnMAP L2A product named by its SPECTRAL_IMAGE
    or METADATA.XML, the pixels as float32 reflectance.

    Parameters
    ----------
    path : str
        Either file.
    quality : bool or sequence of str, optional
        The quality layers whose flagged pixels become no-data: True for
        all of cloud, haze, snow, cirrus and pixelmask, or some of them.

    Raises
    ------
    ImageFileError
        A missing METADATA.XML, band characterisation or quality layer.
    """
    image = image_path(path)
    base = raster.raster_header(image)
    rows, cols, bands = base.shape
    table = _band_table(_part(image, "METADATA", ".XML"), image, bands)
    layers = _layers(image, quality)
    nodata = base.metadata.nodata
    grid = f"map grid {rows} x {cols}"
    if layers:
        grid += "; " + ", ".join(name for name, _ in layers) + " flags as no-data"
    metadata = replace(base.metadata, wavelengths=table["centre"], wavelength_units="Nanometers",
                       fwhm=table["fwhm"], nodata=STORED_NODATA if nodata is None else nodata,
                       description=product_line(PRODUCT + " reflectance", table["acquired"], grid))
    return SceneHeader(image, base.shape, np.dtype(np.float32), metadata, file_format="EnMAP")


def read_rows(path: str, start: int, stop: int, *, quality: bool | str | tuple | list | None = None) -> np.ndarray:
    """Rows ``start`` to ``stop`` as float32 reflectance (gain and offset
    applied), rows x cols x bands, stored no-data and flagged pixels as the
    no-data value. Arguments and errors as for ``header``."""
    image = image_path(path)
    stored = raster.raster_header(image).metadata.nodata
    nodata = STORED_NODATA if stored is None else stored
    counts = raster.read_raster_rows(image, start, stop)
    table = _band_table(_part(image, "METADATA", ".XML"), image, counts.shape[2])
    out = counts.astype(np.float32) * table["gain"].astype(np.float32) + table["offset"].astype(np.float32)
    if stored is not None:
        out[counts == stored] = nodata
    for _, layer in _layers(image, quality):
        flags = raster.read_raster_rows(layer, start, stop)
        if flags.shape[:2] != out.shape[:2]:
            raise ImageFileError(layer, f"{PRODUCT}: quality layer of {flags.shape[1]} columns for an image of "
                                 f"{out.shape[1]}")
        # A pixel defective in one band is no-data in all: kapy's no-data is
        # a pixel's, and a spectrum with a hole would pass for data.
        out[np.any(flags != 0, axis=2)] = nodata
    return out
