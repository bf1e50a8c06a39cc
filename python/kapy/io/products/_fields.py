"""What every mission-product reader needs: an HDF5 file open for one read,
its required fields looked up with errors that name the file, the product
and the field, and the line that tells people which product a scene is.

The products keep their cubes in HDF5 (NetCDF-4 is HDF5 underneath), so
h5py reads them all; it reads a slab of rows without the rest, which is
what makes every reader here one that goes by row blocks.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

from ..errors import ImageFileError
from ..image import Georeference

__all__ = ["open_hdf5", "is_hdf5", "require", "require_attr", "text_attr", "native", "product_line",
           "swath_georef"]

WGS84_WKT = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],'
             'AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],'
             'UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AXIS["Latitude",NORTH],'
             'AXIS["Longitude",EAST],AUTHORITY["EPSG","4326"]]')


def is_hdf5(path: str) -> bool:
    """Whether ``path`` is an HDF5 file (NetCDF-4 included), by its signature."""
    import h5py

    try:
        return os.path.isfile(path) and h5py.is_hdf5(path)
    except OSError:
        return False


@contextlib.contextmanager
def open_hdf5(path: str) -> Iterator[Any]:
    """An HDF5 file open for reading, closed after the block; an
    ImageFileError for a missing or unreadable file.

    Each read opens the file afresh: an open h5py file may not be shared
    between the processes of a lazy read, and opening costs little next to
    a block of rows."""
    import h5py

    if not os.path.exists(path):
        raise ImageFileError(path, "no such file")
    try:
        handle = h5py.File(path, "r")
    except OSError as error:
        raise ImageFileError(path, f"not a readable HDF5 file: {error}") from None
    with handle:
        yield handle


def require(handle: Any, path: str, product: str, name: str, ndim: int | None = None) -> Any:
    """The dataset ``name`` of an open product file, checked to have
    ``ndim`` dimensions; an ImageFileError naming the file, the product and
    the field when it is missing or of another shape."""
    import h5py

    item = handle.get(name)
    if not isinstance(item, h5py.Dataset):
        raise ImageFileError(path, f"{product}: the required field '{name}' is missing")
    if ndim is not None and item.ndim != ndim:
        raise ImageFileError(path, f"{product}: field '{name}' has {item.ndim} dimensions {item.shape}, "
                             f"expected {ndim}")
    return item


def require_attr(node: Any, path: str, product: str, name: str, where: str = "") -> Any:
    """The attribute ``name`` of a file, group or dataset; an ImageFileError
    naming the file, the product and the attribute when it is missing."""
    if name not in node.attrs:
        place = f" of '{where}'" if where else ""
        raise ImageFileError(path, f"{product}: the required attribute '{name}'{place} is missing")
    return node.attrs[name]


def text_attr(node: Any, name: str, default: str = "") -> str:
    """A string attribute as str (HDF5 keeps bytes, arrays of one string or str)."""
    value = node.attrs.get(name)
    if value is None:
        return default
    if isinstance(value, np.ndarray):
        value = value.reshape(-1)[0] if value.size else default
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return str(value)


def native(block: np.ndarray) -> np.ndarray:
    """A C-ordered block in the machine's byte order (what ``read_rows`` returns)."""
    return np.ascontiguousarray(block, dtype=block.dtype.newbyteorder("="))


def product_line(product: str, acquired: str, grid: str) -> str:
    """The description a product's scene carries, which ``kapy info`` shows:
    mission and level, acquisition time and grid."""
    parts = [product]
    if acquired:
        parts.append(f"acquired {acquired}")
    if grid:
        parts.append(grid)
    return "; ".join(parts)


def _tie_points(position: Callable[[int, int], tuple[float, float]], rows: int, cols: int,
               fill: float | None = None) -> list[str]:
    """ENVI "geo points" (pixel x, pixel y, latitude, longitude, ...) at
    the corners, edge middles and centre of a swath whose every pixel has a
    latitude and longitude, ``position(row, col) -> (latitude,
    longitude)``; only those nine pixels are looked up. Pixel
    coordinates are ENVI's, 1 at the first pixel's outer corner, so a
    pixel's centre is its index plus 1.5. Points whose position is the fill
    value are left out."""
    points = []
    for r in sorted({0, rows // 2, rows - 1}):
        for c in sorted({0, cols // 2, cols - 1}):
            y, x = (float(v) for v in position(r, c))
            if fill is not None and (y == fill or x == fill):
                continue
            points += [repr(c + 1.5), repr(r + 1.5), repr(y), repr(x)]
    return points


def swath_georef(position: Callable[[int, int], tuple[float, float]], rows: int, cols: int,
                 fill: float | None = None) -> Georeference:
    """The georeferencing of a swath that has a position for every pixel
    but no map grid: WGS 84 latitude/longitude tie points (see
    ``_tie_points``) as ENVI's "geo points", which ENVI results carry."""
    return Georeference(crs=WGS84_WKT, envi_fields={"geo points": _tie_points(position, rows, cols, fill),
                                                    "coordinate system string": WGS84_WKT})
