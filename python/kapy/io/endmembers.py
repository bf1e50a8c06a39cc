"""Endmember sets from files, put onto a scene's bands, and written to files.

Files: .npy or .mat matrices bands x p (one spectrum per column), .csv
tables of the same layout (an optional first row of names; a first column
headed "wavelength..." holds the band centres), and ENVI spectral libraries
(.sli + .hdr, one spectrum per line).
"""

from __future__ import annotations

import csv
import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from . import arrays, envi
from ._atomic import replacing
from .errors import ImageFileError, cause

if TYPE_CHECKING:
    from .image import Image

__all__ = ["Endmembers", "read_endmembers", "write_endmembers", "endmember_output_format", "endmember_names",
           "endmembers_for"]

# The files endmembers are written as, by extension.
_OUTPUT_FORMATS = (".csv", ".npy")


@dataclass(frozen=True)
class Endmembers:
    """An endmember set as read from a file.

    Attributes
    ----------
    matrix : (bands, p) ndarray of float64
        One spectrum per column, finite; rows in increasing wavelength
        when the file gives wavelengths.
    names : tuple of str
        p names: the file's, or "endmember 1" .. "endmember p".
    wavelengths : (bands,) ndarray of float or None
        The band centres of the rows, or None.
    wavelength_units : str or None
        For example "Micrometers", or None.
    path : str or None
        The file read.
    """

    matrix: np.ndarray
    names: tuple
    wavelengths: np.ndarray | None = None
    wavelength_units: str | None = None
    path: str | None = None


def read_endmembers(path: str | os.PathLike, *, variable: str | None = None) -> Endmembers:
    """Read an endmember set.

    Parameters
    ----------
    path : str or path-like
        A .npy, .csv or .mat file, or an ENVI spectral library by its .sli
        or .hdr.
    variable : str, optional
        The matrix's name in a .mat file that holds several.

    Returns
    -------
    Endmembers
        The spectra, bands x p, with their names and wavelengths if the file
        gives them.

    Raises
    ------
    ImageFileError
        Naming the file and what is wrong with it.
    """
    path = os.fspath(path)
    ext = os.path.splitext(path)[1].lower()
    if ext == ".csv":
        return _check(path, *_read_csv(path))
    if ext in (".sli", ".hdr"):
        return _check(path, *_read_library(path))
    if ext == ".npy":
        matrix = arrays.read_npy(path)
    elif ext == ".mat":
        matrix = arrays.read_mat(path, variable, ndims=(2,))
    else:
        raise ImageFileError(path, "endmembers are read from .npy, .csv, .mat or an ENVI spectral library (.sli)")
    return _check(path, matrix, None, None, None)


def endmember_names(count: int) -> tuple[str, ...]:
    """The names of endmembers that have none of their own: "endmember 1"
    .. "endmember ``count``", as files, results and the command use them.

    Examples
    --------
    >>> endmember_names(2)
    ('endmember 1', 'endmember 2')
    """
    return tuple(f"endmember {i + 1}" for i in range(count))


def endmember_output_format(path: str | os.PathLike) -> str:
    """The format ``write_endmembers`` writes ``path`` in, by its extension.

    Parameters
    ----------
    path : str or path-like
        The endmember file to write.

    Returns
    -------
    {'csv', 'npy'}
        The format.

    Raises
    ------
    ImageFileError
        Any other extension.
    """
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if ext not in _OUTPUT_FORMATS:
        raise ImageFileError(path, "endmembers are written as .csv or .npy")
    return ext[1:]


