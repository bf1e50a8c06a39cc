"""ENVI files (a text header beside raw band data), through Spectral Python.

Spectral Python parses the header and maps the data file; it keeps every
header field as written, reads all three interleaves and both byte orders,
and hands back a memory map, so a scene larger than memory is read only where
a computation looks. What it accepts without complaint (an interleave it does
not know is taken as BSQ, a data file shorter than the header says fails only
on first access) is checked here first, field by field.
"""

from __future__ import annotations

import os
import warnings
from typing import Any

import numpy as np
from numpy.typing import DTypeLike

from ._raw import RawWriter
from .errors import ImageFileError, cause
from .image import Georeference, Image, Metadata, Scaling, SceneHeader

__all__ = ["read_envi", "envi_header", "read_envi_rows", "read_layout", "is_envi", "is_library", "envi_paths",
           "envi_header_fields", "EnviWriter"]

# ENVI data type codes kapy reads and writes; the complex ones (6, 9) have no
# meaning for any kapy computation.
DATA_TYPES = {1: np.uint8, 2: np.int16, 3: np.int32, 4: np.float32, 5: np.float64, 12: np.uint16,
              13: np.uint32, 14: np.int64, 15: np.uint64}
INTERLEAVES = ("bsq", "bil", "bip")
# "geo points" are a swath's tie points (pixel x, pixel y, latitude,
# longitude, ...), its georeferencing when it has no map grid.
GEOREF_FIELDS = ("map info", "coordinate system string", "projection info", "geo points")
# The fields that say where each value lies in the data file.
LAYOUT_FIELDS = ("samples", "lines", "bands", "data type", "interleave", "byte order", "header offset")
DATA_EXTENSIONS = (".img", ".dat", ".raw", ".bsq", ".bil", ".bip", ".sli")


def is_envi(path: str | os.PathLike) -> bool:
    """Whether the extension is an ENVI header's or one of its data files'."""
    return os.path.splitext(str(path))[1].lower() in (".hdr",) + DATA_EXTENSIONS


def envi_paths(path: str | os.PathLike) -> tuple[str, str]:
    """(header, data file) for a path naming either one of them; an
    ImageFileError naming what was looked for when one is missing."""
    path = str(path)
    base, ext = os.path.splitext(path)
    if ext.lower() == ".hdr":
        for candidate in [base] + [base + e for e in DATA_EXTENSIONS] + [base + e.upper() for e in DATA_EXTENSIONS]:
            if os.path.isfile(candidate):
                return path, candidate
        if not os.path.isfile(path):
            raise ImageFileError(path, "no such file")
        raise ImageFileError(path, f"no data file beside the header (looked for {os.path.basename(base)} with "
                             f"no extension or one of {', '.join(DATA_EXTENSIONS)})")
    for header in (path + ".hdr", base + ".hdr"):
        if os.path.isfile(header):
            if not os.path.isfile(path):
                raise ImageFileError(path, "no such file")
            return header, path
    if not os.path.exists(path):
        raise ImageFileError(path, "no such file")
    raise ImageFileError(path, f"no ENVI header beside the data file (looked for {os.path.basename(path)}.hdr "
                         f"and {os.path.basename(base)}.hdr)")


def envi_header_fields(header: str) -> dict[str, Any]:
    """The header's fields, keys in lower case, values as Spectral Python
    reads them (strings, lists of strings for braced values); an
    ImageFileError for a header that cannot be read or parsed (naming the
    field and line of a brace never closed), or that gives a field of the
    data's layout twice."""
    from spectral.io import envi

    _check_header_text(header)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return envi.read_envi_header(header)
    except (envi.EnviException, UnicodeDecodeError) as error:
        raise ImageFileError(header, f"not a readable ENVI header: {error}") from None
    except OSError as error:
        raise ImageFileError(header, f"cannot read: {cause(error)}") from None


