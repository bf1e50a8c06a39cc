"""The pieces pictures of scenes are made of: a false-colour image, label
boundaries over it, a grid of maps with one colour bar, and a PNG written
whole or not at all.

Images here are (rows, cols, 3) float RGB arrays in [0, 1], pixel for
pixel; pixels without data are ``NO_DATA_RGB`` grey in every picture.
Figures are drawn with matplotlib's Agg canvas alone: nothing here selects
a backend or touches pyplot's state, so drawing from kapy changes nothing
in the caller's own plotting, and matplotlib is imported only when a
picture is written.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

import numpy as np

from .io._atomic import check_destinations, replacing
from .io.errors import ImageFileError

if TYPE_CHECKING:
    import matplotlib.figure

__all__ = ["NO_DATA_RGB", "COMPOSITES", "colour_bands", "stretch_limits", "false_colour", "boundary_mask",
           "enlarge", "boundaries_over", "label_colours", "map_grid", "check_png", "write_rgb", "write_figure"]

NO_DATA_RGB = (0.35, 0.35, 0.35)
# Boundaries: yellow stands out on a false-colour scene, black on colours.
EDGE_OVER_SCENE = (1.0, 1.0, 0.0)
EDGE_OVER_COLOURS = (0.0, 0.0, 0.0)

# Band centres in nm shown as red, green and blue, the first whose targets
# the scene's bands reach: short-wave infrared, near infrared and red set
# vegetation, soil and water apart; without the short-wave infrared, the
# colour-infrared composite (vegetation red); a visible-only sensor in true
# colour.
COMPOSITES = (
    ((1650.0, 850.0, 650.0), "SWIR, NIR, red"),
    ((860.0, 650.0, 550.0), "colour infrared"),
    ((640.0, 550.0, 470.0), "true colour"),
)


def colour_bands(wavelengths_nm: np.ndarray | None, n_bands: int,
                 usable: np.ndarray | None = None) -> tuple[list[int], str]:
    """The bands to show as red, green and blue, and what they are.

    Parameters
    ----------
    wavelengths_nm : (bands,) ndarray or None
        Band centres in nanometres, or None when unknown.
    n_bands : int
        The number of bands, at least 1.
    usable : (bands,) ndarray of bool, optional
        False for bands not to show (marked bad); all are usable by default,
        and when none is.

    Returns
    -------
    (list of int, str)
        Three band indices from 0, and a description: the composite's name
        and the chosen bands' centres, or "bands i, j, k" (from 1) when the
        wavelengths are unknown and the bands are spread over the cube (at
        three quarters, half and a quarter of it, red the longest).
    """
    usable = np.ones(n_bands, dtype=bool) if usable is None or not np.any(usable) else np.asarray(usable, bool)
    candidates = np.flatnonzero(usable)
    if wavelengths_nm is None:
        picks = [int(candidates[min(len(candidates) - 1, int(len(candidates) * share))]) for share in (0.75, 0.5, 0.25)]
        return picks, "bands " + ", ".join(str(b + 1) for b in picks)
    centres = np.asarray(wavelengths_nm, dtype=float)
    low, high = centres[candidates].min(), centres[candidates].max()
    # A target within half a band step beyond the ends still counts as reached.
    slack = (high - low) / max(len(candidates) - 1, 1) / 2
    targets, name = next(((t, n) for t, n in COMPOSITES if low - slack <= min(t) and max(t) <= high + slack),
                         COMPOSITES[-1])
    picks = [int(candidates[np.argmin(np.abs(centres[candidates] - target))]) for target in targets]
    return picks, f"{name}, " + ", ".join(f"{centres[b]:.0f}" for b in picks) + " nm"


def stretch_limits(cube: np.ndarray, valid: np.ndarray, bands: Sequence[int],
                   percentiles: tuple[float, float] = (2.0, 98.0)) -> np.ndarray:
    """Each band's (low, high) stretch: the ``percentiles`` of its finite
    values in the ``valid`` pixels (rows x cols bool), as a (3, 2) array;
    (0, 1) for a band without any."""
    limits = np.empty((len(bands), 2))
    for k, b in enumerate(bands):
        values = cube[:, :, b][valid]
        values = values[np.isfinite(values)]
        limits[k] = np.percentile(values, percentiles) if values.size else (0.0, 1.0)
    return limits


def false_colour(cube: np.ndarray, valid: np.ndarray, bands: Sequence[int], limits: np.ndarray | None = None,
                 percentiles: tuple[float, float] = (2.0, 98.0)) -> np.ndarray:
    """Three bands of ``cube`` as an RGB image, each stretched linearly from
    its low to its high limit and clipped; pixels outside ``valid`` (or not
    finite) grey.

    Parameters
    ----------
    cube : (rows, cols, bands) array_like
        The scene.
    valid : (rows, cols) ndarray of bool
        True where a pixel holds data.
    bands : sequence of int
        Red, green and blue.
    limits : (3, 2) ndarray, optional
        Each band's (low, high); by default ``stretch_limits`` of this cube
        (pass another cube's to compare several in one stretch).
    percentiles : (float, float), optional
        The robust stretch's percentiles, when ``limits`` is not given.

    Returns
    -------
    (rows, cols, 3) ndarray of float
    """
    if limits is None:
        limits = stretch_limits(cube, valid, bands, percentiles)
    rgb = np.empty(cube.shape[:2] + (3,))
    for k, b in enumerate(bands):
        low, high = limits[k]
        rgb[:, :, k] = np.clip((np.asarray(cube[:, :, b], dtype=float) - low) / max(high - low, 1e-12), 0, 1)
    shown = valid & np.all(np.isfinite(rgb), axis=2)
    rgb[~shown] = NO_DATA_RGB
    return rgb


def boundary_mask(labels: np.ndarray) -> np.ndarray:
    """Pixels whose right or lower neighbour carries another label."""
    mask = np.zeros(labels.shape, dtype=bool)
    mask[:, :-1] |= labels[:, :-1] != labels[:, 1:]
    mask[:-1, :] |= labels[:-1, :] != labels[1:, :]
    return mask


def enlarge(image: np.ndarray, factor: int) -> np.ndarray:
    """Every pixel as a ``factor`` x ``factor`` block."""
    return np.repeat(np.repeat(image, factor, axis=0), factor, axis=1)


def boundaries_over(rgb: np.ndarray, labels: np.ndarray, factor: int = 1,
                    colour: tuple[float, float, float] = EDGE_OVER_SCENE) -> np.ndarray:
    """``rgb`` enlarged ``factor`` times with the boundaries of ``labels``
    (rows x cols) drawn on it in ``colour``: on an enlarged image an edge is
    a thin line between pixels, not whole pixels painted over."""
    big_labels = enlarge(labels, factor)
    out = enlarge(rgb, factor)
    out[boundary_mask(big_labels)] = colour
    return out


def label_colours(labels: np.ndarray, nodata: int | None = 0) -> np.ndarray:
    """A label map in colours (20 distinct ones, cycling; neighbours of
    consecutive labels differ), ``nodata`` pixels grey."""
    from matplotlib import colormaps

    rgb = colormaps["tab20"]((np.asarray(labels, dtype=np.int64) - 1) % 20)[:, :, :3]
    if nodata is not None:
        rgb[labels == nodata] = NO_DATA_RGB
    return rgb


def map_grid(panels: Sequence[Sequence[np.ndarray | None]], *, titles: Sequence[str] = (),
             row_labels: Sequence[str] = (), valid: np.ndarray | None = None, vmin: float = 0.0, vmax: float = 1.0,
             colour_label: str = "abundance", suptitle: str | None = None,
             panel_inches: float = 2.5) -> "matplotlib.figure.Figure":
    """Maps in a grid sharing one colour scale and one colour bar.

    Parameters
    ----------
    panels : sequence of sequences of (rows, cols) ndarray or None
        The grid's rows of maps; None leaves a cell empty.
    titles : sequence of str, optional
        Each map's title in reading order (empty cells skipped), or one per
        column when ``row_labels`` is given.
    row_labels : sequence of str, optional
        A label at the left of each row of the grid.
    valid : (rows, cols) ndarray of bool, optional
        True where a pixel holds data; the others, and NaN, are grey.
    vmin, vmax : float, optional
        The colour scale.
    colour_label : str, optional
        The colour bar's label.
    suptitle : str, optional
        A title above the grid.
    panel_inches : float, optional
        Each map's width in inches (its height follows the maps' shape).

    Returns
    -------
    matplotlib.figure.Figure
        On an Agg canvas, for ``write_figure``.
    """
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    n_rows, n_cols = len(panels), max(len(row) for row in panels)
    first = next(p for row in panels for p in row if p is not None)
    aspect = first.shape[0] / first.shape[1]
    height = panel_inches * aspect * n_rows + (0.9 if suptitle else 0.5)
    fig = Figure(figsize=(panel_inches * n_cols + 1.2, height), constrained_layout=True)
    FigureCanvasAgg(fig)
    axes = fig.subplots(n_rows, n_cols, squeeze=False)
    cmap = colormaps["viridis"].with_extremes(bad=NO_DATA_RGB)
    image = None
    shown_titles = iter(titles)
    for r, row in enumerate(panels):
        for c in range(n_cols):
            ax = axes[r, c]
            ax.set_xticks([])
            ax.set_yticks([])
            panel = row[c] if c < len(row) else None
            if panel is None:
                ax.axis("off")
                continue
            data = np.array(panel, dtype=float)
            if valid is not None:
                data[~valid] = np.nan
            image = ax.imshow(data, vmin=vmin, vmax=vmax, cmap=cmap, interpolation="nearest")
            if not row_labels:
                ax.set_title(next(shown_titles, ""), fontsize="medium")
            elif r == 0 and c < len(titles):
                ax.set_title(titles[c], fontsize="medium")
        if r < len(row_labels):
            axes[r, 0].set_ylabel(row_labels[r])
    fig.colorbar(image, ax=axes, shrink=0.8, label=colour_label)
    if suptitle:
        fig.suptitle(suptitle)
    return fig


def write_figure(path: str | os.PathLike, fig: "matplotlib.figure.Figure", dpi: int = 100) -> tuple[int, int]:
    """Write ``fig`` as a PNG at ``path``, whole or not at all (an earlier
    file there stays until the new one is complete).

    Returns
    -------
    (int, int)
        The PNG's height and width in pixels.

    Raises
    ------
    ImageFileError
        Naming ``path`` when it cannot be written.
    """
    size = []

    def write(temp: str) -> None:
        fig.savefig(temp, format="png", dpi=dpi)
        size.append(_png_size(temp))

    _write_png(path, write)
    return size[0]


def _png_size(path: str) -> tuple[int, int]:
    """(height, width) from a PNG's header (its IHDR chunk, first after the
    8-byte signature)."""
    with open(path, "rb") as f:
        head = f.read(24)
    return int.from_bytes(head[20:24], "big"), int.from_bytes(head[16:20], "big")


def write_rgb(path: str | os.PathLike, rgb: np.ndarray) -> None:
    """Write an RGB image as a PNG of exactly its pixels (rows high, cols
    wide), whole or not at all.

    Raises
    ------
    ImageFileError
        Naming ``path`` when it cannot be written.
    """
    from matplotlib import image

    _write_png(path, lambda temp: image.imsave(temp, np.clip(rgb, 0, 1), format="png"))


def check_png(path: str | os.PathLike, inputs: Sequence[str | os.PathLike | None] = ()) -> None:
    """Refuse, before anything is drawn, a picture that cannot be written
    at ``path``: not named .png, in a folder that does not exist, a folder,
    or one of the ``inputs`` under any name.

    Raises
    ------
    ImageFileError
        Naming ``path`` and the fix.
    """
    path = os.fspath(path)
    if os.path.splitext(path)[1].lower() != ".png":
        raise ImageFileError(path, "a picture is written as .png; name the output e.g. "
                                   f"{os.path.splitext(path)[0]}.png")
    check_destinations(path, [path], [os.fspath(name) for name in inputs if name is not None])


def _write_png(path: str | os.PathLike, write: Callable[[str], None]) -> None:
    path = os.fspath(path)
    check_png(path)
    with replacing(path, [path]) as (temp,):
        write(temp)
