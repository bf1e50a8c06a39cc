"""Small mission-product files built as the missions deliver them.

No sample product can be fetched here, so each writer lays out a file with
the names, groups, types, attributes, fill values and flag meanings of the
product's published description, filled with known values the tests look
for. NetCDF-4 and HDF-EOS5 are HDF5 files, written with h5py: the NetCDF
dimensions are HDF5 dimension scales, as the NetCDF library writes them.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import h5py
import numpy as np

EMIT_FILL = -9999.0
EMIT_WKT = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],'
            'AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],'
            'UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AXIS["Latitude",NORTH],'
            'AXIS["Longitude",EAST],AUTHORITY["EPSG","4326"]]')
EMIT_TRANSFORM = (-62.5, 0.000542232520, 0.0, -39.3, 0.0, -0.000542232520)
EMIT_TIME = "20230801T101010"
EMIT_MASK_BANDS = ("Cloud flag", "Cirrus flag", "Water flag", "Spacecraft Flag", "Dilated Cloud Flag",
                   "AOD550", "H2O (g cm-2)", "Aggregate Flag")


def _dimension(node: h5py.Group, name: str, size: int) -> h5py.Dataset:
    """A NetCDF dimension without a coordinate variable, as the NetCDF
    library stores one: an empty scale named after it."""
    scale = node.create_dataset(name, (size,), dtype="f4")
    scale.make_scale(f"This is a netCDF dimension but not a netCDF variable.{size:10d}")
    return scale


def _variable(node: h5py.Group, name: str, data: np.ndarray, dims: tuple, row_source=None,
              **attrs: object) -> h5py.Dataset:
    fill = attrs.pop("_FillValue", None)
    if row_source is None:
        dataset = node.create_dataset(name, data=data, fillvalue=fill)
    else:
        dataset = node.create_dataset(name, shape=data.shape, dtype=data.dtype, fillvalue=fill)
        for start in range(0, data.shape[0], 32):
            stop = min(data.shape[0], start + 32)
            dataset[start:stop] = row_source(start, stop)
    if fill is not None:
        dataset.attrs["_FillValue"] = np.array([fill], dtype=data.dtype)
    for i, dim in enumerate(dims):
        dataset.dims[i].attach_scale(dim)
    for key, value in attrs.items():
        dataset.attrs[key] = value
    return dataset


@dataclass
class EmitFile:
    path: str
    cube: np.ndarray
    wavelengths: np.ndarray
    fwhm: np.ndarray
    good: np.ndarray | None
    glt_x: np.ndarray
    glt_y: np.ndarray


def emit_glt(rows: int, cols: int) -> tuple[np.ndarray, np.ndarray]:
    """A GLT for a swath of rows x cols onto a grid turned a quarter, one
    column wider than the swath is long, the extra column empty: grid row
    i, column j shows swath row j, column cols - 1 - i."""
    gx = np.zeros((cols, rows + 1), np.int32)
    gy = np.zeros((cols, rows + 1), np.int32)
    for i in range(cols):
        for j in range(rows):
            gy[i, j] = j + 1
            gx[i, j] = cols - i
    return gx, gy


def write_emit(folder: str | os.PathLike, rows: int = 6, cols: int = 5, bands: int = 7, *,
               kind: str = "reflectance", glt: tuple[np.ndarray, np.ndarray] | None = None, seed: int = 1,
               fill_pixels: tuple = ((0, 0),), orbit: str = "2321307", scene: str = "004",
               cube: np.ndarray | None = None, row_source=None, glt_fill: int = 0) -> EmitFile:
    """An EMIT_L2A_RFL (or EMIT_L1B_RAD with ``kind="radiance"``) file of a
    known cube; the pixels ``fill_pixels`` hold the fill value. With
    ``row_source``, (start, stop) -> those rows of the cube, a scene of
    rows x cols x bands is written block by block instead (and not kept).
    The GLT's cells no pixel reaches hold ``glt_fill``."""
    rng = np.random.default_rng(seed)
    if row_source is not None:
        cube = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), (rows, cols, bands), (0, 0, 0))
    elif cube is None:
        cube = rng.uniform(0.02, 0.6, (rows, cols, bands)).astype(np.float32)
        for r, c in fill_pixels:
            cube[r, c] = EMIT_FILL
    rows, cols, bands = cube.shape
    wavelengths = np.linspace(381.0, 2493.0, bands).astype(np.float32)
    fwhm = np.full(bands, 8.5, np.float32)
    good = None
    if kind == "reflectance":
        good = np.ones(bands, np.uint8)
        good[[1, bands - 2]] = 0
    gx, gy = glt if glt is not None else emit_glt(rows, cols)
    gx, gy = (np.where((gx == 0) | (gy == 0), glt_fill, g) for g in (gx, gy))
    level, short = ("L2A", "RFL") if kind == "reflectance" else ("L1B", "RAD")
    path = os.path.join(os.fspath(folder), f"EMIT_{level}_{short}_001_{EMIT_TIME}_{orbit}_{scene}.nc")
    lat = (-39.3 - 0.0005 * np.arange(rows)[:, None] - 0.0001 * np.arange(cols)[None, :]).astype(np.float64)
    lon = (-62.5 + 0.0005 * np.arange(cols)[None, :] + 0.0001 * np.arange(rows)[:, None]).astype(np.float64)
    with h5py.File(path, "w") as f:
        f.attrs["ncei_template_version"] = "NCEI_NetCDF_Swath_Template_v2.0"
        f.attrs["title"] = ("EMIT L2A Estimated Surface Reflectance 60 m V001" if kind == "reflectance"
                            else "EMIT L1B At-Sensor Calibrated Radiance and Geolocation Data 60 m V001")
        f.attrs["Conventions"] = "CF-1.63"
        f.attrs["sensor"] = "EMIT (Earth Surface Mineral Dust Source Investigation)"
        f.attrs["instrument"] = "EMIT"
        f.attrs["platform"] = "ISS"
        f.attrs["time_coverage_start"] = "2023-08-01T10:10:10+0000"
        f.attrs["time_coverage_end"] = "2023-08-01T10:10:22+0000"
        f.attrs["product_version"] = "V001"
        f.attrs["spatial_ref"] = EMIT_WKT
        f.attrs["geotransform"] = np.array(EMIT_TRANSFORM, np.float64)
        f.attrs["day_night_flag"] = "Day"
        down, cross, band = (_dimension(f, n, s) for n, s in (("downtrack", rows), ("crosstrack", cols),
                                                                ("bands", bands)))
        units = "unitless" if kind == "reflectance" else "uW/cm^2/SR/nm"
        _variable(f, kind, cube, (down, cross, band), row_source, _FillValue=np.float32(EMIT_FILL),
                  long_name=("Surface Reflectance" if kind == "reflectance" else "Radiance Data"), units=units)
        params = f.create_group("sensor_band_parameters")
        _variable(params, "wavelengths", wavelengths, (band,), long_name="Wavelength Centers", units="nm")
        _variable(params, "fwhm", fwhm, (band,), long_name="Full Width at Half Max", units="nm")
        if good is not None:
            _variable(params, "good_wavelengths", good, (band,),
                      long_name="Wavelengths where reflectance is useable: 1 = good data, 0 = bad data",
                      units="unitless")
        location = f.create_group("location")
        oy, ox = (_dimension(f, n, s) for n, s in (("ortho_y", gx.shape[0]), ("ortho_x", gx.shape[1])))
        _variable(location, "lat", lat, (down, cross), _FillValue=EMIT_FILL, long_name="Latitude (WGS-84)",
                  units="degrees north")
        _variable(location, "lon", lon, (down, cross), _FillValue=EMIT_FILL, long_name="Longitude (WGS-84)",
                  units="degrees east")
        _variable(location, "elev", np.zeros((rows, cols)), (down, cross), _FillValue=EMIT_FILL,
                  long_name="Surface Elevation", units="m")
        _variable(location, "glt_x", gx.astype(np.int32), (oy, ox), _FillValue=np.int32(glt_fill),
                  long_name="GLT Sample Lookup", units="pixel location")
        _variable(location, "glt_y", gy.astype(np.int32), (oy, ox), _FillValue=np.int32(glt_fill),
                  long_name="GLT Line Lookup", units="pixel location")
    return EmitFile(path, None if row_source is not None else cube, wavelengths, fwhm, good, gx, gy)


