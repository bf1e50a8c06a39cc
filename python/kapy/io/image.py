"""A scene read from a file: its cube and the metadata that travels with it.

Cubes are rows x cols x bands, as everywhere in kapy, whatever the file's
interleave; a file read lazily stays a memory map (a view of it), and a band
selection stays lazy until the data is asked for. A ``SceneHeader`` is what
a file says of itself without its pixels, read from its header alone.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, replace

import numpy as np
from numpy.typing import ArrayLike

from ._pages import drop_resident

__all__ = ["Georeference", "Metadata", "Image", "SceneHeader", "Scaling"]


@dataclass(frozen=True)
class Georeference:
    """Where the pixels lie on the ground.

    Attributes
    ----------
    crs : str or None
        The coordinate reference system as WKT, or None.
    transform : tuple of 6 float or None
        The affine pixel-to-map transform in GDAL order
        (x0, pixel width, row rotation, y0, column rotation, pixel height),
        or None.
    envi_fields : dict
        The ENVI header's own georeferencing fields ("map info",
        "coordinate system string", "projection info") as read, so that
        an ENVI result carries them unchanged.
    """

    crs: str | None = None
    transform: tuple | None = None
    envi_fields: dict = field(default_factory=dict)

    def describe(self) -> str:
        """A one-line summary for people.

        Returns
        -------
        str
            The CRS's name, origin and pixel size, or the ENVI map info,
            or "none".
        """
        parts = []
        if self.crs:
            parts.append(_crs_name(self.crs))
        if self.transform:
            x0, dx, _, y0, _, dy = self.transform
            parts.append(f"origin ({x0:g}, {y0:g}), pixel {dx:g} x {abs(dy):g}")
        if not parts and "map info" in self.envi_fields:
            parts.append("map info " + ", ".join(self.envi_fields["map info"]))
        return "; ".join(parts) if parts else "none"


def _crs_name(wkt: str) -> str:
    """A short name for a CRS (its EPSG code where it has one) for people."""
    try:
        from rasterio.crs import CRS

        crs = CRS.from_wkt(wkt)
        epsg = crs.to_epsg()
        name = crs.to_dict().get("proj") if epsg is None else None
        return f"EPSG:{epsg}" if epsg is not None else (name or wkt.split('"')[1])
    except Exception:  # a CRS GDAL cannot name is still printed
        return wkt[:60]


@dataclass(frozen=True)
class Scaling:
    """How a file's stored numbers become the scene's values, band by band:
    value = stored x gain + offset.

    Files keep reflectance as integers (reflectance x 10000 in int16, say)
    and state the factor in their header; the readers apply it, so that
    pixels, noise levels and endmembers are all in the scene's units.

    Attributes
    ----------
    gain, offset : (bands,) ndarray of float64
        One per band of the file.
    source : str
        Where the file states them, for people ("reflectance scale factor
        10000", "data gain values and data offset values", "band scale and
        offset").
    """

    gain: np.ndarray
    offset: np.ndarray
    source: str

    @staticmethod
    def of(gain: ArrayLike, offset: ArrayLike, source: str, bands: int) -> Scaling | None:
        """The scaling of ``bands`` bands, or None when it changes no value."""
        gain = np.broadcast_to(np.asarray(gain, dtype=np.float64), (bands,)).copy()
        offset = np.broadcast_to(np.asarray(offset, dtype=np.float64), (bands,)).copy()
        if np.all(gain == 1.0) and np.all(offset == 0.0):
            return None
        return Scaling(gain, offset, source)

    def describe(self) -> str:
        """One line for people: where it comes from and what it does."""
        def span(values: np.ndarray) -> str:
            low, high = float(values.min()), float(values.max())
            return f"{low:g}" if low == high else f"{low:g} to {high:g}"
        offset = "" if not self.offset.any() else f" + {span(self.offset)}"
        return f"{self.source}: values are stored x {span(self.gain)}{offset} (applied when read)"

    def dtype_for(self, stored: np.dtype) -> np.dtype:
        """The type of the scaled values: float64 for a float64 file, else
        float32, whose 24-bit significand holds any 16-bit integer exactly."""
        return np.dtype(np.float64 if np.dtype(stored) == np.float64 else np.float32)


@dataclass(frozen=True)
class Metadata:
    """What a scene file says about its bands and pixels.

    Attributes
    ----------
    wavelengths : (bands,) ndarray of float or None
        Band centres (float array, one per band) or None.
    wavelength_units : str or None
        E.g. "Nanometers" or "Micrometers", or None.
    fwhm : (bands,) ndarray of float or None
        Band widths (float array) or None.
    bad_bands : (bands,) ndarray of bool or None
        Bool array, True for a band marked bad, or None.
    band_names : tuple of str or None
        A name per band (endmember names for abundances) or None.
    nodata : float or None
        The value that marks pixels without data, or None.
    georef : Georeference or None
        A ``Georeference`` or None.
    description : str
        Free text.
    """

    wavelengths: np.ndarray | None = None
    wavelength_units: str | None = None
    fwhm: np.ndarray | None = None
    bad_bands: np.ndarray | None = None
    band_names: tuple | None = None
    nodata: float | None = None
    georef: Georeference | None = None
    description: str = ""

    def for_bands(self, index: np.ndarray) -> Metadata:
        """The metadata of some of the bands.

        Parameters
        ----------
        index : ndarray of int
            The bands, from 0, in the order wanted.

        Returns
        -------
        Metadata
            The band fields of those bands; the others as they are.
        """
        pick = (lambda a: None if a is None else np.asarray(a)[index])
        names = None if self.band_names is None else tuple(self.band_names[i] for i in index)
        return replace(self, wavelengths=pick(self.wavelengths), fwhm=pick(self.fwhm),
                       bad_bands=pick(self.bad_bands), band_names=names)

    def for_result(self, band_names: Sequence[str] | None = None, nodata: float | None = None) -> Metadata:
        """The metadata of a result on the same pixel grid whose bands are no
        longer the scene's (abundances, labels).

        Parameters
        ----------
        band_names : sequence of str, optional
            The result's band names (for example the endmembers').
        nodata : float, optional
            The value that marks the result's pixels without data.

        Returns
        -------
        Metadata
            Georeferencing and description kept, the spectral fields gone.
        """
        return Metadata(band_names=None if band_names is None else tuple(band_names), nodata=nodata,
                        georef=self.georef, description=self.description)


class Image:
    """A cube rows x cols x bands and its ``Metadata``.

    The metadata's fields can be read off the image itself
    (``image.wavelengths``, ``image.nodata``).

    Parameters
    ----------
    data : (rows, cols, bands) or (rows, cols) array_like
        The cube, kept as it is (a memory map stays one, a Dask array stays
        lazy and so do its band selections); a 2-D array is taken as one
        band.
    metadata : Metadata, optional
        Its per-band fields must have one entry per band; by default empty.
    path, file_format, interleave, byte_order : str, optional
        As the attributes below; set by the readers.
    row_reader : callable, optional
        (start, stop) -> those rows of every band of the file, read
        without going through the mapping (see ``row_blocks``); set by
        the ENVI reader.
    scaling : Scaling, optional
        How ``data``'s stored numbers become the scene's values, over the
        bands of ``data``; set by the readers from the file's header.

    Attributes
    ----------
    path : str or None
        The file it was read from, or None.
    file_format : str or None
        "ENVI", "GTiff" (or another GDAL driver's name), "npy", "mat".
    interleave : str or None
        The file's interleave ("bsq", "bil", "bip") where it has one.
    byte_order : str or None
        "little" or "big" for raw files, else None.
    scaling : Scaling or None
        The file's scale factors, applied to every value read (``data``,
        ``rows``, ``row_blocks``), or None.

    Raises
    ------
    ValueError
        ``data`` is not 2-D or 3-D, or a per-band metadata field has
        another length than the bands.
    """

    def __init__(self, data: ArrayLike, metadata: Metadata | None = None, *, path: str | None = None,
                 file_format: str | None = None, interleave: str | None = None, byte_order: str | None = None,
                 row_reader: Callable[[int, int], np.ndarray] | None = None,
                 scaling: Scaling | None = None) -> None:
        cube = np.asanyarray(data) if not hasattr(data, "shape") else data
        if cube.ndim == 2:
            cube = cube[:, :, None]
        if cube.ndim != 3:
            raise ValueError(f"Image: data must be rows x cols x bands, got shape {cube.shape}")
        self._cube = cube
        self._bands = None  # None: every band of _cube, else an int array into its band axis
        # (start, stop) -> those rows of every band, read without mapping them (see row_blocks).
        self._row_reader = row_reader
        # The file's stored numbers to the scene's values, applied to every
        # block read (see Scaling); None for values as stored.
        self.scaling = scaling
        self.metadata = metadata if metadata is not None else Metadata()
        self.path = path
        self.file_format = file_format
        self.interleave = interleave
        self.byte_order = byte_order
        _check_band_fields(self, cube.shape[2])

    # -- shape and data ---------------------------------------------------
    @property
    def shape(self) -> tuple[int, int, int]:
        """(rows, cols, bands) after any band selection."""
        rows, cols, bands = self._cube.shape
        return (rows, cols, bands if self._bands is None else len(self._bands))

    @property
    def file_bands(self) -> int:
        """The band count of the file, before any band selection."""
        return self._cube.shape[2]

    @property
    def band_index(self) -> np.ndarray:
        """The file's bands in this image, as indices from 0."""
        return np.arange(self.file_bands) if self._bands is None else self._bands.copy()

    @property
    def dtype(self) -> np.dtype:
        """The element type of ``data``: as in the file (its byte order
        included), or float32 (float64 for a float64 file) when the file's
        values are scaled."""
        if self.scaling is not None:
            return self.scaling.dtype_for(self._cube.dtype)
        return self._cube.dtype

    @property
    def stored_dtype(self) -> np.dtype:
        """The element type stored in the file, before any scaling."""
        return self._cube.dtype

    @property
    def data(self) -> np.ndarray:
        """The cube, rows x cols x bands: a view of the file where the band
        selection allows one (all bands, or evenly spaced ones), else a copy."""
        return self.rows(0, self.shape[0])

    def rows(self, start: int, stop: int) -> np.ndarray:
        """Some rows of the cube, without touching the rest of the file.

        Parameters
        ----------
        start, stop : int
            The rows, as a slice takes them.

        Returns
        -------
        (stop - start, cols, bands) ndarray
            What a computation that goes row block by row block reads.
        """
        return self._scaled(self._selected(self._cube[start:stop]))

    def _scaled(self, block: np.ndarray) -> np.ndarray:
        """A block of the selected bands in the scene's values; the pixels
        that hold the no-data value keep it (it is a stored value, and
        still marks them)."""
        if self.scaling is None:
            return block
        index = self.band_index
        dtype = self.dtype
        gain, offset = self.scaling.gain[index].astype(dtype), self.scaling.offset[index].astype(dtype)
        # In the result's type, in place where the block is in memory: a
        # whole int16 cube then takes twice its file's size, not six times.
        out = block.astype(dtype)
        lazy = not isinstance(out, np.ndarray)
        out = out * gain if lazy else np.multiply(out, gain, out=out)
        if offset.any():
            out = out + offset if lazy else np.add(out, offset, out=out)
        nodata = self.metadata.nodata
        if nodata is None:
            return out
        from ..masking import nodata_pixels

        missing = nodata_pixels(block, nodata)
        if lazy:
            return np.where(missing[..., None], dtype.type(nodata), out)
        out[missing] = dtype.type(nodata)
        return out

    def _selected(self, block: np.ndarray) -> np.ndarray:
        """The selected bands of a block of rows of the file."""
        if self._bands is None:
            return block
        step = _even_step(self._bands)
        if step is not None:
            first, last = int(self._bands[0]), int(self._bands[-1])
            return block[:, :, first:last + 1:step]
        return block[:, :, self._bands]

    def row_blocks(self, max_bytes: int = 32 << 20) -> Iterator[tuple[int, int, np.ndarray]]:
        """The cube in blocks of whole rows, so that a scene larger than memory
        is walked with a block's memory.

        Parameters
        ----------
        max_bytes : int, optional
            About how large a block may be, counted as float64.

        Yields
        ------
        start, stop : int
            The block's rows.
        block : ndarray
            A C-ordered copy of those rows, in native byte order.

        Notes
        -----
        A raw file is read with plain reads rather than through its mapping:
        faulting in a row block of a BSQ file touches every band, and the
        kernel maps whole page-cache folios around each touch, many times the
        block. Other mapped data has its pages dropped after each block."""
        rows, cols, bands = self.shape
        step = max(1, max_bytes // max(1, cols * bands * 8))
        for start in range(0, rows, step):
            stop = min(rows, start + step)
            if self._row_reader is not None:
                view = self._scaled(self._selected(self._row_reader(start, stop)))
            else:
                view = self.rows(start, stop)
            block = np.ascontiguousarray(view, dtype=view.dtype.newbyteorder("="))
            drop_resident(self._cube)
            yield start, stop, block

    def __array__(self, dtype: np.dtype | None = None) -> np.ndarray:
        """``data``, so that ``np.asarray(image)`` gives the cube."""
        data = np.asarray(self.data)
        return data if dtype is None else data.astype(dtype)

    # -- metadata shortcuts --------------------------------------------------
    def __getattr__(self, name: str) -> object:
        """The metadata's fields, read off the image."""
        if name in Metadata.__dataclass_fields__:
            return getattr(self.metadata, name)
        raise AttributeError(f"'Image' object has no attribute '{name}'")

    # -- band selections ---------------------------------------------------
    def select_bands(self, index: Sequence[int] | slice | np.ndarray) -> Image:
        """A new Image of some of the bands; the file is not read.

        Parameters
        ----------
        index : sequence of int, slice or array_like of bool
            The bands, from 0, in the order wanted, or a mask over the bands.

        Returns
        -------
        Image
            The same pixels with those bands and their metadata.

        Raises
        ------
        TypeError
            Band indices that are not integers.
        ValueError
            A band outside the image, a mask of another length, or no band.
        """
        count = self.shape[2]
        if isinstance(index, slice):
            picked = np.arange(count)[index]
        else:
            picked = np.asarray(index)
            if picked.dtype == bool:
                if picked.shape != (count,):
                    raise ValueError(f"select_bands: a band mask needs {count} entries, got {picked.shape}")
                picked = np.flatnonzero(picked)
            elif picked.dtype.kind not in "iu":
                raise TypeError(f"select_bands: band indices must be integers, got dtype {picked.dtype}")
            picked = picked.reshape(-1).astype(np.int64)
            out = picked[(picked < 0) | (picked >= count)]
            if out.size:
                raise ValueError(f"select_bands: band {int(out[0])} is outside 0 .. {count - 1}")
        if picked.size == 0:
            raise ValueError(f"{self.path or 'image'}: no bands selected of {count}")
        new = Image.__new__(Image)
        new.__dict__.update(self.__dict__)
        new._bands = picked if self._bands is None else self._bands[picked]
        new.metadata = self.metadata.for_bands(picked)
        return new

    def drop_bad_bands(self) -> Image:
        """A new Image without the bands the file marks bad.

        Returns
        -------
        Image
            The image without them, or itself when none are marked.

        Raises
        ------
        ImageFileError
            If every band is marked bad.
        """
        from .errors import ImageFileError

        bad = self.metadata.bad_bands
        if bad is None or not np.any(bad):
            return self
        if np.all(bad):
            raise ImageFileError(self.path or "image", f"every one of the {bad.size} bands is marked bad (bbl); "
                                 "no bands left after dropping bad bands")
        return self.select_bands(~np.asarray(bad, dtype=bool))

    def with_data(self, data: ArrayLike, metadata: Metadata | None = None) -> Image:
        """A new in-memory Image on this image's pixel grid.

        Parameters
        ----------
        data : (rows, cols, bands) or (rows, cols) array_like
            The new cube, for example a result computed from this one.
        metadata : Metadata, optional
            By default this image's own.

        Returns
        -------
        Image
            Not tied to a file; its rows come from ``data``.
        """
        return Image(data, self.metadata if metadata is None else metadata, path=None,
                     file_format=None, interleave=self.interleave)

    def __repr__(self) -> str:
        return (f"<kapy.Image {self.shape[0]} x {self.shape[1]} x {self.shape[2]} {self.dtype}"
                f"{' from ' + str(self.path) if self.path else ''}>")


def _even_step(index: np.ndarray) -> int | None:
    """The step of an increasing, evenly spaced index run (a slice reads it
    as a view), else None."""
    if index.size == 1:
        return 1
    steps = np.diff(index)
    if steps[0] > 0 and np.all(steps == steps[0]):
        return int(steps[0])
    return None


def _check_band_fields(image: Image, bands: int) -> None:
    """A ValueError for a per-band metadata field of another length than the bands."""
    meta = image.metadata
    for name in ("wavelengths", "fwhm", "bad_bands", "band_names"):
        value = getattr(meta, name)
        if value is not None and len(value) != bands:
            raise ValueError(f"Image: {name} has {len(value)} entries for {bands} bands")


@dataclass(frozen=True)
class SceneHeader:
    """What a scene file says of itself, read without its pixels: everything
    an ``Image`` read from the file carries but the cube. The readers build
    their images from it, so the two cannot disagree.

    Attributes
    ----------
    path : str
        The file, as ``Image.path`` names it (for ENVI, the header).
    shape : tuple of int
        (rows, cols, bands) of the file; a 2-D array has one band.
    dtype : numpy.dtype
        The element type stored in the file, its byte order included: the
        type of the pixels the readers hand to ``image``.
    metadata : Metadata
        Wavelengths, bad bands, no-data value, georeferencing, ...
    file_format, interleave, byte_order : str or None
        As the attributes of ``Image``.
    scaling : Scaling or None
        The file's scale factors, which the Image applies to every value
        read (its ``dtype`` then float32, or float64 for a float64 file).
    """

    path: str
    shape: tuple[int, int, int]
    dtype: np.dtype
    metadata: Metadata = field(default_factory=Metadata)
    file_format: str | None = None
    interleave: str | None = None
    byte_order: str | None = None
    scaling: Scaling | None = None

    def image(self, data: ArrayLike, row_reader: Callable[[int, int], np.ndarray] | None = None) -> Image:
        """The Image of this file over ``data``, its pixels.

        Parameters
        ----------
        data : array_like
            The file's cube (or, for one band, rows x cols) in any form
            ``Image`` takes: in memory, a memory map or a Dask array.
        row_reader : callable, optional
            As for ``Image``.

        Returns
        -------
        Image
            ``data`` with this header's metadata and file attributes.

        Raises
        ------
        ValueError
            ``data`` has another shape than the header says.
        """
        shape = tuple(int(n) for n in np.shape(data))
        if (shape + (1,))[:3] != tuple(self.shape) or len(shape) not in (2, 3):
            raise ValueError(f"{self.path}: pixels of shape {shape} for a header of {self.shape}")
        return Image(data, self.metadata, path=self.path, file_format=self.file_format, interleave=self.interleave,
                     byte_order=self.byte_order, row_reader=row_reader, scaling=self.scaling)
