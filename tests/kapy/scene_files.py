"""Scene files written by the tests themselves, byte by byte as the formats
define them, and the bad files every reader must refuse."""

import os

import numpy as np

# A UTM grid, 30 m pixels, as an ENVI header states it.
MAP_INFO = "{UTM, 1, 1, 500000, 4000000, 30, 30, 33, North, WGS-84, units=Meters}"


def write_envi_by_hand(folder, cube, *, interleave="bsq", byte_order=0, data_type=None, extra="", name="scene"):
    """An ENVI header and data file written directly (not through kapy), so
    that reading is checked against the format itself. ``cube`` is rows x
    cols x bands."""
    codes = {np.uint8: 1, np.int16: 2, np.int32: 3, np.float32: 4, np.float64: 5, np.uint16: 12,
             np.uint32: 13, np.int64: 14, np.uint64: 15}
    code = data_type if data_type is not None else codes[cube.dtype.type]
    disk = {"bsq": (2, 0, 1), "bil": (0, 2, 1), "bip": (0, 1, 2)}.get(interleave, (2, 0, 1))
    order = ">" if byte_order else "<"
    cube.transpose(disk).astype(cube.dtype.newbyteorder(order)).tofile(os.path.join(folder, name + ".img"))
    rows, cols, bands = cube.shape
    header = os.path.join(folder, name + ".hdr")
    with open(header, "w") as f:
        f.write(f"ENVI\nsamples = {cols}\nlines = {rows}\nbands = {bands}\nheader offset = 0\n"
                f"file type = ENVI Standard\ndata type = {code}\ninterleave = {interleave}\n"
                f"byte order = {byte_order}\n{extra}")
    return header


def cube_of(dtype, shape=(5, 7, 4)):
    values = np.arange(np.prod(shape)).reshape(shape) % 200 + 1
    return values.astype(dtype)


BAD_FILES = [
    # (what the test writes, the message expected)
    ("no such header", r"scene.hdr: no such file"),
    ("not a header", r"scene.hdr: not a readable ENVI header"),
    ("short data", r"scene.img: holds 236 bytes, but the header scene.hdr \(lines 5, samples 4, bands 3, "
                   r"data type 4, header offset 0\) needs 240"),
    ("complex type", r"scene.hdr: header field 'data type' is 6 \(complex\)"),
    ("unknown type", r"scene.hdr: header field 'data type' '7' is not an ENVI data type"),
    ("unknown interleave", r"scene.hdr: header field 'interleave' must be one of bsq, bil, bip, got 'bis'"),
    ("missing lines", r"scene.hdr: the header has no 'lines' field"),
    ("wavelength count", r"scene.hdr: header field 'wavelength' has 2 entries for 3 bands"),
    ("library as scene", r"scene.hdr: is a spectral library"),
    ("layout field twice", r"scene.hdr: header field 'byte order' is given twice, as '0' on line 9 and as '1' on "
                           r"line 10"),
    ("brace never closed", r"scene.hdr: header field 'wavelength' opens a brace on line 10 that is never closed"),
    ("empty .mat", r"scene.mat: not a readable .mat file: it is empty"),
    ("values beyond dimensions", r"scene.mat: variable 'cube' holds 67108864 bytes of values, more than its "
                                 r"dimensions \(5, 4, 3\) can take \(480\)"),
]


def mat_of_zeros(path, dims, count):
    """A version 5 .mat file of one compressed double variable, "cube", of
    ``dims`` whose values are ``count`` zero bytes (a few kilobytes on disk)."""
    import struct
    import zlib

    body = struct.pack("<IIII", 6, 8, 6, 0)  # array flags: double
    body += struct.pack("<II", 5, 4 * len(dims)) + struct.pack(f"<{len(dims)}i", *dims) + bytes(-4 * len(dims) % 8)
    body += struct.pack("<II", 1, 4) + b"cube" + bytes(4)
    body += struct.pack("<II", 9, count) + bytes(count)
    stream = zlib.compress(struct.pack("<II", 14, len(body)) + body)
    with open(path, "wb") as f:
        f.write(b"version 5 .mat file written by the tests".ljust(116) + bytes(8) + struct.pack("<H", 0x0100) + b"IM"
                + struct.pack("<II", 15, len(stream)) + stream)
    return path


def write_bad_scene(folder, kind):
    """A 5 x 4 x 3 float32 ENVI scene spoiled in the way ``kind`` names."""
    cube = cube_of(np.float32, (5, 4, 3))
    if kind == "no such header":
        return os.path.join(folder, "scene.hdr")
    if kind == "empty .mat":
        open(os.path.join(folder, "scene.mat"), "wb").close()
        return os.path.join(folder, "scene.mat")
    if kind == "values beyond dimensions":
        return mat_of_zeros(os.path.join(folder, "scene.mat"), (5, 4, 3), 64 << 20)
    options = {"complex type": dict(data_type=6), "unknown type": dict(data_type=7),
               "unknown interleave": dict(interleave="bis"),
               "wavelength count": dict(extra="wavelength = {1, 2}\n"),
               "library as scene": dict(extra="file type = ENVI Spectral Library\n"),
               "layout field twice": dict(extra="byte order = 1\n"),
               "brace never closed": dict(extra="wavelength = {1,\n2,\n3\ndescription = a scene\n")}.get(kind, {})
    header = write_envi_by_hand(folder, cube, **options)
    if kind == "complex type":  # the length a complex64 file would have
        with open(os.path.join(folder, "scene.img"), "ab") as f:
            f.write(bytes(cube.nbytes))
    if kind == "not a header":
        with open(header, "wb") as f:
            f.write(b"\x00\x01binary")
    if kind == "short data":
        with open(os.path.join(folder, "scene.img"), "r+b") as f:
            f.truncate(cube.nbytes - 4)
    if kind == "missing lines":
        text = open(header).read().replace("lines = 5\n", "")
        open(header, "w").write(text)
    return header


def assert_header_of(image, path, **options):
    """``io.read_header`` gives of ``path`` all that ``image``, read from it, carries but the pixels."""
    from kapy import io

    header = io.read_header(path, **options)
    assert (header.path, header.shape, header.dtype, header.file_format, header.interleave, header.byte_order) == (
        image.path, image.shape, image.dtype, image.file_format, image.interleave, image.byte_order)
    for name in io.Metadata.__dataclass_fields__:
        mine, theirs = getattr(header.metadata, name), getattr(image.metadata, name)
        assert np.array_equal(mine, theirs) if isinstance(mine, np.ndarray) else mine == theirs, name
