"""Reading any scene file kapy knows, and writing results so that a failure
never leaves a partial file at the output path."""

from __future__ import annotations

import contextlib
import functools
import os
from collections.abc import Iterable, Iterator, Sequence

import numpy as np
from numpy.typing import ArrayLike, DTypeLike

from . import arrays, envi, products, raster
from ._atomic import check_destinations, replacing
from ._pages import drop_resident
from ._rows import RowReads
from .errors import ImageFileError, cause
from .image import Image, Metadata, SceneHeader

__all__ = ["read_image", "read_header", "write_image", "open_output", "check_output", "output_format", "FORMATS"]

# Output formats by name, and the extensions that choose them.
FORMATS = {"envi": envi.DATA_EXTENSIONS[:-1] + (".hdr",), "gtiff": (".tif", ".tiff"), "npy": (".npy",),
           "mat": (".mat",)}

# Rows per block when a whole cube is copied into an output file.
_COPY_ROWS = 64

# A scene in a plain array: rows x cols x bands, or rows x cols for one band.
_SCENE_NDIMS = (2, 3)


def read_image(path: str | os.PathLike, *, variable: str | None = None, ortho: bool = False,
               mask_file: str | bool | None = None, quality: bool | Sequence[str] | None = None) -> Image:
    """Read a scene file.

    Parameters
    ----------
    path : str or path-like
        ENVI (header or data file), GeoTIFF or any raster GDAL reads, .npy,
        .mat, or a mission product as delivered: EMIT L2A/L1B (.nc), EnMAP
        L2A (SPECTRAL_IMAGE or METADATA.XML), PRISMA L2D (.he5), AVIRIS-NG
        or AVIRIS-3 reflectance (see ``kapy.io.products``).
    variable : str, optional
        The cube's name in a .mat file that holds several 3-D arrays.
    ortho : bool, optional
        A swath product (EMIT) on its map grid through its geometry lookup
        table; a product delivered on a map grid is read as it is.
    mask_file : str or bool, optional
        EMIT: a companion mask file (EMIT_L2A_MASK) whose flagged pixels
        (cloud, cirrus, water, spacecraft, ...) become no-data, or True for
        the granule's mask file beside it.
    quality : bool or sequence of str, optional
        EnMAP: the quality layers whose flagged pixels become no-data, True
        for all of "cloud", "haze", "snow", "cirrus", "pixelmask".

    Returns
    -------
    Image
        The cube with its metadata; ENVI and .npy data stay memory-mapped,
        a raster's, a version 7.3 .mat file's and a mission product's in
        the file until rows are asked for (a version 5 .mat file is read
        whole); a read larger than the memory available is refused.

    Raises
    ------
    ImageFileError
        Naming the file and what is wrong with it.
    """
    path = os.fspath(path)
    kind = _kind(path)
    options = _product_options(path, kind, ortho, mask_file, quality)
    if kind == "product":
        return products.read_product(path, options)
    if kind == "mat" and arrays.mat_rows_readable(path):
        header = _array_header(path, *arrays.mat_layout(path, variable, ndims=_SCENE_NDIMS), kind)
        return header.image(RowReads(path, header.shape, header.dtype.newbyteorder("="),
                                     functools.partial(read_rows, path, variable=variable)))
    if kind in ("npy", "mat"):
        array = arrays.read_npy(path) if kind == "npy" else arrays.read_mat(path, variable, ndims=_SCENE_NDIMS)
        return _array_header(path, array.shape, array.dtype, kind).image(array)
    if kind == "envi":
        return envi.read_envi(path)
    return raster.read_raster(path)


def read_header(path: str | os.PathLike, *, variable: str | None = None, ortho: bool = False,
                mask_file: str | bool | None = None, quality: bool | Sequence[str] | None = None) -> SceneHeader:
    """What ``read_image`` gives of a scene file but its pixels, read from
    the file's header alone.

    Parameters
    ----------
    path : str or path-like
        As for ``read_image``.
    variable, ortho, mask_file, quality : optional
        As for ``read_image``.

    Returns
    -------
    SceneHeader
        Size, dtype, metadata and file attributes, exactly those of the
        Image ``read_image`` returns. No pixel is read (nor decompressed).

    Raises
    ------
    ImageFileError
        As for ``read_image``.

    Examples
    --------
    >>> header = read_header("scene.tif")  # doctest: +SKIP
    >>> header.shape, header.metadata.wavelengths  # doctest: +SKIP
    """
    return scene_source(path, variable=variable, ortho=ortho, mask_file=mask_file, quality=quality,
                        header_only=True)[0]


