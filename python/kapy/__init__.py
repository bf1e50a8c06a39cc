"""High-level Python interface to the hyperspectral plug-ins.

    import kapy
    scene = kapy.make_scene(seed=1)
    denoised = kapy.denoise_ngmeet(scene.noisy, sigma=scene.sigma)
    labels, count = kapy.superpixels(denoised, n_segments=200, n_iterations=10)
    abundances = kapy.fcls(scene.endmembers, denoised)
    found = kapy.endmembers(denoised)            # bands x n, n estimated

Scene files (ENVI, GeoTIFF, .npy, .mat) come in as ``kapy.read_image(path)``
with their metadata and go out with ``kapy.write_image``;
``kapy.unmix_image`` unmixes a scene larger than memory into a file a block
of rows at a time. The ``kapy`` command runs the same functions on files.

``kaphost`` stays the low-level module (load a plug-in, call it with host
arrays); ``kapy`` checks arguments, shapes them and names its errors.

Conventions of every function: cubes are rows x cols x bands, pixel matrices
bands x N, endmember matrices bands x p (one spectrum per column); ``mask``
is True where a pixel holds data, ``nodata`` a value that marks a pixel
without data, ``bands`` the bands to use. A Dask array (or an xarray
DataArray over one, with a "band" dimension) is worked on lazily, chunk by
chunk; ``kapy.read_lazy`` reads a scene file as one and ``kapy.connect``
joins a cluster to compute it.
"""

# The kapy command's first act: until the command has started, Ctrl-C and
# the like end it with its one line instead of a traceback out of an import.
from ._interrupts import quiet_while_importing as _quiet_while_importing
_quiet_while_importing()

from .denoise import default_wnnm_constant, denoise_ngmeet  # noqa: E402
from .segment import superpixels
from .unmix import fcls, ncls
from .sparse import match, sparse_unmix
from .out_of_core import unmix_image
from .endmembers import endmembers
from .count import estimate_count
from .noise import estimate_noise
from .metrics import abundance_rmse, achievable_segmentation_accuracy, block_segmentation, psnr
from .scene import Scene, make_scene
from ._cluster import ClusterError, connect
from .scene_files import read_scene_truth, write_scene
from .quicklook import quicklook
from . import io
from ._notes import KapyNote
from ._version import __version__
from .io import Image, read_endmembers, read_image, read_lazy, write_image
from . import lazy  # noqa: F401 (registers the implementations that Dask input goes to)

__all__ = [
    "__version__", "KapyNote", "Scene", "make_scene", "write_scene", "read_scene_truth", "connect", "ClusterError", "read_lazy",
    "io", "Image", "read_image", "write_image", "read_endmembers",
    "denoise_ngmeet", "superpixels", "ncls", "fcls", "sparse_unmix", "match", "unmix_image", "default_wnnm_constant", "estimate_noise",
    "endmembers", "estimate_count",
    "quicklook", "psnr", "achievable_segmentation_accuracy", "block_segmentation", "abundance_rmse",
]
