"""Every result of the main job against the scene's truth.

Only pixels inside the swath and bands the file marks good take part: the
others hold no data, or noise alone, and the job drops them."""

import re

import numpy as np


def printed_noise_levels(stdout, bands):
    """The per-band noise levels ``kapy denoise`` printed, as floats."""
    listed = re.search(r"noise levels: ([^\n]*)", stdout)
    if listed:
        levels = np.array([float(x) for x in listed.group(1).split()])
    else:
        single = re.search(r"noise level \w+, (\S+) in every band", stdout)
        if not single:
            raise ValueError("kapy denoise printed no noise levels")
        levels = np.full(bands, float(single.group(1)))
    if levels.size != bands:
        raise ValueError(f"kapy denoise printed {levels.size} noise levels for {bands} bands")
    return levels


def printed_count(stdout):
    """The count line ``kapy endmembers`` printed: the count, the method and
    every method's estimate."""
    line = re.search(r": (\d+) materials \((\w+) count; ([^;]*); spread (\d+) to (\d+)\)", stdout)
    if not line:
        raise ValueError("kapy endmembers printed no count")
    estimates = {name: int(n) for name, n in (item.split() for item in line.group(3).split(", "))}
    return dict(count=int(line.group(1)), method=line.group(2), estimates=estimates,
                spread=[int(line.group(4)), int(line.group(5))])


def count_details(kapy, stdout, scene_file, good, valid):
    """The count ``kapy endmembers`` printed for the scene as delivered, and
    the error curve behind it, worked out again on the same bands; refused
    if the two disagree."""
    printed = printed_count(stdout)
    cube = np.asarray(kapy.read_image(scene_file).data)[:, :, good]
    details = kapy.estimate_count(cube, printed["method"], return_details=True, mask=valid)
    if details["estimates"] != printed["estimates"]:
        raise ValueError(f"kapy endmembers printed the counts {printed['estimates']}, estimate_count gives "
                         f"{details['estimates']}")
    return dict(printed, disagree=bool(details["disagree"]), curve=[float(v) for v in details["curve"]])


def spectral_angles_deg(reference, found):
    """Angles between every reference column (rows of the result) and every
    found column, in degrees."""
    u = reference / np.linalg.norm(reference, axis=0)
    v = found / np.linalg.norm(found, axis=0)
    return np.degrees(np.arccos(np.clip(u.T @ v, -1.0, 1.0)))


def match_endmembers(reference, found):
    """Pairs (true index, found index) that minimise the summed spectral
    angle; as many pairs as the smaller set has members."""
    from scipy.optimize import linear_sum_assignment

    angles = spectral_angles_deg(reference, found)
    true_index, found_index = linear_sum_assignment(angles)
    return list(zip(true_index.tolist(), found_index.tolist())), angles


def crs_epsg(georef):
    """The EPSG code of a file's CRS, or None."""
    if georef is None or not georef.crs:
        return None
    from rasterio.crs import CRS

    return CRS.from_wkt(georef.crs).to_epsg()


def evaluate(kapy, truth, files, levels):
    """Figures comparing the job's output files with ``truth`` (a Scene read
    from disk). ``files`` maps "denoised", "endmembers", "abundances",
    "superpixels" to paths. Returns (figures for the report, arrays for the
    pictures)."""
    good = ~truth.bad_bands
    valid = truth.valid
    denoised_image = kapy.read_image(files["denoised"])
    # In its own type: at flight-line size a copy in doubles is gigabytes.
    denoised = np.asarray(denoised_image.data)
    clean = truth.clean[:, :, good]
    noisy = truth.noisy[:, :, good]
    out = {}

    true_levels = truth.noise_levels[good]
    ratio = levels / true_levels
    out["noise"] = dict(bands_estimated=int(levels.size), max_relative_error=float(np.max(np.abs(ratio - 1))),
                        median_relative_error=float(np.median(np.abs(ratio - 1))),
                        true_range=[float(true_levels.min()), float(true_levels.max())],
                        estimated_range=[float(levels.min()), float(levels.max())])

    out["psnr_noisy_db"] = kapy.psnr(clean, noisy, mask=valid)
    out["psnr_denoised_db"] = kapy.psnr(clean, denoised, mask=valid)
    out["denoised_nodata_kept"] = bool(np.all(denoised[~valid] == denoised_image.nodata))

    found = kapy.read_endmembers(files["endmembers"]).matrix
    pairs, angles = match_endmembers(truth.endmembers[good], found)
    matched_angles = [float(angles[i, j]) for i, j in pairs]
    out["endmembers"] = dict(true_count=int(truth.endmembers.shape[1]), found_count=int(found.shape[1]),
                             angles_deg=matched_angles, mean_angle_deg=float(np.mean(matched_angles)),
                             max_angle_deg=float(np.max(matched_angles)))

    abundances = np.array(kapy.read_image(files["abundances"]).data, dtype=np.float64)
    inside = abundances[valid]
    true_index = [i for i, _ in pairs]
    found_index = [j for _, j in pairs]
    out["abundances"] = dict(
        rmse=float(np.sqrt(np.mean((truth.abundances[valid][:, true_index] - inside[:, found_index]) ** 2))),
        max_sum_error=float(np.max(np.abs(inside.sum(axis=1) - 1.0))),
        min_value=float(inside.min()),
        nan_outside_swath=bool(np.all(np.isnan(abundances[~valid]))))
    # The same solver given the true endmembers: what is left of the error
    # once finding the endmembers plays no part.
    reference = kapy.fcls(truth.endmembers[good], denoised, mask=valid)
    out["abundances"]["rmse_true_endmembers"] = kapy.abundance_rmse(truth.abundances[valid], reference[valid])

    labels = np.asarray(kapy.read_image(files["superpixels"]).data)[:, :, 0]
    regions = truth.regions[valid][None, :]
    count = int(np.unique(labels[valid]).size)
    blocks = kapy.block_segmentation(*labels.shape, count)[valid][None, :]
    out["superpixels"] = dict(count=count, asa=kapy.achievable_segmentation_accuracy(labels[valid][None, :], regions),
                              asa_blocks=kapy.achievable_segmentation_accuracy(blocks, regions),
                              zero_outside_swath=bool(np.all(labels[~valid] == 0)))

    out["crs"] = {}
    for name in ("denoised", "abundances", "superpixels"):
        out["crs"][name] = crs_epsg(kapy.read_image(files[name]).georef)

    arrays = dict(denoised=denoised, clean=clean, noisy=noisy, levels=levels, true_levels=true_levels,
                  found=found, pairs=pairs, abundances=abundances, labels=labels)
    return out, arrays