def write_emit_mask(folder: str | os.PathLike, flags: dict[str, np.ndarray], rows: int, cols: int, *,
                    orbit: str = "2321307", scene: str = "004") -> str:
    """The EMIT_L2A_MASK file of the granule: ``flags`` maps mask band
    names to rows x cols arrays of 0/1; the other bands are 0, the AOD and
    water vapour estimates non-zero."""
    path = os.path.join(os.fspath(folder), f"EMIT_L2A_MASK_001_{EMIT_TIME}_{orbit}_{scene}.nc")
    mask = np.zeros((rows, cols, len(EMIT_MASK_BANDS)), np.float32)
    mask[:, :, EMIT_MASK_BANDS.index("AOD550")] = 0.1
    mask[:, :, EMIT_MASK_BANDS.index("H2O (g cm-2)")] = 1.5
    for name, values in flags.items():
        mask[:, :, EMIT_MASK_BANDS.index(name)] = values
    with h5py.File(path, "w") as f:
        f.attrs["title"] = "EMIT L2A Masks 60 m V001"
        f.attrs["sensor"] = "EMIT (Earth Surface Mineral Dust Source Investigation)"
        f.attrs["spatial_ref"] = EMIT_WKT
        f.attrs["geotransform"] = np.array(EMIT_TRANSFORM, np.float64)
        down, cross, band = (_dimension(f, n, s) for n, s in (("downtrack", rows), ("crosstrack", cols),
                                                                ("bands", mask.shape[2])))
        _variable(f, "mask", mask, (down, cross, band), _FillValue=np.float32(EMIT_FILL), long_name="Masks",
                  units="unitless")
        params = f.create_group("sensor_band_parameters")
        _variable(params, "mask_bands", np.array(EMIT_MASK_BANDS, dtype=h5py.string_dtype()), (band,),
                  long_name="Mask Band Names")
    return path