def _check_header_text(header: str) -> None:
    """An ImageFileError for a header whose text a parser would misread
    silently or refuse without saying where: a field of the data's layout
    given twice with different values (the parser keeps the last), or a
    brace never closed."""
    try:
        with open(header, encoding="latin-1") as f:
            lines = f.read().splitlines()
    except OSError:
        return  # the parser names what cannot be read
    seen: dict[str, tuple[int, str]] = {}
    opened = None  # (field, line) of a braced value not yet closed
    for number, line in enumerate(lines, start=1):
        if opened is not None:
            if "}" in line:
                opened = None
            continue
        key, equals, value = line.partition("=")
        if not equals:
            continue
        key = key.strip().lower()
        if key in LAYOUT_FIELDS:
            given = value.strip().lower()
            if key in seen and seen[key][1] != given:
                raise ImageFileError(header, f"header field '{key}' is given twice, as {seen[key][1]!r} on line "
                                     f"{seen[key][0]} and as {given!r} on line {number}; it sets the data's "
                                     "layout, so keep the one that is right")
            seen.setdefault(key, (number, given))
        if value.strip().startswith("{") and "}" not in value:
            opened = (key, number)
    if opened is not None:
        raise ImageFileError(header, f"header field '{opened[0]}' opens a brace on line {opened[1]} that is "
                             "never closed")


def read_layout(path: str | os.PathLike) -> tuple[str, str, dict[str, Any], tuple[int, int, int], str, int]:
    """(header, data file, fields, (lines, samples, bands), interleave, byte order)
    of an ENVI file, every field the data layout depends on checked and the
    data file's length matched against them. Byte order is ENVI's code: 0
    little-endian, 1 big-endian. An ImageFileError names the field or the
    file that is wrong."""
    header_path, data_path = envi_paths(path)
    fields = envi_header_fields(header_path)
    rows, cols, bands, offset = (_count(header_path, fields, name, low) for name, low in
                                 (("lines", 1), ("samples", 1), ("bands", 1), ("header offset", 0)))
    dtype = _data_type(header_path, fields)
    interleave = _choice(header_path, fields, "interleave", INTERLEAVES)
    byte_order = int(_choice(header_path, fields, "byte order", ("0", "1")))
    expected = offset + rows * cols * bands * np.dtype(dtype).itemsize
    try:
        actual = os.path.getsize(data_path)
    except OSError as error:
        raise ImageFileError(data_path, f"cannot read: {cause(error)}") from None
    if actual != expected:
        raise ImageFileError(data_path, f"holds {actual} bytes, but the header {os.path.basename(header_path)} "
                             f"(lines {rows}, samples {cols}, bands {bands}, data type {fields['data type']}, "
                             f"header offset {offset}) needs {expected}")
    if not os.access(data_path, os.R_OK):
        raise ImageFileError(data_path, "cannot read: permission denied")
    return header_path, data_path, fields, (rows, cols, bands), interleave, byte_order


def is_library(fields: dict[str, Any]) -> bool:
    """Whether the header's file type is a spectral library."""
    return str(fields.get("file type", "")).strip().lower() == "envi spectral library"


def read_envi(path: str | os.PathLike) -> Image:
    """The scene of an ENVI header or data file, its data a read-only memory
    map; an ImageFileError for a bad header or data file, or for a spectral
    library (read as endmembers instead)."""
    layout = read_layout(path)
    header = _scene_header(layout)
    header_path, data_path, fields = layout[:3]
    from spectral.io import envi

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            spy_file = envi.open(header_path, data_path)
            cube = spy_file.open_memmap(interleave="bip")
    except (envi.EnviException, OSError, ValueError) as error:
        raise ImageFileError(data_path, f"cannot map the data: {error}") from None
    return header.image(cube, row_reader=_row_reader(layout, cube.dtype))


def envi_header(path: str | os.PathLike) -> SceneHeader:
    """What ``read_envi`` gives of a scene but its pixels, from the header
    (the data file's length checked against it, not read). Errors as for
    ``read_envi``."""
    return _scene_header(read_layout(path))


def read_envi_rows(path: str | os.PathLike, start: int, stop: int) -> np.ndarray:
    """Rows ``start`` to ``stop`` of every band of an ENVI scene, rows x
    cols x bands, by plain reads of those rows alone (see ``RowReader``).
    Errors as for ``read_envi``."""
    layout = read_layout(path)
    return _row_reader(layout, _file_dtype(layout))(start, stop)


