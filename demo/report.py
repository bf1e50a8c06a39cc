"""The main job's short text report, and the same figures as JSON for machines."""

import json


def write_reports(text_path, json_path, results):
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=2, sort_keys=True)
        f.write("\n")
    with open(text_path, "w", encoding="utf-8") as f:
        f.write(format_report(results))


def format_report(r):
    scene = r["scene"]
    lines = [
        "Main job report",
        "",
        f"Scene: {scene['rows']} x {scene['cols']} pixels, {scene['bands']} bands, {scene['endmembers']} endmembers, "
        f"{scene['regions']} regions, noise sigma {scene['sigma']:g}, seed {scene['seed']}",
        f"Plug-ins installed by the package's bootstrap_installer into {r['plugin_dir']}",
        "",
        f"Denoising (ngmeet_denoise): PSNR noisy {r['psnr_noisy_db']:.2f} dB, denoised {r['psnr_denoised_db']:.2f} dB "
        f"(gain {r['psnr_denoised_db'] - r['psnr_noisy_db']:.2f} dB)",
        f"Superpixels (slic_segment, on the denoised cube): {r['superpixel_count']} superpixels "
        f"({r['superpixels_requested']} requested), achievable segmentation accuracy {r['asa']:.4f} "
        f"against the region map (equal rectangles of the same count: {r['asa_blocks']:.4f})",
        f"NCLS (ncls_unmix, per pixel, on the denoised cube): abundance RMSE {r['rmse_ncls']:.4f}",
        f"FCLS (fcls_exact, on the denoised cube): abundance RMSE {r['rmse_fcls']:.4f} "
        f"(on the noisy cube: {r['rmse_fcls_noisy']:.4f}); largest deviation from sum-to-one "
        f"{r['fcls_sum_error']:.1e}, smallest abundance {r['fcls_min']:.1e}",
        "",
        "Wall time per step:",
    ]
    width = max(len(name) for name in r["seconds"])
    for name, seconds in r["seconds"].items():
        lines.append(f"  {name:<{width}}  {seconds:8.2f} s")
    lines.append(f"  {'total':<{width}}  {sum(r['seconds'].values()):8.2f} s")
    lines += ["", "Figures:"] + [f"  {path}" for path in r["figures"]]
    return "\n".join(lines) + "\n"