@dataclass
class PrismaFile:
    path: str
    vnir: np.ndarray  # reflectance as stored counts decode to, lines x bands x samples
    swir: np.ndarray
    vnir_cw: np.ndarray
    swir_cw: np.ndarray


def write_prisma(folder: str | os.PathLike, rows: int = 4, cols: int = 3, *, seed: int = 2,
                 with_scale: bool = True) -> PrismaFile:
    """A PRS_L2D_STD .he5 file. Its VNIR bands are stored from the longest
    wavelength down with an unused slot (centre 0) first, as the product
    stores them; its SWIR cube overlaps the VNIR's top two bands."""
    rng = np.random.default_rng(seed)
    vnir_cw = np.array([0.0, 1000.0, 985.0, 700.0, 550.0, 410.0], np.float32)
    swir_cw = np.array([980.0, 995.0, 1200.0, 1650.0, 2200.0, 0.0], np.float32)
    vnir = rng.integers(1, 65535, (rows, vnir_cw.size, cols)).astype(np.uint16)
    swir = rng.integers(1, 65535, (rows, swir_cw.size, cols)).astype(np.uint16)
    vnir[0, :, 0] = 0  # outside the footprint: 0 in every band of both cubes
    swir[0, :, 0] = 0
    path = os.path.join(os.fspath(folder), "PRS_L2D_STD_20230801101010_20230801101014_0001.he5")
    with h5py.File(path, "w") as f:
        f.attrs["Product_ID"] = np.bytes_("PRS_L2D_STD")
        f.attrs["Processing_Level"] = np.bytes_("2D")
        f.attrs["Product_StartTime"] = np.bytes_("2023-08-01T10:10:10.000")
        f.attrs["Product_StopTime"] = np.bytes_("2023-08-01T10:10:14.000")
        f.attrs["List_Cw_Vnir"] = vnir_cw
        f.attrs["List_Cw_Swir"] = swir_cw
        f.attrs["List_Fwhm_Vnir"] = np.where(vnir_cw > 0, 11.0, 0.0).astype(np.float32)
        f.attrs["List_Fwhm_Swir"] = np.where(swir_cw > 0, 9.0, 0.0).astype(np.float32)
        f.attrs["List_Cw_Vnir_Flags"] = np.array([0, 1, 1, 1, 1, 1], np.int8)
        f.attrs["List_Cw_Swir_Flags"] = np.array([1, 1, 1, 0, 1, 0], np.int8)
        if with_scale:
            f.attrs["L2ScaleVnirMin"] = np.float32(0.0)
            f.attrs["L2ScaleVnirMax"] = np.float32(1.0)
            f.attrs["L2ScaleSwirMin"] = np.float32(0.0)
            f.attrs["L2ScaleSwirMax"] = np.float32(0.8)
        f.attrs["Epsg_Code"] = np.int32(32633)
        f.attrs["Product_ULcorner_easting"] = np.float32(500000.0)
        f.attrs["Product_ULcorner_northing"] = np.float32(4600000.0)
        f.attrs["Product_LRcorner_easting"] = np.float32(500000.0 + 30.0 * cols)
        f.attrs["Product_LRcorner_northing"] = np.float32(4600000.0 - 30.0 * rows)
        swath = f.create_group("HDFEOS/SWATHS/PRS_L2D_HCO")
        data = swath.create_group("Data Fields")
        data.create_dataset("VNIR_Cube", data=vnir)
        data.create_dataset("SWIR_Cube", data=swir)
        geo = swath.create_group("Geolocation Fields")
        geo.create_dataset("Latitude", data=np.full((rows, cols), 41.5, np.float32))
        geo.create_dataset("Longitude", data=np.full((rows, cols), 15.0, np.float32))
        f.create_group("HDFEOS INFORMATION").create_dataset("StructMetadata.0", data=np.bytes_("GROUP=SwathStructure"))
    return PrismaFile(path, vnir, swir, vnir_cw, swir_cw)


