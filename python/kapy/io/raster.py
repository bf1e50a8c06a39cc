"""GeoTIFF and the other rasters GDAL reads, through rasterio.

GDAL stores bands first; kapy's cubes are rows x cols x bands, so a read
cube is a transposed view of the band-first array rasterio returns. The
spectral fields have no standard place in a GeoTIFF: kapy keeps them as band
tags ("wavelength", "fwhm", "bad_band") and dataset tags ("wavelength_units",
"description"), and band descriptions carry band or endmember names.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import logging
import os
import re
import threading
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
from numpy.typing import DTypeLike

from ._memory import size_text
from ._rows import RowReads
from .errors import ImageFileError
from .image import Georeference, Image, Metadata, Scaling, SceneHeader

__all__ = ["read_raster", "raster_header", "read_raster_rows", "is_geotiff", "is_raster_file"]

# Silencing warnings swaps the process's warning filters and puts them back
# after: the tasks of a lazy read, opening files in threads at once, would
# otherwise put back each other's filters.
_OPENING = threading.Lock()

# GDAL configuration under which kapy opens and writes rasters: no network.
# A raster named by kapy is a local file (a URL or /vsi path is no file), but
# a file may refer to others (the sources of a VRT, a WMS description): curl
# paths (/vsicurl, /vsis3, ...) are allowed for one name that no file has, and
# GDAL's own HTTP requests go to a proxy on this machine's discard port, which
# refuses them at once.
_OFFLINE = {"CPL_VSIL_CURL_ALLOWED_FILENAME": "/kapy-reads-no-network-file", "GDAL_HTTP_PROXY": "127.0.0.1:9",
            "GDAL_HTTPS_PROXY": "127.0.0.1:9", "GDAL_HTTP_MAX_RETRY": "0", "GDAL_HTTP_TIMEOUT": "1"}


def is_geotiff(path: str | os.PathLike) -> bool:
    """Whether the extension names a GeoTIFF."""
    return os.path.splitext(str(path))[1].lower() in (".tif", ".tiff", ".gtiff")


# The first bytes of the raster files GDAL reads that are never an ENVI
# data file: TIFF and BigTIFF in both byte orders, HDF5 (and netCDF-4),
# netCDF classic, JPEG 2000, PNG.
_SIGNATURES = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+", b"\x89HDF\r\n\x1a\n", b"CDF\x01", b"CDF\x02",
               b"\x00\x00\x00\x0cjP  ", b"\x89PNG")


def is_raster_file(path: str | os.PathLike) -> bool:
    """Whether ``path`` is a raster of its own, by its extension (GeoTIFF)
    or its first bytes, whatever files lie beside it."""
    if is_geotiff(path):
        return True
    try:
        with open(path, "rb") as f:
            start = f.read(12)
    except OSError:
        return False
    return any(start.startswith(signature) for signature in _SIGNATURES)


def read_raster(path: str | os.PathLike) -> Image:
    """A raster GDAL reads, as rows x cols x bands with its metadata, its
    pixels read only where they are asked for, by windowed reads (see
    ``_rows.RowReads``); an ImageFileError for a missing file, one GDAL
    cannot read, or complex data."""
    header = raster_header(path)
    return header.image(RowReads(header.path, header.shape, header.dtype, functools.partial(read_raster_rows,
                                                                                             header.path)))


def raster_header(path: str | os.PathLike) -> SceneHeader:
    """What ``read_raster`` gives of a raster but its pixels, from the
    dataset's header, tags and descriptions; not a pixel is read. Errors as
    for ``read_raster``."""
    path = str(path)
    with _open(path) as dataset:
        return _header(path, dataset)


def read_raster_rows(path: str | os.PathLike, start: int, stop: int) -> np.ndarray:
    """Rows ``start`` to ``stop`` of every band of a raster, rows x cols x
    bands, by a windowed read of those rows alone.

    The file is opened for this read and closed after: an open dataset may
    not be shared between threads or processes, and every task of a lazy
    read may run in another. Errors as for ``read_raster``."""
    from rasterio.windows import Window

    path = str(path)
    with _open(path) as dataset:
        window = Window(col_off=0, row_off=start, width=dataset.width, height=stop - start)
        return _band_first(path, dataset.read(window=window)).transpose(1, 2, 0)


@contextlib.contextmanager
def _open(path: str) -> Iterator[Any]:
    """A raster open for reading (with network access off, see ``_OFFLINE``),
    GDAL's warnings silenced; an ImageFileError for a missing file, one GDAL
    cannot open, or a read of it that fails."""
    import rasterio
    from rasterio._err import CPLE_BaseError
    from rasterio.errors import RasterioError, RasterioIOError

    if not os.path.exists(path):
        raise ImageFileError(path, "no such file")
    opened = False
    try:
        with rasterio.Env(**_OFFLINE):
            with _OPENING, warnings.catch_warnings():
                warnings.simplefilter("ignore")
                dataset = rasterio.open(path)
            opened = True
            with dataset:
                yield dataset
    except (RasterioError, RasterioIOError, CPLE_BaseError) as error:
        what = "GDAL cannot read its pixels" if opened else "not a raster GDAL can read"
        raise ImageFileError(path, f"{what}: {error}") from None


def _band_first(path: str, band_first: np.ndarray) -> np.ndarray:
    """Pixels as rasterio reads them (bands first), unless they are complex."""
    if band_first.dtype.kind == "c":
        raise ImageFileError(path, f"holds complex data ({band_first.dtype}), which kapy does not read")
    return band_first


def _header(path: str, dataset: Any) -> SceneHeader:
    """The header of an open rasterio dataset: its size, the dtype its reads
    give, its metadata and driver; complex data is refused."""
    types = sorted(set(dataset.dtypes))
    for name in types:
        if name.startswith("complex"):
            raise ImageFileError(path, f"holds complex data ({name}), which kapy does not read")
    if len(types) > 1:
        # A read of every band needs one type; rasterio refuses that read too.
        raise ImageFileError(path, f"has bands of several data types ({', '.join(types)}); kapy reads a scene "
                             "of one")
    scaling = Scaling.of(dataset.scales, dataset.offsets, "band scale and offset", dataset.count)
    return SceneHeader(path, (dataset.height, dataset.width, dataset.count), np.dtype(types[0]),
                       _metadata(dataset), file_format=dataset.driver, scaling=scaling)


def _metadata(dataset: Any) -> Metadata:
    """The metadata of an open rasterio dataset (kapy's tags, nodata,
    CRS and transform); a spectral band tag must be in every band or none."""
    count = dataset.count
    band_tags = [dataset.tags(b) for b in range(1, count + 1)]

    def per_band(key: str, convert: Callable[[str], Any]) -> np.ndarray | None:
        values = [tags.get(key) for tags in band_tags]
        if any(v is None for v in values):
            return None
        try:
            return np.array([convert(v) for v in values])
        except ValueError:
            raise ImageFileError(dataset.name, f"band tag '{key}' must be a number in every band") from None

    names = tuple(dataset.descriptions) if all(dataset.descriptions) else None
    tags = dataset.tags()
    nodata = dataset.nodata
    georef = None
    gcps, gcp_crs = dataset.gcps
    if gcps and dataset.transform.is_identity:
        georef = _tie_point_georef(gcps, gcp_crs)
    elif dataset.crs is not None or not dataset.transform.is_identity:
        georef = Georeference(crs=dataset.crs.to_wkt() if dataset.crs else None,
                              transform=tuple(dataset.transform.to_gdal()))
    bad = per_band("bad_band", int)
    return Metadata(wavelengths=per_band("wavelength", float), wavelength_units=tags.get("wavelength_units"),
                    fwhm=per_band("fwhm", float), bad_bands=None if bad is None else bad != 0,
                    band_names=names, nodata=None if nodata is None else float(nodata),
                    georef=georef, description=tags.get("description", ""))


def _tie_point_georef(gcps: list, crs: Any) -> Georeference:
    """A swath's tie points (GDAL's ground control points) as ENVI's "geo
    points", whose pixel coordinates count from 1 where GDAL's count from 0."""
    points = []
    for gcp in gcps:
        points += [repr(gcp.col + 1.0), repr(gcp.row + 1.0), repr(gcp.y), repr(gcp.x)]
    wkt = crs.to_wkt() if crs else None
    fields = {"geo points": points} if wkt is None else {"geo points": points, "coordinate system string": wkt}
    return Georeference(crs=wkt, envi_fields=fields)