def _scene_header(layout: tuple) -> SceneHeader:
    """The scene header of an ENVI file from its checked ``read_layout``;
    a spectral library is refused."""
    header_path, _, fields, (rows, cols, bands), interleave, byte_order = layout
    if is_library(fields):
        raise ImageFileError(header_path, "is a spectral library (file type), not a scene; "
                             "read it as endmembers")
    metadata = Metadata(
        wavelengths=_floats(header_path, fields, "wavelength", bands),
        wavelength_units=fields.get("wavelength units"),
        fwhm=_floats(header_path, fields, "fwhm", bands),
        bad_bands=_bad_bands(header_path, fields, bands),
        band_names=_names(header_path, fields, "band names", bands),
        nodata=_nodata(header_path, fields),
        georef=_georeference(fields),
        description=fields.get("description", ""))
    return SceneHeader(header_path, (rows, cols, bands), _file_dtype(layout), metadata, file_format="ENVI",
                       interleave=interleave, byte_order="big" if byte_order else "little",
                       scaling=_scaling(header_path, fields, bands))


def _scaling(path: str, fields: dict[str, Any], bands: int) -> Scaling | None:
    """The header's scale factors: its data gain and offset values (a
    calibration, band by band) where it has them, else its reflectance
    scale factor (stored = reflectance x factor); None for neither."""
    gain = _floats(path, fields, "data gain values", bands)
    offset = _floats(path, fields, "data offset values", bands)
    if gain is not None or offset is not None:
        names = " and ".join(n for n, v in (("data gain values", gain), ("data offset values", offset))
                             if v is not None)
        return Scaling.of(1.0 if gain is None else gain, 0.0 if offset is None else offset, names, bands)
    value = fields.get("reflectance scale factor")
    if value is None:
        return None
    try:
        factor = float(value)
    except (TypeError, ValueError):
        factor = float("nan")
    if not (np.isfinite(factor) and factor > 0):
        raise ImageFileError(path, f"header field 'reflectance scale factor' must be a number > 0, got {value!r}")
    return Scaling.of(1.0 / factor, 0.0, f"reflectance scale factor {factor:g}", bands)


def _file_dtype(layout: tuple) -> np.dtype:
    """The element type of an ENVI file from its ``read_layout``, in the file's byte order."""
    header_path, _, fields, _, _, byte_order = layout
    return np.dtype(_data_type(header_path, fields)).newbyteorder(">" if byte_order else "<")


def _row_reader(layout: tuple, dtype: np.dtype) -> RowReader:
    """The plain-read row reader of an ENVI file from its ``read_layout``."""
    header_path, data_path, fields, shape, interleave, _ = layout
    return RowReader(data_path, _count(header_path, fields, "header offset", 0), dtype, shape, interleave)


class RowReader:
    """Rows of a raw data file read with plain reads, rows x cols x bands."""

    def __init__(self, path: str, offset: int, dtype: np.dtype, shape: tuple[int, int, int],
                 interleave: str) -> None:
        self.path, self.offset, self.dtype, self.shape, self.interleave = path, offset, dtype, shape, interleave

    def __call__(self, start: int, stop: int) -> np.ndarray:
        """Rows [start, stop) as rows x cols x bands (a transposed view of
        what was read for BSQ and BIL)."""
        rows, cols, bands = self.shape
        count = stop - start
        size = self.dtype.itemsize
        with open(self.path, "rb", buffering=0) as f:
            if self.interleave == "bsq":
                out = np.empty((bands, count, cols), self.dtype)
                for b in range(bands):
                    f.seek(self.offset + (b * rows + start) * cols * size)
                    _read_exactly(f, out[b], self.path)
                return out.transpose(1, 2, 0)
            out = np.empty((count, bands, cols) if self.interleave == "bil" else (count, cols, bands), self.dtype)
            f.seek(self.offset + start * cols * bands * size)
            _read_exactly(f, out, self.path)
            return out.transpose(0, 2, 1) if self.interleave == "bil" else out


def _read_exactly(f: Any, array: np.ndarray, path: str) -> None:
    """Fill ``array`` from ``f``; an ImageFileError if the file ends first."""
    view = memoryview(array).cast("B")
    done = 0
    while done < len(view):
        n = f.readinto(view[done:])
        if not n:
            raise ImageFileError(path, "ended before the header's size (was it cut while being read?)")
        done += n