ENMAP_NAME = "ENMAP01-____L2A-DT0000001234_20230801T101010Z_001_V010303_20230802T000000Z"


def write_enmap(folder: str | os.PathLike, rows: int = 5, cols: int = 4, bands: int = 6, *, seed: int = 3,
                layers: tuple = ("CLOUD", "HAZE", "SNOW", "CIRRUS"), with_xml: bool = True) -> dict:
    """An EnMAP L2A product's SPECTRAL_IMAGE (int16 GeoTIFF, UTM grid,
    no-data -32768), METADATA.XML and quality layers; pixel (0, 0) is
    no-data, cloud flags pixel (1, 1), haze (2, 2), the pixel mask band 0
    of pixel (3, 3)."""
    import rasterio
    from affine import Affine

    rng = np.random.default_rng(seed)
    folder = os.fspath(folder)
    counts = rng.integers(100, 9000, (bands, rows, cols)).astype(np.int16)
    counts[:, 0, 0] = -32768
    profile = dict(driver="GTiff", width=cols, height=rows, dtype="int16", crs="EPSG:32633",
                   transform=Affine(30.0, 0.0, 400000.0, 0.0, -30.0, 5500000.0))
    image = os.path.join(folder, f"{ENMAP_NAME}-SPECTRAL_IMAGE.TIF")
    with rasterio.open(image, "w", count=bands, nodata=-32768, **profile) as ds:
        ds.write(counts)
    centres = np.linspace(418.2, 2445.5, bands)
    gains = np.full(bands, 0.0001)
    offsets = np.zeros(bands)
    if with_xml:
        entries = "".join(
            f'<bandID number="{b + 1}"><wavelengthCenterOfBand>{centres[b]:.2f}</wavelengthCenterOfBand>'
            f"<FWHMOfBand>{6.5 + b:.2f}</FWHMOfBand><GainOfBand>{gains[b]}</GainOfBand>"
            f"<OffsetOfBand>{offsets[b]}</OffsetOfBand></bandID>" for b in range(bands))
        with open(os.path.join(folder, f"{ENMAP_NAME}-METADATA.XML"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?><level_X><metadata><schema><processingLevel>L2A'
                    "</processingLevel></schema></metadata><base><temporalCoverage><startTime>"
                    "2023-08-01T10:10:10.000000Z</startTime><stopTime>2023-08-01T10:10:14.000000Z</stopTime>"
                    f"</temporalCoverage></base><specific><numberOfBands>{bands}</numberOfBands>"
                    f"<bandCharacterisation>{entries}</bandCharacterisation></specific></level_X>")
    flagged = {"CLOUD": (1, 1), "HAZE": (2, 2), "SNOW": None, "CIRRUS": None}
    for layer in layers:
        values = np.zeros((1, rows, cols), np.uint8)
        if flagged[layer] is not None:
            values[0][flagged[layer]] = 1
        with rasterio.open(os.path.join(folder, f"{ENMAP_NAME}-QL_QUALITY_{layer}.TIF"), "w", count=1,
                           **dict(profile, dtype="uint8")) as ds:
            ds.write(values)
    pixelmask = np.zeros((bands, rows, cols), np.uint8)
    pixelmask[0, 3, 3] = 1
    with rasterio.open(os.path.join(folder, f"{ENMAP_NAME}-QL_PIXELMASK.TIF"), "w", count=bands,
                       **dict(profile, dtype="uint8")) as ds:
        ds.write(pixelmask)
    return {"image": image, "counts": counts.transpose(1, 2, 0), "centres": centres, "gains": gains}


def write_aviris(folder: str | os.PathLike, rows: int = 6, cols: int = 4, bands: int = 5, *, line: str = "ang",
                 map_info: bool = False, seed: int = 4) -> dict:
    """An AVIRIS-NG (``line="ang"``) or AVIRIS-3 (``"AV3"``) flight line:
    the ``_rfl`` image (ENVI, float32 BIL, -9999 for no data), and its
    ``_obs`` and ``_loc`` companions (float64 BIL; _loc longitude,
    latitude, elevation)."""
    from spectral.io import envi

    rng = np.random.default_rng(seed)
    folder = os.fspath(folder)
    name = f"{line}20230801t101010"
    cube = rng.uniform(0.0, 0.7, (rows, cols, bands)).astype(np.float32)
    cube[2, 1] = -9999.0
    wavelengths = np.linspace(377.0, 2501.0, bands)
    meta = {"description": "AVIRIS-NG L2 reflectance", "interleave": "bil", "wavelength units": "Nanometers",
            "wavelength": [f"{w:.6f}" for w in wavelengths], "fwhm": ["5.5"] * bands,
            "data ignore value": "-9999", "bbl": ["1"] * (bands - 1) + ["0"]}
    if map_info:
        meta["map info"] = ["UTM", "1", "1", "400000", "3800000", "5", "5", "11", "North", "WGS-84"]
    rfl = os.path.join(folder, f"{name}_rfl_v2p9_img.hdr")
    envi.save_image(rfl, cube, dtype=np.float32, interleave="bil", metadata=meta, ext="", force=True)
    lon = -118.0 + 0.0001 * np.arange(cols)[None, :] + 0.00002 * np.arange(rows)[:, None]
    lat = 34.0 - 0.0001 * np.arange(rows)[:, None] + np.zeros((1, cols))
    loc = np.stack([lon, lat, np.full((rows, cols), 120.0)], axis=2)
    envi.save_image(os.path.join(folder, f"{name}_rdn_v2p9_loc.hdr"), loc, dtype=np.float64, interleave="bil",
                    metadata={"band names": ["Longitude (WGS-84)", "Latitude (WGS-84)", "Elevation (m)"]},
                    ext="", force=True)
    obs = np.zeros((rows, cols, 11))
    envi.save_image(os.path.join(folder, f"{name}_rdn_v2p9_obs.hdr"), obs, dtype=np.float64, interleave="bil",
                    metadata={"band names": ["Path length (m)", "To-sensor azimuth (0 to 360 degrees cw from N)",
                                             "To-sensor zenith (0 to 90 degrees from zenith)",
                                             "To-sun azimuth (0 to 360 degrees cw from N)",
                                             "To-sun zenith (0 to 90 degrees from zenith)",
                                             "Solar phase", "Slope", "Aspect", "Cosine(i)", "UTC Time",
                                             "Earth-sun distance (AU)"]}, ext="", force=True)
    return {"header": rfl, "cube": cube, "wavelengths": wavelengths, "lat": lat, "lon": lon}
