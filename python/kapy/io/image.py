"""A scene read from a file: its cube and the metadata that travels with it.

Cubes are rows x cols x bands, as everywhere in kapy, whatever the file's
interleave; a file read lazily stays a memory map (a view of it), and a band
selection stays lazy until the data is asked for.
"""

from dataclasses import dataclass, field, replace

import numpy as np

from ._pages import drop_resident

__all__ = ["Georeference", "Metadata", "Image"]


@dataclass(frozen=True)
class Georeference:
    """Where the pixels lie on the ground.

    Attributes:
        crs: the coordinate reference system as WKT, or None.
        transform: the affine pixel-to-map transform in GDAL order
            (x0, pixel width, row rotation, y0, column rotation, pixel height),
            or None.
        envi_fields: the ENVI header's own georeferencing fields ("map info",
            "coordinate system string", "projection info") as read, so that
            an ENVI result carries them unchanged.
    """

    crs: str = None
    transform: tuple = None
    envi_fields: dict = field(default_factory=dict)

    def describe(self):
        """A one-line summary for people."""
        parts = []
        if self.crs:
            parts.append(_crs_name(self.crs))
        if self.transform:
            x0, dx, _, y0, _, dy = self.transform
            parts.append(f"origin ({x0:g}, {y0:g}), pixel {dx:g} x {abs(dy):g}")
        if not parts and "map info" in self.envi_fields:
            parts.append("map info " + ", ".join(self.envi_fields["map info"]))
        return "; ".join(parts) if parts else "none"


def _crs_name(wkt):
    try:
        from rasterio.crs import CRS

        crs = CRS.from_wkt(wkt)
        epsg = crs.to_epsg()
        name = crs.to_dict().get("proj") if epsg is None else None
        return f"EPSG:{epsg}" if epsg is not None else (name or wkt.split('"')[1])
    except Exception:  # a CRS GDAL cannot name is still printed
        return wkt[:60]


@dataclass(frozen=True)
class Metadata:
    """What a scene file says about its bands and pixels.

    Attributes:
        wavelengths: band centres (float array, one per band) or None.
        wavelength_units: e.g. "Nanometers" or "Micrometers", or None.
        fwhm: band widths (float array) or None.
        bad_bands: bool array, True for a band marked bad, or None.
        band_names: a name per band (endmember names for abundances) or None.
        nodata: the value that marks pixels without data, or None.
        georef: a ``Georeference`` or None.
        description: free text.
    """

    wavelengths: np.ndarray = None
    wavelength_units: str = None
    fwhm: np.ndarray = None
    bad_bands: np.ndarray = None
    band_names: tuple = None
    nodata: float = None
    georef: Georeference = None
    description: str = ""

    def for_bands(self, index):
        """The metadata of the bands ``index`` (an int array) in that order."""
        pick = (lambda a: None if a is None else np.asarray(a)[index])
        names = None if self.band_names is None else tuple(self.band_names[i] for i in index)
        return replace(self, wavelengths=pick(self.wavelengths), fwhm=pick(self.fwhm),
                       bad_bands=pick(self.bad_bands), band_names=names)

    def for_result(self, band_names=None, nodata=None):
        """The metadata of a result on the same pixel grid whose bands are no
        longer the scene's (abundances, labels): georeferencing and description
        stay, the spectral fields go."""
        return Metadata(band_names=None if band_names is None else tuple(band_names), nodata=nodata,
                        georef=self.georef, description=self.description)


