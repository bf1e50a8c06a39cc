"""Mission products read as delivered: each generated product file reads the
same eagerly and by rows, with the wavelengths, bad bands, no-data and
georeferencing its fields imply; EMIT's grid through a known GLT, PRISMA's
merged band order; a product lacking a field, or a GLT pointing off its
swath, is refused naming the file, the product and the field."""

import os

import h5py
import numpy as np
import pytest
from rasterio.crs import CRS

import kapy
from build_tree import require_plugin
from product_files import (EMIT_FILL, EMIT_TRANSFORM, ENMAP_NAME, emit_glt, write_aviris, write_emit,
                           write_emit_mask, write_enmap, write_prisma)
from kapy import io
from kapy.io import products
from kapy.cli import main


def _emit_ortho_expected(emit):
    """The grid the quarter-turn GLT of ``emit_glt`` gives, built cell by cell."""
    gx, gy = emit.glt_x, emit.glt_y
    out = np.full(gx.shape + (emit.cube.shape[2],), EMIT_FILL, np.float32)
    for i, j in zip(*np.nonzero(gx)):
        out[i, j] = emit.cube[gy[i, j] - 1, gx[i, j] - 1]
    return out


def _prisma_expected(prisma):
    """The merged cube, band by band from the cube each band comes from."""
    vnir = prisma.vnir.transpose(0, 2, 1).astype(np.float32) * np.float32(1.0 / 65535)
    swir = prisma.swir.transpose(0, 2, 1).astype(np.float32) * np.float32(0.8 / 65535)
    bands = {700.0: vnir[:, :, 3], 550.0: vnir[:, :, 4], 410.0: vnir[:, :, 5], 985.0: vnir[:, :, 2],
             1000.0: vnir[:, :, 1], 1200.0: swir[:, :, 2], 1650.0: swir[:, :, 3], 2200.0: swir[:, :, 4]}
    cube = np.stack([bands[w] for w in sorted(bands)], axis=2)
    cube[0, 0] = -9999.0
    return cube


def _enmap_expected(enmap, quality):
    cube = enmap["counts"].astype(np.float32) * np.float32(0.0001)
    cube[0, 0] = -32768.0
    if quality:
        cube[1, 1] = cube[2, 2] = -32768.0
        cube[3, 3] = -32768.0  # defective in one band
    return cube


# name -> (writer of the file and its expected cube, read options, wavelengths, bad bands, no-data)
PRODUCTS = {
    "emit-swath": (lambda d: (lambda e: (e.path, e.cube))(write_emit(d)), {}, None, [1, 5], EMIT_FILL),
    "emit-ortho": (lambda d: (lambda e: (e.path, _emit_ortho_expected(e)))(write_emit(d)), {"ortho": True},
                   None, [1, 5], EMIT_FILL),
    "emit-l1b": (lambda d: (lambda e: (e.path, e.cube))(write_emit(d, kind="radiance")), {}, None, [], EMIT_FILL),
    "prisma": (lambda d: (lambda p: (p.path, _prisma_expected(p)))(write_prisma(d)), {},
               [410, 550, 700, 985, 1000, 1200, 1650, 2200], [6], -9999.0),
    "enmap": (lambda d: (lambda e: (e["image"], _enmap_expected(e, False)))(write_enmap(d)), {}, None, [],
              -32768.0),
    "enmap-quality": (lambda d: (lambda e: (e["image"], _enmap_expected(e, True)))(write_enmap(d)),
                      {"quality": True}, None, [], -32768.0),
    "aviris": (lambda d: (lambda a: (a["header"], a["cube"]))(write_aviris(d)), {}, None, [4], -9999.0),
}


@pytest.mark.parametrize("name", PRODUCTS)
def test_each_product_reads_the_same_eagerly_and_by_rows(tmp_path, name):
    write, options, wavelengths, bad, nodata = PRODUCTS[name]
    path, expected = write(tmp_path)
    image = io.read_image(path, **options)
    np.testing.assert_array_equal(image.data, expected)
    header = io.read_header(path, **options)
    assert header.shape == expected.shape and header.metadata.description == image.description
    lazy = kapy.read_lazy(path, 2, **options)
    assert lazy.chunks[0][0] == 2
    np.testing.assert_array_equal(lazy.compute(), expected)
    blocks = [block for _, _, block in image.row_blocks(max_bytes=2 * expected.shape[1] * expected.shape[2] * 8)]
    np.testing.assert_array_equal(np.concatenate(blocks), expected)
    assert list(np.flatnonzero(image.bad_bands if image.bad_bands is not None else [])) == bad
    assert image.nodata == nodata
    assert image.wavelength_units == "Nanometers" and image.fwhm is not None
    if wavelengths is not None:
        np.testing.assert_array_equal(image.wavelengths, wavelengths)
    assert np.all(np.diff(image.wavelengths) > 0)