def scene_source(path: str | os.PathLike, *, variable: str | None = None, ortho: bool = False,
                 mask_file: str | bool | None = None, quality: bool | Sequence[str] | None = None,
                 header_only: bool = False) -> tuple[SceneHeader, np.ndarray | None]:
    """A scene file's header, and the pixels of a file that can only be
    read whole (a version 5 .mat file, read here once, unless
    ``header_only``), else None: then ``read_rows`` reads any of its rows
    without the rest. Arguments and errors as for ``read_image``."""
    path = os.fspath(path)
    kind = _kind(path)
    options = _product_options(path, kind, ortho, mask_file, quality)
    if kind == "product":
        return products.product_header(path, options), None
    if kind == "npy":
        array = arrays.read_npy(path)  # mapped: only the header is read
        return _array_header(path, array.shape, array.dtype, kind), None
    if kind == "mat":
        header = _array_header(path, *arrays.mat_layout(path, variable, ndims=_SCENE_NDIMS), kind)
        if header_only or arrays.mat_rows_readable(path):
            return header, None
        return header, arrays.read_mat(path, variable, ndims=_SCENE_NDIMS)
    if kind == "envi":
        return envi.envi_header(path), None
    return raster.raster_header(path), None


def read_rows(path: str | os.PathLike, start: int, stop: int, *, variable: str | None = None, ortho: bool = False,
              mask_file: str | bool | None = None, quality: bool | Sequence[str] | None = None) -> np.ndarray:
    """Rows ``start`` to ``stop`` of every band of a scene file, rows x cols
    x bands in native byte order, read without the rest of the file: ENVI
    by plain reads of those rows (as ``Image.row_blocks`` reads them), .npy
    through its mapping (whose pages are let go after), a raster and a
    version 7.3 .mat file by a read of those rows alone, a mission product
    by reading what those rows need (see ``kapy.io.products``).

    Arguments and errors as for ``read_image``; a version 5 .mat file, which
    can only be read whole, is an ImageFileError."""
    path = os.fspath(path)
    kind = _kind(path)
    options = _product_options(path, kind, ortho, mask_file, quality)
    if kind == "product":
        return products.read_product_rows(path, start, stop, options)
    if kind == "raster":
        block = raster.read_raster_rows(path, start, stop)
    elif kind == "envi":
        block = envi.read_envi_rows(path, start, stop)
    elif kind == "mat":
        block = arrays.read_mat_rows(path, start, stop, variable, ndims=_SCENE_NDIMS)
        _check_scene_array(path, block.shape, block.dtype)
        block = block if block.ndim == 3 else block[:, :, None]
    else:
        array = arrays.read_npy(path)  # mapped: only the header is read
        if not (isinstance(array, np.memmap) and array.flags.c_contiguous):
            view = read_image(path, variable=variable).rows(start, stop)
            block = np.array(view, dtype=view.dtype.newbyteorder("="))
            drop_resident(view)
            return block
        # A C-ordered array's rows are one run of bytes: one plain read of
        # them costs a copy, where faulting the mapping in page by page
        # costs several times that.
        header = _array_header(path, array.shape, array.dtype, kind)
        rows_read = envi.RowReader(path, array.offset, array.dtype, header.shape, "bip")
        block = rows_read(max(0, min(start, header.shape[0])), max(0, min(stop, header.shape[0])))
    return np.ascontiguousarray(block, dtype=block.dtype.newbyteorder("="))


def _kind(path: str) -> str:
    """Which reader a scene file goes to: "product", "npy", "mat", "envi" or "raster"."""
    if products.product_of(path) is not None:
        return "product"
    ext = os.path.splitext(path)[1].lower()
    if ext in (".npy", ".mat"):
        return ext[1:]
    if envi.is_envi(path):
        return "envi"
    # A GeoTIFF exported beside an ENVI copy of itself has a same-stem .hdr
    # next to it: the file named decides, and only a file that is no raster
    # of its own (ENVI data without an extension) looks for a header.
    if raster.is_raster_file(path):
        return "raster"
    if os.path.isfile(path + ".hdr") or os.path.isfile(os.path.splitext(path)[0] + ".hdr"):
        return "envi"
    return "raster"