def header_fields_for(metadata: Metadata) -> dict[str, Any]:
    """ENVI header fields for ``metadata`` (sizes and type are the writer's)."""
    out = {}
    if metadata.description:
        out["description"] = metadata.description
    if metadata.band_names is not None:
        out["band names"] = [str(n) for n in metadata.band_names]
    if metadata.wavelengths is not None:
        out["wavelength"] = [repr(float(w)) for w in metadata.wavelengths]
        if metadata.wavelength_units:
            out["wavelength units"] = metadata.wavelength_units
    if metadata.fwhm is not None:
        out["fwhm"] = [repr(float(w)) for w in metadata.fwhm]
    if metadata.bad_bands is not None:
        out["bbl"] = ["0" if bad else "1" for bad in metadata.bad_bands]
    if metadata.nodata is not None:
        out["data ignore value"] = repr(float(metadata.nodata))
    georef = metadata.georef
    if georef is not None:
        out.update(_braced(dict(georef.envi_fields) or _envi_georef_from_gdal(georef)))
    return out


def write_envi_header(path: str, fields: dict[str, Any]) -> None:
    """Write a header of ``fields`` (values as ``header_fields_for`` gives them)."""
    from spectral.io import envi

    envi.write_envi_header(path, fields)


def _count(path: str, fields: dict[str, Any], name: str, low: int) -> int:
    """An integer header field >= ``low`` (a missing header offset is 0)."""
    if name not in fields:
        if name == "header offset":
            return 0
        raise ImageFileError(path, f"the header has no '{name}' field")
    value = fields[name]
    try:
        number = int(str(value).strip())
    except ValueError:
        raise ImageFileError(path, f"header field '{name}' must be an integer, got {value!r}") from None
    if number < low:
        raise ImageFileError(path, f"header field '{name}' must be >= {low}, got {number}")
    return number


def _data_type(path: str, fields: dict[str, Any]) -> type:
    """The numpy type of the header's data type code, if kapy reads it."""
    if "data type" not in fields:
        raise ImageFileError(path, "the header has no 'data type' field")
    value = str(fields["data type"]).strip()
    known = ", ".join(str(k) for k in DATA_TYPES)
    try:
        code = int(value)
    except ValueError:
        code = None
    if code in (6, 9):
        raise ImageFileError(path, f"header field 'data type' is {code} (complex), which kapy does not read; "
                             f"it reads {known}")
    if code not in DATA_TYPES:
        raise ImageFileError(path, f"header field 'data type' {value!r} is not an ENVI data type kapy reads ({known})")
    return DATA_TYPES[code]


def _choice(path: str, fields: dict[str, Any], name: str, allowed: tuple[str, ...]) -> str:
    """A required header field that must be one of ``allowed`` (compared in lower case)."""
    if name not in fields:
        raise ImageFileError(path, f"the header has no '{name}' field")
    value = str(fields[name]).strip().lower()
    if value not in allowed:
        raise ImageFileError(path, f"header field '{name}' must be one of {', '.join(allowed)}, "
                             f"got {fields[name]!r}")
    return value


def _listed(path: str, fields: dict[str, Any], name: str, bands: int) -> list | None:
    """A per-band header field as a list of ``bands`` entries, or None if absent."""
    value = fields.get(name)
    if value is None:
        return None
    values = value if isinstance(value, list) else [value]
    if len(values) != bands:
        raise ImageFileError(path, f"header field '{name}' has {len(values)} entries for {bands} bands")
    return values


def _floats(path: str, fields: dict[str, Any], name: str, bands: int) -> np.ndarray | None:
    """A per-band header field of numbers, or None if absent."""
    values = _listed(path, fields, name, bands)
    if values is None:
        return None
    try:
        return np.array([float(v) for v in values])
    except ValueError as error:
        raise ImageFileError(path, f"header field '{name}' must hold numbers: {error}") from None


def _bad_bands(path: str, fields: dict[str, Any], bands: int) -> np.ndarray | None:
    """The bad-band list (bbl: 0 bad, 1 good) as True for a bad band."""
    values = _floats(path, fields, "bbl", bands)
    return None if values is None else values == 0


def _names(path: str, fields: dict[str, Any], name: str, bands: int) -> tuple[str, ...] | None:
    """A per-band header field of names, or None if absent."""
    values = _listed(path, fields, name, bands)
    return None if values is None else tuple(values)


def _nodata(path: str, fields: dict[str, Any]) -> float | None:
    """The header's data ignore value, or None."""
    value = fields.get("data ignore value")
    if value is None:
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ImageFileError(path, f"header field 'data ignore value' must be a number, got {value!r}") from None