@pytest.mark.parametrize("glt_fill", (0, -9999))
def test_emit_grid_through_a_known_glt(tmp_path, glt_fill):
    emit = write_emit(tmp_path, rows=6, cols=5, glt_fill=glt_fill)
    image = io.read_image(emit.path, ortho=True)
    # A quarter turn: grid row i, column j is swath row j, column 4 - i; the last grid column is empty.
    assert image.shape == (5, 7, 7)
    for i in range(5):
        for j in range(6):
            np.testing.assert_array_equal(image.data[i, j], emit.cube[j, 4 - i])
    assert np.all(image.data[:, 6] == EMIT_FILL)
    assert np.all(image.data[4, 0] == EMIT_FILL)  # swath pixel (0, 0) holds the fill value
    assert image.georef.transform == EMIT_TRANSFORM
    assert CRS.from_wkt(image.georef.crs).to_epsg() == 4326
    # The swath as stored has latitude/longitude tie points instead.
    swath = io.read_image(emit.path)
    points = [float(v) for v in swath.georef.envi_fields["geo points"]]
    assert len(points) == 4 * 9 and points[:4] == [1.5, 1.5, -39.3, -62.5]


def test_a_swaths_tie_points_go_to_geotiff_and_envi_results(tmp_path):
    swath = io.read_image(write_emit(tmp_path).path)
    points = [float(v) for v in swath.georef.envi_fields["geo points"]]
    result = swath.with_data(np.asarray(swath.data)[:, :, :2], swath.metadata.for_result())
    io.write_image(tmp_path / "result.tif", result)
    io.write_image(tmp_path / "again.hdr", io.read_image(tmp_path / "result.tif"))
    for name in ("result.tif", "again.hdr"):
        result = io.read_image(tmp_path / name)
        assert [float(v) for v in result.georef.envi_fields["geo points"]] == points
        assert result.georef.transform is None and CRS.from_wkt(result.georef.crs).to_epsg() == 4326


@pytest.mark.parametrize("ortho", (False, True), ids=("swath", "grid"))
def test_emit_mask_file_flags_become_no_data(tmp_path, ortho):
    emit = write_emit(tmp_path, rows=6, cols=5, fill_pixels=())
    cloud = np.zeros((6, 5))
    cloud[2, 3] = 1
    water = np.zeros((6, 5))
    water[5, 0] = 1
    write_emit_mask(tmp_path, {"Cloud flag": cloud, "Water flag": water}, 6, 5)
    image = io.read_image(emit.path, ortho=ortho, mask_file=True)
    flagged = np.all(image.data == EMIT_FILL, axis=2)
    if ortho:
        # swath (r, c) lies at grid (4 - c, r)
        assert set(zip(*np.nonzero(flagged[:, :6]))) == {(1, 2), (4, 5)}
    else:
        assert set(zip(*np.nonzero(flagged))) == {(2, 3), (5, 0)}
    np.testing.assert_array_equal(kapy.read_lazy(emit.path, 2, ortho=ortho, mask_file=True).compute(), image.data)


def test_prisma_merges_vnir_and_swir_in_wavelength_order(tmp_path):
    prisma = write_prisma(tmp_path)
    image = io.read_image(prisma.path)
    # The unused slots (centre 0) are left out, the SWIR's 980 and 995 nm overlap the VNIR's and are dropped.
    assert list(image.wavelengths) == [410, 550, 700, 985, 1000, 1200, 1650, 2200]
    assert list(image.fwhm) == [11.0] * 5 + [9.0] * 3
    np.testing.assert_array_equal(image.data, _prisma_expected(prisma))
    assert image.georef.transform == (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)
    assert CRS.from_wkt(image.georef.crs).to_epsg() == 32633