def _product_options(path: str, kind: str, ortho: bool, mask_file: str | bool | None,
                     quality: bool | Sequence[str] | None) -> products.ProductOptions | None:
    """How a mission product is to be read; an ImageFileError for such an
    option given for a file that is no mission product."""
    options = products.ProductOptions(ortho=bool(ortho), mask_file=mask_file, quality=quality)
    if kind != "product" and options.asked():
        raise ImageFileError(path, f"{', '.join(options.asked())}: only for mission products (EMIT, EnMAP, PRISMA, "
                             "AVIRIS); this file is none")
    return options if kind == "product" else None


def _array_header(path: str, shape: tuple[int, ...], dtype: np.dtype, kind: str) -> SceneHeader:
    """The header of a plain array as a scene without metadata, if it can be one."""
    _check_scene_array(path, shape, dtype)
    return SceneHeader(path, (tuple(shape) + (1,))[:3], dtype, Metadata(), file_format=kind)


def _check_scene_array(path: str, shape: tuple[int, ...], dtype: np.dtype) -> None:
    """An ImageFileError unless a plain array of ``shape`` and ``dtype`` can be a scene."""
    if len(shape) not in _SCENE_NDIMS or dtype.kind not in "iuf":
        raise ImageFileError(path, f"holds a {dtype} array of shape {shape}; a scene is a numeric "
                             "array rows x cols x bands (or rows x cols)")


def output_format(path: str | os.PathLike, format: str | None = None) -> str:
    """The output format name for ``path``.

    Parameters
    ----------
    path : str or path-like
        The output file.
    format : {'envi', 'gtiff', 'npy', 'mat'}, optional
        The format to use; by default the extension's.

    Returns
    -------
    str
        A key of ``FORMATS``.

    Raises
    ------
    ImageFileError
        An unknown format, or an extension that names none.
    """
    if format is not None:
        if format not in FORMATS:
            raise ImageFileError(path, f"unknown output format {format!r} (formats: {', '.join(FORMATS)})")
        return format
    ext = os.path.splitext(os.fspath(path))[1].lower()
    for name, extensions in FORMATS.items():
        if ext in extensions:
            return name
    raise ImageFileError(path, f"cannot tell the output format from the extension {ext or '(none)'!r}; "
                         "use .hdr or .img for ENVI, .tif for GeoTIFF (or name the format)")


@contextlib.contextmanager
def open_output(path: str | os.PathLike, shape: tuple[int, int, int], dtype: DTypeLike, metadata: Metadata, *,
                format: str | None = None, interleave: str = "bsq",
                inputs: Iterable[str | os.PathLike | None] = ()) -> Iterator:
    """A writer for a rows x cols x bands result, as a context.

    Use as ``with open_output(...) as out: out.write_rows(start, block)``.
    Everything goes to temporary files beside the output, synced and renamed
    into place only when the block ends without an exception; otherwise they
    are removed and an earlier file at the output path stays as it was.

    Parameters
    ----------
    path : str or path-like
        The output file.
    shape : tuple of int
        rows, cols, bands.
    dtype : dtype
        The element type written.
    metadata : Metadata
        Written with the data (georeferencing, wavelengths, ...).
    format : {'envi', 'gtiff', 'npy', 'mat'}, optional
        By default the extension's (see ``output_format``).
    interleave : {'bsq', 'bil', 'bip'}, optional
        The ENVI layout.
    inputs : iterable of str or path-like, optional
        The files the result is made from, which the output must not be
        (see ``check_output``).

    Yields
    ------
    writer
        An object with ``write_rows(start, block)``.

    Raises
    ------
    ImageFileError
        Naming the output: a bad format, an output ``check_output`` refuses,
        or a file that cannot be written (a full disk, a quota, an I/O
        error), raised by the writer's call that met it.
    """
    path = os.fspath(path)
    kind = output_format(path, format)
    finals = _output_paths(path, kind)
    # Renamed in order, the header last: a header means complete data.
    with replacing(path, finals, input_files(inputs)) as temps:
        writer = None
        try:
            try:
                writer = _writer(kind, temps, tuple(int(n) for n in shape), dtype, metadata, interleave)
            except OSError as error:
                raise ImageFileError(path, f"cannot write: {cause(error)}") from None
            yield _CheckedWriter(path, writer)
            try:
                writer, closing = None, writer
                closing.close()
            except OSError as error:
                raise ImageFileError(path, f"cannot write: {cause(error)}") from None
        finally:
            if writer is not None:
                with contextlib.suppress(Exception):
                    writer.close()