def write_endmembers(path: str | os.PathLike, matrix: ArrayLike, *, names: Sequence[str] | None = None,
                     wavelengths: ArrayLike | None = None, wavelength_units: str | None = None) -> None:
    """Write an endmember set as .csv or .npy, so that ``read_endmembers``
    reads it back exactly.

    A .csv table has a column per endmember under a header row of names,
    with the wavelengths first when given (headed "wavelength (units)"),
    every value as the shortest text that reads back to the same float64;
    a .npy file holds the matrix alone. The file is written beside ``path``
    and renamed over it once complete, so a failure never leaves half a
    file in place of an earlier one.

    Parameters
    ----------
    path : str or path-like
        The file: .csv or .npy.
    matrix : (bands, p) array_like
        One spectrum per column.
    names : sequence of str, optional
        p names for the header; by default "endmember 1" .. "endmember p".
        Not written to .npy.
    wavelengths : (bands,) array_like, optional
        The band centres, the table's first column; not written to .npy.
    wavelength_units : str, optional
        For the heading of the wavelength column, e.g. "Nanometers".

    Raises
    ------
    ImageFileError
        An extension other than .csv or .npy, names or wavelengths that do
        not fit the matrix, or a file that cannot be written.
    """
    path = os.fspath(path)
    kind = endmember_output_format(path)
    matrix = np.asarray(matrix, dtype=np.float64)
    if matrix.ndim != 2:
        raise ImageFileError(path, f"endmembers must be a matrix bands x p, got shape {matrix.shape}")
    bands, count = matrix.shape
    header = list(names if names is not None else endmember_names(count))
    if len(header) != count:
        raise ImageFileError(path, f"{len(header)} names for {count} endmembers")
    columns = [matrix]
    if wavelengths is not None:
        wavelengths = np.asarray(wavelengths, dtype=np.float64).reshape(-1)
        if wavelengths.size != bands:
            raise ImageFileError(path, f"{wavelengths.size} wavelengths for endmembers of {bands} bands")
        header.insert(0, f"wavelength ({wavelength_units})" if wavelength_units else "wavelength")
        columns.insert(0, wavelengths[:, None])
    try:
        with replacing(path, [path]) as (temp,):
            if kind == "npy":
                with open(temp, "wb") as f:  # a file object: np.save would add .npy to the name
                    np.save(f, matrix)
            else:
                with open(temp, "w", encoding="utf-8", newline="") as f:
                    writer = csv.writer(f, lineterminator="\n")
                    writer.writerow(header)
                    writer.writerows([[repr(float(v)) for v in row] for row in np.hstack(columns)])
    except OSError as error:
        raise ImageFileError(path, f"cannot write: {cause(error)}") from None


def _check(path: str, matrix: np.ndarray, names: list[str] | None, wavelengths: np.ndarray | None,
           units: str | None) -> Endmembers:
    """The set checked (a finite numeric matrix, distinct wavelengths) and
    its rows sorted by wavelength."""
    matrix = np.asarray(matrix)
    if matrix.ndim != 2 or matrix.dtype.kind not in "iuf" or matrix.size == 0:
        raise ImageFileError(path, f"endmembers must be a numeric matrix bands x p, got {matrix.dtype} "
                             f"of shape {matrix.shape}")
    matrix = matrix.astype(np.float64)
    if not np.all(np.isfinite(matrix)):
        raise ImageFileError(path, "endmembers hold NaN or infinite values")
    bands, count = matrix.shape
    names = tuple(names) if names is not None else endmember_names(count)
    if wavelengths is not None:
        order = np.argsort(wavelengths, kind="stable")
        if np.any(np.diff(wavelengths[order]) == 0):
            raise ImageFileError(path, "endmember wavelengths repeat a value")
        matrix, wavelengths = matrix[order], wavelengths[order]
    return Endmembers(matrix=matrix, names=names, wavelengths=wavelengths, wavelength_units=units, path=path)