class Image:
    """A cube rows x cols x bands and its ``Metadata``.

    Attributes:
        path: the file it was read from, or None.
        file_format: "ENVI", "GTiff" (or another GDAL driver's name), "npy", "mat".
        interleave: the file's interleave ("bsq", "bil", "bip") where it has one.
        byte_order: "little" or "big" for raw files, else None.
    """

    def __init__(self, data, metadata=None, *, path=None, file_format=None, interleave=None, byte_order=None,
                 row_reader=None):
        cube = np.asanyarray(data) if not hasattr(data, "shape") else data
        if cube.ndim == 2:
            cube = cube[:, :, None]
        if cube.ndim != 3:
            raise ValueError(f"Image: data must be rows x cols x bands, got shape {cube.shape}")
        self._cube = cube
        self._bands = None  # None: every band of _cube, else an int array into its band axis
        # (start, stop) -> those rows of every band, read without mapping them (see row_blocks).
        self._row_reader = row_reader
        self.metadata = metadata if metadata is not None else Metadata()
        self.path = path
        self.file_format = file_format
        self.interleave = interleave
        self.byte_order = byte_order
        _check_band_fields(self, cube.shape[2])

    # -- shape and data ---------------------------------------------------
    @property
    def shape(self):
        rows, cols, bands = self._cube.shape
        return (rows, cols, bands if self._bands is None else len(self._bands))

    @property
    def file_bands(self):
        """The band count of the file, before any band selection."""
        return self._cube.shape[2]

    @property
    def band_index(self):
        """The file's bands in this image, as indices from 0."""
        return np.arange(self.file_bands) if self._bands is None else self._bands.copy()

    @property
    def dtype(self):
        return self._cube.dtype

    @property
    def data(self):
        """The cube, rows x cols x bands: a view of the file where the band
        selection allows one (all bands, or evenly spaced ones), else a copy."""
        return self.rows(0, self.shape[0])

    def rows(self, start, stop):
        """Rows ``start`` to ``stop`` of the cube: what a computation that goes
        row block by row block reads, without touching the rest of the file."""
        return self._selected(self._cube[start:stop])

    def _selected(self, block):
        """The selected bands of a block of rows of the file."""
        if self._bands is None:
            return block
        step = _even_step(self._bands)
        if step is not None:
            first, last = int(self._bands[0]), int(self._bands[-1])
            return block[:, :, first:last + 1:step]
        return block[:, :, self._bands]

    def row_blocks(self, max_bytes=32 << 20):
        """(start, stop, block) over the cube, each block a C-ordered copy of
        whole rows of about ``max_bytes`` (as float64) in native byte order, so
        that a scene larger than memory is walked with a block's memory.

        A raw file is read with plain reads rather than through its mapping:
        faulting in a row block of a BSQ file touches every band, and the
        kernel maps whole page-cache folios around each touch, many times the
        block. Other mapped data has its pages dropped after each block."""
        rows, cols, bands = self.shape
        step = max(1, max_bytes // max(1, cols * bands * 8))
        for start in range(0, rows, step):
            stop = min(rows, start + step)
            if self._row_reader is not None:
                view = self._selected(self._row_reader(start, stop))
            else:
                view = self.rows(start, stop)
            block = np.ascontiguousarray(view, dtype=view.dtype.newbyteorder("="))
            drop_resident(self._cube)
            yield start, stop, block

    def __array__(self, dtype=None):
        data = np.asarray(self.data)
        return data if dtype is None else data.astype(dtype)

    # -- metadata shortcuts --------------------------------------------------
    def __getattr__(self, name):
        if name in Metadata.__dataclass_fields__:
            return getattr(self.metadata, name)
        raise AttributeError(f"'Image' object has no attribute '{name}'")

    # -- band selections ---------------------------------------------------
    def select_bands(self, index):
        """A new Image of the bands ``index`` (ints from 0, a slice, or a bool
        mask over the bands), in that order; the file is not read."""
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

    def drop_bad_bands(self):
        """A new Image without the bands the file marks bad (itself when none are)."""
        from .errors import ImageFileError

        bad = self.metadata.bad_bands
        if bad is None or not np.any(bad):
            return self
        if np.all(bad):
            raise ImageFileError(self.path or "image", f"every one of the {bad.size} bands is marked bad (bbl); "
                                 "no bands left after dropping bad bands")
        return self.select_bands(~np.asarray(bad, dtype=bool))

    def with_data(self, data, metadata=None):
        """A new in-memory Image of ``data`` on this image's pixel grid, with
        ``metadata`` (by default this image's own)."""
        return Image(data, self.metadata if metadata is None else metadata, path=None,
                     file_format=None, interleave=self.interleave)

    def __repr__(self):
        return (f"<kapy.Image {self.shape[0]} x {self.shape[1]} x {self.shape[2]} {self.dtype}"
                f"{' from ' + str(self.path) if self.path else ''}>")


def _even_step(index):
    """The step of an increasing, evenly spaced index run (a slice reads it
    as a view), else None."""
    if index.size == 1:
        return 1
    steps = np.diff(index)
    if steps[0] > 0 and np.all(steps == steps[0]):
        return int(steps[0])
    return None


def _check_band_fields(image, bands):
    meta = image.metadata
    for name in ("wavelengths", "fwhm", "bad_bands", "band_names"):
        value = getattr(meta, name)
        if value is not None and len(value) != bands:
            raise ValueError(f"Image: {name} has {len(value)} entries for {bands} bands")