class _CheckedWriter:
    """A format's writer whose failed writes are ImageFileErrors naming the output."""

    def __init__(self, path: str, writer) -> None:
        self._path, self._writer = path, writer

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Write ``block`` (rows x cols x bands) from row ``start`` on."""
        try:
            self._writer.write_rows(start, block)
        except OSError as error:
            raise ImageFileError(self._path, f"cannot write: {cause(error)}") from None


def check_output(path: str | os.PathLike, inputs: Iterable[str | os.PathLike | None],
                 format: str | None = None) -> None:
    """Refuse, before anything is read, an output that cannot be written as
    asked: one in a folder that does not exist, one that is a folder, or
    one that is (or whose ENVI data file or header is) one of the files of
    ``inputs``, through any path, symbolic link or hard link.

    Parameters
    ----------
    path : str or path-like
        The output.
    inputs : iterable of str or path-like or None
        The files read to make it (a scene, an endmember file); an ENVI
        file counts with its header and data file. None entries are skipped.
    format : str, optional
        As for ``open_output``.

    Raises
    ------
    ImageFileError
        Naming the output and, for an input, which one it is.
    """
    path = os.fspath(path)
    try:
        finals = _output_paths(path, output_format(path, format))
    except ImageFileError:  # not a raster (an endmember file): one file
        finals = [path]
    check_destinations(path, finals, input_files(inputs))


def input_files(inputs: Iterable[str | os.PathLike | None]) -> list[str]:
    """The files of ``inputs``: each path, and an ENVI file's header and data
    file (whichever of them the path names); None entries are skipped."""
    files = []
    for name in inputs:
        if name is None:
            continue
        name = os.fspath(name)
        files.append(name)
        if envi.is_envi(name):
            with contextlib.suppress(ImageFileError):
                files.extend(envi.envi_paths(name))
    return files


def write_image(path: str | os.PathLike, image: Image | ArrayLike, *, format: str | None = None,
                interleave: str = "bsq") -> None:
    """Write a scene file as ENVI, GeoTIFF, .npy or .mat.

    Parameters
    ----------
    path : str or path-like
        The output file; an earlier one stays as it was if writing fails.
        It may not be the file ``image`` was read from.
    image : Image or (rows, cols, bands) array_like
        What to write, with its metadata when an Image.
    format : {'envi', 'gtiff', 'npy', 'mat'}, optional
        As for ``open_output``.
    interleave : {'bsq', 'bil', 'bip'}, optional
        As for ``open_output``.

    Raises
    ------
    ImageFileError
        As for ``open_output``.
    """
    if not isinstance(image, Image):
        image = Image(np.asarray(image))
    rows = image.shape[0]
    with open_output(path, image.shape, image.dtype, image.metadata, format=format, interleave=interleave,
                     inputs=[image.path]) as out:
        for start in range(0, rows, _COPY_ROWS):
            out.write_rows(start, image.rows(start, min(rows, start + _COPY_ROWS)))


def _output_paths(path: str, kind: str) -> list[str]:
    """The files an output consists of, data first."""
    if kind != "envi":
        return [path]
    base, ext = os.path.splitext(path)
    if ext.lower() == ".hdr":
        return [base + ".img", path]
    return [path, base + ".hdr"]


def _writer(kind: str, temps: list[str], shape: tuple[int, int, int], dtype: DTypeLike, metadata: Metadata,
            interleave: str) -> arrays.NpyWriter | arrays.MatWriter | envi.EnviWriter | raster.RasterWriter:
    """The writer of format ``kind`` over the temporary files (data first)."""
    if kind == "envi":
        return envi.EnviWriter(temps[1], temps[0], shape, dtype, metadata, interleave)
    if kind == "gtiff":
        return raster.RasterWriter(temps[0], shape, dtype, metadata)
    if kind == "npy":
        return arrays.NpyWriter(temps[0], shape, dtype)
    return arrays.MatWriter(temps[0], shape, dtype)