def test_aviris_swath_takes_its_loc_positions_and_a_map_grid_keeps_its_own(tmp_path):
    (tmp_path / "swath").mkdir()
    (tmp_path / "grid").mkdir()
    aviris = write_aviris(tmp_path / "swath")
    image = io.read_image(aviris["header"])
    points = np.array([float(v) for v in image.georef.envi_fields["geo points"]]).reshape(-1, 4)
    assert points.shape == (9, 4)
    for x, y, lat, lon in points:
        r, c = int(y - 1.5), int(x - 1.5)
        assert (lat, lon) == (aviris["lat"][r, c], aviris["lon"][r, c])
    gridded = write_aviris(tmp_path / "grid", line="AV3", map_info=True)
    image = io.read_image(gridded["header"])
    assert image.georef.transform == (400000.0, 5.0, 0.0, 3800000.0, 0.0, -5.0)
    assert image.description.startswith("AVIRIS-3 L2 reflectance; acquired 2023-08-01T10:10:10Z")


@pytest.mark.parametrize("name, writer, options, lines", [
    ("emit", lambda d: write_emit(d).path, ["--ortho"],
     ("EMIT L2A reflectance; acquired 2023-08-01T10:10:10+0000; orthorectified "
      "through the GLT onto 5 x 7 (swath 6 x 5)", "bad bands:      2: 2, 6", "no-data value:  -9999",
      "origin (-62.5, -39.3)")),
    ("prisma", lambda d: write_prisma(d).path, [],
     ("PRISMA L2D reflectance; acquired 2023-08-01T10:10:10.000; VNIR and SWIR merged", "8 bands",
      "bad bands:      1: 7", "EPSG:32633")),
    ("enmap", lambda d: write_enmap(d)["image"], ["--quality", "cloud,haze"],
     ("EnMAP L2A reflectance; acquired 2023-08-01T10:10:10.000000Z; map grid 5 x 4; cloud, haze flags as no-data",
      "6 bands, float32",
      "418.2 to 2445.5 Nanometers", "no-data value:  -32768")),
    ("aviris", lambda d: write_aviris(d)["header"], [],
     ("AVIRIS-NG L2 reflectance; acquired 2023-08-01T10:10:10Z; swath 6 x 4, positions from "
      "ang20230801t101010_rdn_v2p9_loc", "bad bands:      1: 5", "EPSG:4326")),
])
def test_info_shows_each_products_metadata(tmp_path, capsys, name, writer, options, lines):
    path = writer(tmp_path)
    assert main(["info", str(path), *options]) == 0
    out = capsys.readouterr().out
    for line in lines:
        assert line in out


def _drop(path, name):
    with h5py.File(path, "a") as f:
        del f[name]


def _drop_attr(path, name):
    with h5py.File(path, "a") as f:
        del f.attrs[name]


def _glt_off_swath(path):
    with h5py.File(path, "a") as f:
        f["location/glt_y"][3, 2] = 7


@pytest.mark.parametrize("make, options, message", [
    (lambda d: (lambda p: (_drop(p, "sensor_band_parameters/wavelengths"), p)[1])(write_emit(d).path), {},
     "EMIT L2A reflectance: the required field 'sensor_band_parameters/wavelengths' is missing"),
    (lambda d: (lambda p: (_drop(p, "location/glt_x"), p)[1])(write_emit(d).path), {"ortho": True},
     "EMIT L2A reflectance: the required field 'location/glt_x' is missing"),
    (lambda d: (lambda p: (_drop(p, "reflectance"), p)[1])(write_emit(d).path), {},
     "EMIT product: the required field 'reflectance' (L2A) or 'radiance' (L1B) is missing"),
    (lambda d: (lambda p: (_drop_attr(p, "geotransform"), p)[1])(write_emit(d).path), {"ortho": True},
     "EMIT L2A reflectance: the required attribute 'geotransform' is missing"),
    (lambda d: write_emit(d).path, {"mask_file": True}, "no EMIT mask file beside it"),
    (lambda d: write_prisma(d, with_scale=False).path, {},
     "PRISMA L2D: the required attribute 'L2ScaleVnirMin' is missing"),
    (lambda d: (lambda p: (_drop(p, "HDFEOS/SWATHS/PRS_L2D_HCO/Data Fields/SWIR_Cube"), p)[1])(write_prisma(d).path),
     {}, "PRISMA L2D: the required field 'HDFEOS/SWATHS/PRS_L2D_HCO/Data Fields/SWIR_Cube' is missing"),
    (lambda d: write_enmap(d, with_xml=False)["image"], {},
     f"EnMAP L2A: the product's METADATA.XML is missing (looked for {ENMAP_NAME}-METADATA.XML)"),
    (lambda d: write_enmap(d, layers=("CLOUD",))["image"], {"quality": ["cloud", "haze"]},
     "EnMAP L2A: the quality layer QL_QUALITY_HAZE asked for is missing"),
    (lambda d: write_enmap(d)["image"], {"mask_file": True},
     "EnMAP products take no mask_file option (it applies to EMIT)"),
    (lambda d: (lambda a: (os.remove(a["header"].replace("_rfl_v2p9_img.hdr", "_rdn_v2p9_loc.hdr")),
                           a["header"])[1])(write_aviris(d)), {},
     "AVIRIS-NG L2 reflectance: no 'map info' in the header and no _loc file of 6 x 4 pixels beside it"),
])
def test_a_product_lacking_a_field_is_refused_naming_file_product_and_field(tmp_path, make, options, message):
    path = make(tmp_path)
    with pytest.raises(io.ImageFileError) as error:
        io.read_header(path, **options)
    assert str(error.value).startswith(str(path) + ": ") and message in str(error.value)