def _gcps(georef: Georeference) -> tuple[list, Any]:
    """ENVI "geo points" (x, y, latitude, longitude, ...) as rasterio's ground control points and their CRS."""
    from rasterio.control import GroundControlPoint
    from rasterio.crs import CRS

    values = [float(v) for v in georef.envi_fields["geo points"]]
    gcps = [GroundControlPoint(row=y - 1.0, col=x - 1.0, x=lon, y=lat)
            for x, y, lat, lon in zip(values[0::4], values[1::4], values[2::4], values[3::4])]
    return gcps, CRS.from_wkt(georef.crs) if georef.crs else None


class RasterWriter:
    """A GeoTIFF being written row block by row block (see ``files.open_output``).

    GDAL reports a failed write (a full disk, a quota, an I/O error) as an
    error message and goes on; a write or the close after which GDAL
    reported one raises an OSError with GDAL's cause, so that a file GDAL
    could not write whole is never taken as done."""

    def __init__(self, path: str, shape: tuple[int, int, int], dtype: DTypeLike, metadata: Metadata) -> None:
        import rasterio
        from affine import Affine

        rows, cols, bands = shape
        georef = metadata.georef
        profile = dict(driver="GTiff", width=cols, height=rows, count=bands, dtype=np.dtype(dtype).name,
                       BIGTIFF="IF_SAFER", TILED="NO")
        # A swath without a map grid is georeferenced by its tie points, which carry their own CRS.
        tie_points = georef is not None and not georef.transform and "geo points" in georef.envi_fields
        if georef is not None and georef.crs and not tie_points:
            profile["crs"] = georef.crs
        if georef is not None and georef.transform:
            profile["transform"] = Affine.from_gdal(*georef.transform)
        if metadata.nodata is not None:
            profile["nodata"] = metadata.nodata
        self._failures = _GdalFailures(path)
        self._env = rasterio.Env(**_OFFLINE)
        self._env.__enter__()
        self._dataset = None
        try:
            with self._failures.checked(), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self._dataset = rasterio.open(path, "w", **profile)
                if tie_points:
                    self._dataset.gcps = _gcps(georef)
                self._write_metadata(metadata, bands)
        except BaseException:
            self.close()
            raise

    def _write_metadata(self, metadata: Metadata, bands: int) -> None:
        """kapy's spectral fields as dataset and band tags, names as band descriptions."""
        ds = self._dataset
        dataset_tags = {}
        if metadata.description:
            dataset_tags["description"] = metadata.description
        if metadata.wavelength_units:
            dataset_tags["wavelength_units"] = metadata.wavelength_units
        if dataset_tags:
            ds.update_tags(**dataset_tags)
        for b in range(bands):
            tags = {}
            if metadata.wavelengths is not None:
                tags["wavelength"] = repr(float(metadata.wavelengths[b]))
            if metadata.fwhm is not None:
                tags["fwhm"] = repr(float(metadata.fwhm[b]))
            if metadata.bad_bands is not None:
                tags["bad_band"] = str(int(bool(metadata.bad_bands[b])))
            if tags:
                ds.update_tags(b + 1, **tags)
            if metadata.band_names is not None:
                ds.set_band_description(b + 1, str(metadata.band_names[b]))

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Write ``block`` (rows x cols x bands) from row ``start`` on."""
        from rasterio.windows import Window

        rows, cols, _ = block.shape
        with self._failures.checked():
            self._dataset.write(np.ascontiguousarray(block.transpose(2, 0, 1)), window=Window(0, start, cols, rows))

    def close(self) -> None:
        """Finish the file (GDAL writes what it still holds)."""
        dataset, self._dataset = self._dataset, None
        env, self._env = self._env, None
        try:
            if dataset is not None:
                with self._failures.checked():
                    dataset.close()
        finally:
            if env is not None:
                env.__exit__(None, None, None)


class _GdalFailures(logging.Handler):
    """The errors GDAL signals in this thread while a file is written.

    rasterio passes GDAL's errors to the logger ``rasterio._env``; ``checked``
    listens there for the length of a block and raises the first error as
    an OSError after it (or the block's own error, with GDAL's cause)."""

    _LOGGER = "rasterio._env"
    _SIGNALLED = "GDAL signalled an error"

    def __init__(self, path: str) -> None:
        super().__init__(logging.INFO)
        self._thread = threading.get_ident()
        self._path = path
        self._messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.thread == self._thread and str(record.msg).startswith(self._SIGNALLED) and record.args:
            self._messages.append(self._own(str(record.args[-1])))

    def _own(self, message: str) -> str:
        """GDAL's message without the file's (temporary) name, which the
        caller's message names as the user gave it."""
        return message.replace(self._path + ": ", "").replace(self._path, "the file")

    @contextlib.contextmanager
    def checked(self) -> Iterator[None]:
        from rasterio._err import CPLE_BaseError
        from rasterio.errors import RasterioError, RasterioIOError

        logger = logging.getLogger(self._LOGGER)
        level = logger.level
        logger.addHandler(self)
        if logger.getEffectiveLevel() > logging.INFO:
            logger.setLevel(logging.INFO)
        try:
            yield
        except (RasterioError, RasterioIOError, CPLE_BaseError) as error:
            raise _as_oserror(self._messages or [self._own(str(error))]) from None
        finally:
            logger.removeHandler(self)
            logger.setLevel(level)
        if self._messages:
            raise _as_oserror(self._messages)


def _as_oserror(messages: list[str]) -> OSError:
    """An OSError for GDAL's error messages: the system's cause where GDAL
    names one (a full disk, a quota, an I/O error), else GDAL's first message."""
    for code in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.EROFS, errno.EACCES):
        text = os.strerror(code)
        if any(text in message for message in messages):
            return OSError(code, text)
    for message in messages:
        found = re.search(r"disk space available is (\d+) bytes, whereas (\d+)", message)
        if found:
            free, needed = (int(n) for n in found.groups())
            return OSError(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} (the file needs {size_text(needed)}, "
                           f"{size_text(free)} are free)")
    return OSError(errno.EIO, f"GDAL: {messages[0]}")
