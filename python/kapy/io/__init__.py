"""Scene files in and out.

    from kapy import io
    image = io.read_image("scene.hdr")          # ENVI, GeoTIFF, .npy, .mat, mission products
    grid = io.read_image("EMIT_L2A_RFL_001_20230801T101010_2321307_004.nc", ortho=True)  # see io.products
    header = io.read_header("scene.tif")        # the same without the pixels
    lazy = io.read_lazy("scene.hdr")            # a Dask array, read chunk by chunk by the workers
    image = image.drop_bad_bands()
    denoised = kapy.denoise_ngmeet(image.data, sigma=0.02)
    io.write_image("denoised.tif", image.with_data(denoised))
    io.write_endmembers("found.csv", kapy.endmembers(image.data), wavelengths=image.wavelengths)

An ``Image`` is a rows x cols x bands cube (a memory map for ENVI and .npy)
with its ``Metadata``: wavelengths, bad bands, no-data value, georeferencing
and description. Results written from it keep its georeferencing. Every
problem with a file raises ``ImageFileError`` naming the file and the field.
"""

from .describe import describe
from .endmembers import (Endmembers, endmember_names, endmember_output_format, endmembers_for, read_endmembers,
                         write_endmembers)
from .errors import ImageFileError
from .files import FORMATS, check_output, open_output, output_format, read_header, read_image
from .image import Georeference, Image, Metadata, SceneHeader
from .lazy import read_lazy, read_lazy_image
from .stream import write_image, write_lazy

__all__ = ["Image", "Metadata", "Georeference", "SceneHeader", "ImageFileError", "read_image", "read_header",
           "write_image", "check_output", "read_lazy", "read_lazy_image", "open_output", "output_format", "FORMATS",
           "Endmembers",
           "read_endmembers", "endmembers_for", "write_endmembers", "endmember_output_format", "endmember_names",
           "write_lazy", "describe"]