def _georeference(fields: dict[str, Any]) -> Georeference | None:
    """The header's georeferencing fields as read, and the CRS and transform
    GDAL derives from them (None where GDAL cannot)."""
    kept = {}
    for name in GEOREF_FIELDS:
        if name in fields:
            value = fields[name]
            # Spectral Python splits every braced value at its commas; WKT is one text.
            kept[name] = ",".join(value) if name == "coordinate system string" and isinstance(value, list) else value
    if "map info" not in kept:
        if "geo points" in kept:
            return Georeference(crs=kept.get("coordinate system string"), envi_fields=kept)
        return None if not kept else Georeference(envi_fields=kept)
    crs, transform = _gdal_georef(kept)
    return Georeference(crs=crs, transform=transform, envi_fields=kept)


def _gdal_georef(georef_fields: dict[str, Any]) -> tuple[str | None, tuple | None]:
    """The CRS (WKT) and transform GDAL derives from ENVI georeferencing
    fields, or (None, None) where it cannot. GDAL reads them from a small
    file of its own, so the scene's data type and size play no part."""
    import tempfile

    import rasterio

    fields = {"samples": 4, "lines": 4, "bands": 1, "header offset": 0, "file type": "ENVI Standard",
              "data type": 1, "interleave": "bsq", "byte order": 0}
    fields.update(_braced(georef_fields))
    with tempfile.TemporaryDirectory(prefix="kapy-georef-") as folder:
        write_envi_header(os.path.join(folder, "g.hdr"), fields)
        with open(os.path.join(folder, "g.img"), "wb") as f:
            f.write(bytes(16))
        try:
            with warnings.catch_warnings(), rasterio.Env():
                warnings.simplefilter("ignore")
                with rasterio.open(os.path.join(folder, "g.img")) as dataset:
                    return (dataset.crs.to_wkt() if dataset.crs else None), tuple(dataset.transform.to_gdal())
        except Exception:  # fields GDAL cannot interpret are still kept as read
            return None, None


def _braced(georef_fields: dict[str, Any]) -> dict[str, Any]:
    """Georeferencing fields as header values: lists as they are, a WKT text in braces."""
    return {key: value if isinstance(value, list) else "{" + value + "}" for key, value in georef_fields.items()}


def _envi_georef_from_gdal(georef: Georeference) -> dict[str, Any]:
    """ENVI's "map info" and "coordinate system string" for a CRS and
    transform, as GDAL's ENVI driver writes them."""
    if georef.transform is None:
        return {}
    import tempfile

    import rasterio
    from affine import Affine

    with tempfile.TemporaryDirectory(prefix="kapy-georef-") as folder:
        data = os.path.join(folder, "g.img")
        with warnings.catch_warnings(), rasterio.Env():
            warnings.simplefilter("ignore")
            with rasterio.open(data, "w", driver="ENVI", width=1, height=1, count=1, dtype="uint8",
                               crs=georef.crs, transform=Affine.from_gdal(*georef.transform)):
                pass
        fields = envi_header_fields(os.path.join(folder, "g.hdr"))
    out = {}
    for name in GEOREF_FIELDS:
        if name in fields:
            value = fields[name]
            out[name] = ",".join(value) if name == "coordinate system string" else value
    return out


class EnviWriter:
    """An ENVI data file being written row block by row block with plain
    writes (see ``_raw``); the header is written last, once the data is
    complete."""

    def __init__(self, header_path: str, data_path: str, shape: tuple[int, int, int], dtype: DTypeLike,
                 metadata: Metadata, interleave: str = "bsq") -> None:
        dtype = np.dtype(dtype).newbyteorder("=")
        codes = {np.dtype(t): c for c, t in DATA_TYPES.items()}
        if dtype not in codes:
            raise ImageFileError(header_path, f"ENVI has no data type for {dtype}")
        if interleave not in INTERLEAVES:
            raise ImageFileError(header_path, f"interleave must be one of {', '.join(INTERLEAVES)}, got {interleave!r}")
        rows, cols, bands = shape
        self._data = RawWriter(data_path, shape, dtype, interleave)
        self._header_path = header_path
        self._fields = {"samples": cols, "lines": rows, "bands": bands, "header offset": 0,
                        "file type": "ENVI Standard", "data type": codes[dtype], "interleave": interleave,
                        "byte order": 0 if np.little_endian else 1}
        self._fields.update(header_fields_for(metadata))

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Write ``block`` (rows x cols x bands) from row ``start`` on."""
        self._data.write_rows(start, block)

    def close(self) -> None:
        """Close the data, then write the header."""
        self._data.close()
        write_envi_header(self._header_path, self._fields)
