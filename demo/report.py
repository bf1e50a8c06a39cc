"""The main job's text report, and the same figures as JSON for machines."""

import json


def write_reports(text_path, json_path, results):
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=2, sort_keys=True)
        f.write("\n")
    with open(text_path, "w", encoding="utf-8") as f:
        f.write(format_report(results))


def format_report(r):
    scene, noise, em, ab, sp = r["scene"], r["noise"], r["endmembers"], r["abundances"], r["superpixels"]
    angles = ", ".join(f"{a:.2f}" for a in em["angles_deg"])
    lines = [
        "Main job report",
        "",
        f"Scene file: {r['files']['scene']}",
        f"  {scene['rows']} x {scene['cols']} pixels, {scene['bands']} bands ({scene['bad_bands']} of noise alone, "
        f"marked bad), {scene['pixels_with_data']} pixels with data inside a tilted swath, "
        f"{scene['endmembers']} endmembers, {scene['regions']} regions, seed {scene['seed']}; "
        f"truth in {r['files']['truth']}",
        f"kapy installed by cmake --install into {r['prefix']}; plug-ins by the package's bootstrap_installer "
        f"into {r['plugin_dir']}",
        "",
        f"Noise (kapy denoise, levels estimated): {noise['bands_estimated']} good bands, true "
        f"{noise['true_range'][0]:.4f} to {noise['true_range'][1]:.4f}, estimated {noise['estimated_range'][0]:.4f} "
        f"to {noise['estimated_range'][1]:.4f}; relative error median {100 * noise['median_relative_error']:.1f} %, "
        f"largest {100 * noise['max_relative_error']:.1f} %",
        f"Denoising (kapy denoise): PSNR as delivered {r['psnr_noisy_db']:.2f} dB, denoised "
        f"{r['psnr_denoised_db']:.2f} dB (gain {r['psnr_denoised_db'] - r['psnr_noisy_db']:.2f} dB)",
        f"Count (kapy endmembers on the scene as delivered): {r['count']['count']} by the {r['count']['method']} "
        f"method; " + ", ".join(f"{name} {n}" for name, n in r["count"]["estimates"].items()) +
        f" (spread {r['count']['spread'][0]} to {r['count']['spread'][1]}"
        f"{', the methods disagree by more than 2x' if r['count']['disagree'] else ''})",
        f"Endmembers (kapy endmembers, minimum volume): {em['found_count']} found, {em['true_count']} true; "
        f"spectral angles to the true ones {angles} degrees (mean {em['mean_angle_deg']:.2f})",
        f"Abundances (kapy unmix, exact FCLS, with the endmembers found): RMSE {ab['rmse']:.4f} against the truth "
        f"(with the true endmembers instead: {ab['rmse_true_endmembers']:.4f}); "
        f"largest deviation from sum-to-one {ab['max_sum_error']:.1e}, smallest abundance {ab['min_value']:.1e}",
        f"Superpixels (kapy segment): {sp['count']} superpixels, achievable segmentation accuracy {sp['asa']:.4f} "
        f"against the true regions (equal rectangles of the same count: {sp['asa_blocks']:.4f})",
        "Map projection of every result: " + ", ".join(f"{name} EPSG:{code}" for name, code in r["crs"].items()),
        "",
        "Steps (whole-process figures of each kapy run; the machine may be shared):",
        f"  {'step':<12}{'wall s':>9}{'CPU s':>9}{'peak MiB':>10}",
    ]
    for name, step in r["steps"].items():
        cpu = f"{step['cpu_seconds']:9.2f}" if "cpu_seconds" in step else f"{'-':>9}"
        peak = f"{step['peak_mib']:10.1f}" if "peak_mib" in step else f"{'-':>10}"
        lines.append(f"  {name:<12}{step['seconds']:9.2f}{cpu}{peak}")
    lines.append(f"  {'total':<12}{sum(s['seconds'] for s in r['steps'].values()):9.2f}")
    lines += ["", "Results:"] + [f"  {path}" for path in r["results"].values()]
    lines += ["", "Figures:"] + [f"  {path}" for path in r["figures"]]
    return "\n".join(lines) + "\n"
