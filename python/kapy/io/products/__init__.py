"""Mission products read as they are delivered.

    from kapy.io import products
    grid = products.ProductOptions(ortho=True)
    header = products.product_header("EMIT_L2A_RFL_001_20230801T101010_2321307_004.nc", grid)
    block = products.read_product_rows(header.path, 0, 64, grid)

``kapy.io.read_image``, ``read_header`` and ``kapy.read_lazy`` choose these
readers by the file and take the same options as keywords.

Each product reader gives a scene header (wavelengths, widths, bad bands,
no-data value, georeferencing, and a description naming the mission,
product level, acquisition time and grid) without reading the cube, and
reads any block of rows without the rest:

- EMIT L2A reflectance and L1B radiance (NetCDF-4), the swath as stored or
  the map grid through its GLT (``ortho``), a companion mask file's flags
  as no-data (``mask_file``);
- EnMAP L2A (SPECTRAL_IMAGE GeoTIFF and METADATA.XML), its quality layers
  as no-data when asked for (``quality``);
- PRISMA L2D (HDF-EOS5), VNIR and SWIR merged in wavelength order;
- AVIRIS-NG and AVIRIS-3 L2 reflectance (ENVI), with the ``_loc``
  positions when the header has no map info.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, fields
from typing import Any

import numpy as np

from ..errors import ImageFileError
from ..image import Image, SceneHeader
from . import aviris, emit, enmap, prisma

__all__ = ["ProductOptions", "product_of", "product_header", "read_product_rows", "read_product"]

# In the order they are asked: the first whose files these are reads them.
_READERS = {"EMIT": emit, "EnMAP": enmap, "PRISMA": prisma, "AVIRIS": aviris}


@dataclass(frozen=True)
class ProductOptions:
    """How a product is read, beyond its file.

    Attributes
    ----------
    ortho : bool
        A swath product (EMIT) on its map grid through the GLT; products
        delivered on a map grid are read as they are.
    mask_file : str or bool or None
        EMIT: a companion mask file (EMIT_L2A_MASK) whose flagged pixels
        become no-data, or True for the granule's mask file beside it.
    quality : bool or sequence of str or None
        EnMAP: the quality layers whose flagged pixels become no-data
        (True for cloud, haze, snow, cirrus and pixelmask, or some).
    """

    ortho: bool = False
    mask_file: str | bool | None = None
    quality: bool | Sequence[str] | None = None

    def asked(self) -> list[str]:
        """The options set, by name."""
        return [f.name for f in fields(self) if getattr(self, f.name) not in (None, False)]


# Which options each product reads; the others are refused for it.
_TAKES = {"EMIT": ("ortho", "mask_file"), "EnMAP": ("ortho", "quality"), "PRISMA": ("ortho",), "AVIRIS": ("ortho",)}


def product_of(path: str | os.PathLike) -> str | None:
    """The product a file is ("EMIT", "EnMAP", "PRISMA", "AVIRIS"), or None
    when it is no mission product kapy reads."""
    path = os.fspath(path)
    for name, reader in _READERS.items():
        if reader.claims(path):
            return name
    return None


def _options(path: str, name: str, options: ProductOptions | None) -> dict[str, Any]:
    """The keyword arguments ``name``'s reader takes from ``options``;
    an ImageFileError for an option that product has no use for."""
    options = options or ProductOptions()
    for asked in options.asked():
        if asked not in _TAKES[name]:
            raise ImageFileError(path, f"{name} products take no {asked} option (it applies to "
                                 + ", ".join(n for n, takes in _TAKES.items() if asked in takes) + ")")
    # ortho is the swath products' alone; the others are on their grid already.
    return {key: getattr(options, key) for key in _TAKES[name] if key != "ortho" or name == "EMIT"}


def _reader(path: str, options: ProductOptions | None) -> tuple[Any, dict[str, Any]]:
    name = product_of(path)
    if name is None:
        raise ImageFileError(path, "is not a mission product kapy reads (EMIT .nc, EnMAP SPECTRAL_IMAGE, "
                             "PRISMA L2D .he5, AVIRIS-NG or AVIRIS-3 reflectance)")
    return _READERS[name], _options(path, name, options)


def product_header(path: str | os.PathLike, options: ProductOptions | None = None) -> SceneHeader:
    """The scene header of a mission product file, without its pixels.

    Parameters
    ----------
    path : str or path-like
        The product file (see the module's list).
    options : ProductOptions, optional
        How to read it.

    Returns
    -------
    SceneHeader
        Its ``metadata.description`` names the mission, product level,
        acquisition time and grid.

    Raises
    ------
    ImageFileError
        Naming the file, the product and a field it needs and lacks, or an
        option the product has no use for.
    """
    path = os.fspath(path)
    reader, kwargs = _reader(path, options)
    return reader.header(path, **kwargs)


def read_product_rows(path: str | os.PathLike, start: int, stop: int,
                      options: ProductOptions | None = None) -> np.ndarray:
    """Rows ``start`` to ``stop`` of a mission product's scene, rows x cols x
    bands in native byte order, as ``product_header`` describes it; only
    what those rows need is read. Errors as for ``product_header``, and a
    GLT that points outside the swath."""
    path = os.fspath(path)
    reader, kwargs = _reader(path, options)
    return reader.read_rows(path, start, stop, **kwargs)


def read_product(path: str | os.PathLike, options: ProductOptions | None = None) -> Image:
    """A mission product's scene as an Image whose pixels stay in the file
    until rows of them are asked for, as a memory map's do: ``rows`` and
    ``row_blocks`` read those rows alone, ``data`` the whole scene.
    Arguments and errors as for ``product_header``."""
    header = product_header(path, options)
    pixels = ProductRows(header, options)
    return header.image(pixels, row_reader=pixels.read)


class ProductRows:
    """A product's pixels as an array-like of rows x cols x bands that reads
    a slice of rows from the file when it is indexed, and the whole scene
    when made an array.

    Parameters
    ----------
    header : SceneHeader
        The product's, from ``product_header``.
    options : ProductOptions or None
        As it was read with.
    """

    ndim = 3

    def __init__(self, header: SceneHeader, options: ProductOptions | None) -> None:
        self.path = header.path
        self.shape = tuple(header.shape)
        self.dtype = header.dtype.newbyteorder("=")
        self.options = options

    def __len__(self) -> int:
        return self.shape[0]

    def read(self, start: int, stop: int) -> np.ndarray:
        """Rows ``start`` to ``stop``, read from the file."""
        return read_product_rows(self.path, start, stop, self.options)

    def __getitem__(self, key: Any) -> np.ndarray:
        rows = key[0] if isinstance(key, tuple) else key
        if isinstance(rows, slice) and rows.step in (None, 1):
            start, stop, _ = rows.indices(self.shape[0])
            block = self.read(start, max(start, stop))
            return block if not isinstance(key, tuple) else block[(slice(None),) + key[1:]]
        return np.asarray(self)[key]

    def __array__(self, dtype: np.dtype | None = None) -> np.ndarray:
        cube = self.read(0, self.shape[0])
        return cube if dtype is None else cube.astype(dtype)