def test_a_glt_pointing_off_the_swath_is_refused_with_its_position(tmp_path):
    emit = write_emit(tmp_path)
    _glt_off_swath(emit.path)
    image = io.read_image(emit.path, ortho=True)  # the header reads no GLT cell
    assert image.shape == (5, 7, 7) and image.rows(0, 3).shape == (3, 7, 7)
    with pytest.raises(io.ImageFileError, match=r"GLT cell at grid row 3, column 2 has glt_y = 7, outside the "
                                                r"swath's 1 \.\. 6"):
        image.rows(2, 5)
    with pytest.raises(io.ImageFileError, match="grid row 3, column 2"):
        kapy.read_lazy(emit.path, 2, ortho=True).compute()


def test_a_grid_row_block_reads_only_the_swath_pixels_it_shows(tmp_path, monkeypatch):
    emit = write_emit(tmp_path, rows=40, cols=6, bands=3)
    # Windows of four swath rows; each grid row shows one swath column of every row.
    monkeypatch.setattr("kapy.io.products.glt.WINDOW_BYTES", 4 * 6 * 3 * 8)
    windows = []
    orthorectify = products.glt.orthorectify_rows

    def watched(lookups, grid_shape, bands, dtype, fill, read_swath, swath_cols):
        def read(*corners):
            window = read_swath(*corners)
            windows.append(window.shape)
            return window
        return orthorectify(lookups, grid_shape, bands, dtype, fill, read, swath_cols)

    monkeypatch.setattr(products.glt, "orthorectify_rows", watched)
    block = io.read_image(emit.path, ortho=True).rows(2, 3)
    np.testing.assert_array_equal(block[0, :40], emit.cube[:, 3])
    assert windows == [(4, 1, 3)] * 10


def test_denoise_and_unmix_an_emit_file_on_its_grid_keep_its_georeferencing(tmp_path, monkeypatch):
    require_plugin("ngmeet_denoise")
    require_plugin("fcls_unmix")
    rng = np.random.default_rng(7)
    bands = 12
    endmembers = rng.uniform(0.05, 0.6, (bands, 3))
    abundances = rng.dirichlet(np.ones(3), size=(16, 14))
    cube = (abundances @ endmembers.T + rng.normal(0, 0.005, (16, 14, bands))).astype(np.float32)
    emit = write_emit(tmp_path, cube=cube, glt=emit_glt(16, 14))
    np.save(tmp_path / "em.npy", endmembers)
    monkeypatch.chdir(tmp_path)
    name = os.path.basename(emit.path)
    assert main(["denoise", name, "denoised.tif", "--ortho", "--sigma", "0.01", "--n-iterations", "1"]) == 0
    assert main(["unmix", "denoised.tif", "abundances.hdr", "--endmembers", "em.npy"]) == 0
    denoised = io.read_image("denoised.tif")
    abundances_out = io.read_image("abundances.hdr")
    for result in (denoised, abundances_out):
        assert result.shape[:2] == (14, 17)
        assert result.georef.transform == pytest.approx(EMIT_TRANSFORM)
        assert CRS.from_wkt(result.georef.crs).to_epsg() == 4326
    np.testing.assert_array_equal(denoised.wavelengths, emit.wavelengths.astype(np.float64))
    # The grid's empty column stays without data through both.
    assert np.all(denoised.data[:, 16] == EMIT_FILL) and np.isnan(abundances_out.data[:, 16]).all()