def _read_csv(path: str) -> tuple[np.ndarray, list[str] | None, np.ndarray | None, str | None]:
    """(matrix, names, wavelengths, units) of a CSV table."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            table = [row for row in csv.reader(f) if any(cell.strip() for cell in row)]
    except OSError as error:
        raise ImageFileError(path, "no such file" if isinstance(error, FileNotFoundError)
                             else f"cannot read: {cause(error)}") from None
    except (UnicodeDecodeError, csv.Error) as error:
        raise ImageFileError(path, f"not a readable CSV table: {error}") from None
    if not table:
        raise ImageFileError(path, "the table is empty")
    header = None
    if not all(_is_number(cell) for cell in table[0]):
        header, table = [cell.strip() for cell in table[0]], table[1:]
    has_wavelengths = header is not None and header[0].lower().startswith("wavelength")
    try:
        values = np.array([[float(cell) for cell in row] for row in table], dtype=np.float64)
    except ValueError as error:
        raise ImageFileError(path, f"every cell below the header must be a number: {error}") from None
    widths = {len(row) for row in table}
    if len(widths) > 1 or (header is not None and len(header) not in widths):
        raise ImageFileError(path, "the rows of the table have different lengths")
    wavelengths = values[:, 0] if has_wavelengths else None
    matrix = values[:, 1:] if has_wavelengths else values
    names = header[1:] if has_wavelengths else header
    return matrix, names, wavelengths, _units_in(header[0]) if has_wavelengths else None


def _read_library(path: str) -> tuple[np.ndarray, tuple[str, ...] | None, np.ndarray | None, str | None]:
    """(matrix, names, wavelengths, units) of an ENVI spectral library, its
    spectra turned into columns."""
    header_path, data_path, fields, (lines, samples, _), _, _ = envi.read_layout(path)
    if not envi.is_library(fields):
        raise ImageFileError(header_path, "is not an ENVI spectral library (file type); "
                             "endmembers are read from a library, .npy, .csv or .mat")
    from spectral.io import envi as spy_envi

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # The header's lists are checked below, with the file's name in the message.
            spectra = spy_envi.open(header_path, data_path).spectra
    except (spy_envi.EnviException, OSError, ValueError) as error:
        raise ImageFileError(header_path, f"cannot read the library: {error}") from None
    names = envi._names(header_path, fields, "spectra names", lines) if "spectra names" in fields else None
    wavelengths = envi._floats(header_path, fields, "wavelength", samples)
    return spectra.T, names, wavelengths, fields.get("wavelength units")


def _is_number(text: str) -> bool:
    try:
        float(text)
        return True
    except ValueError:
        return False


def _units_in(label: str) -> str | None:
    """Units named in a column heading such as "wavelength (nm)"."""
    inside = label[label.find("(") + 1:label.rfind(")")] if "(" in label and ")" in label else ""
    return inside or None


# Wavelength units by the names files use for them, in nanometres.
_NANOMETRES = {"nanometers": 1.0, "nanometres": 1.0, "nm": 1.0, "micrometers": 1e3, "micrometres": 1e3,
               "microns": 1e3, "um": 1e3, "µm": 1e3, "millimeters": 1e6, "mm": 1e6}


def _in_nanometres(values: np.ndarray, units: str | None) -> tuple[np.ndarray, bool]:
    """``values`` in nanometres, and whether ``units`` was known (else as they are)."""
    factor = _NANOMETRES.get(str(units).strip().lower()) if units else None
    return values if factor is None else values * factor, factor is not None


def endmembers_for(endmembers: Endmembers, image: Image) -> np.ndarray:
    """The endmember matrix on ``image``'s bands.

    When both carry wavelengths, the spectra are interpolated linearly onto the
    image's band centres (units converted when both name them); every band
    centre must lie inside the endmembers' range. Without wavelengths on both
    sides the band counts must agree: with the image's bands, or with the bands
    of its file before a band selection, which then picks the same rows.

    Parameters
    ----------
    endmembers : Endmembers
        As ``read_endmembers`` returns them.
    image : Image
        The scene to unmix.

    Returns
    -------
    (bands, p) ndarray
        One spectrum per column, on the image's bands.

    Raises
    ------
    ImageFileError
        Band counts that disagree with nothing to resample by, or band
        centres outside the endmembers' range.
    """
    matrix = endmembers.matrix
    bands = image.shape[2]
    if endmembers.wavelengths is not None and image.wavelengths is not None:
        return _resampled(endmembers, image)
    if matrix.shape[0] == bands:
        return matrix
    file_bands = image.file_bands
    if matrix.shape[0] == file_bands:
        return matrix[image.band_index]
    missing = "the endmembers carry no wavelengths" if endmembers.wavelengths is None else "the scene has no wavelengths"
    file_note = f" ({file_bands} in its file before the band selection)" if file_bands != bands else ""
    hint = " (a p x bands matrix? endmembers are bands x p)" if matrix.shape[1] in (bands, file_bands) else ""
    raise ImageFileError(endmembers.path or "endmembers",
                         f"has {matrix.shape[0]} bands (rows){hint}, but the scene {image.path or ''} has {bands}"
                         f"{file_note}, and {missing} to resample by")


def _resampled(endmembers: Endmembers, image: Image) -> np.ndarray:
    """The spectra interpolated linearly onto the image's band centres; an
    ImageFileError when a centre lies outside the endmembers' range."""
    source, source_known = _in_nanometres(endmembers.wavelengths, endmembers.wavelength_units)
    target, target_known = _in_nanometres(np.asarray(image.wavelengths, dtype=np.float64), image.wavelength_units)
    unit = "nm" if source_known and target_known else "(units as in the files)"
    lo, hi = source[0], source[-1]
    outside = (target < lo) | (target > hi)
    where = f"the endmembers span {lo:g} to {hi:g} {unit}, the scene's bands {target.min():g} to {target.max():g}"
    if np.all(outside):
        raise ImageFileError(endmembers.path or "endmembers",
                             f"wavelength ranges do not overlap: {where}")
    if np.any(outside):
        raise ImageFileError(endmembers.path or "endmembers",
                             f"{int(outside.sum())} of the scene's {target.size} bands lie outside the endmembers' "
                             f"wavelengths ({where}); select the bands inside")
    return np.column_stack([np.interp(target, source, column) for column in endmembers.matrix.T])
