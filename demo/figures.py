"""The main job's pictures, drawn off screen.

The false colour, the superpixel boundaries, the grid of abundance maps and
the writing of a PNG are kapy's own (``kapy.pictures``, as ``kapy
quicklook`` draws them); the plots of spectra and noise levels are the
job's.
"""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
import numpy as np  # noqa: E402
from kapy import pictures  # noqa: E402

# The clean cube's 1st to 99th percentile: the three panels of the scene
# share it, so that the noise removed is what differs between them.
STRETCH = (1.0, 99.0)


def colour_bands(wavelengths):
    """kapy's choice of red, green and blue by wavelength (nm)."""
    bands, _ = pictures.colour_bands(wavelengths, len(wavelengths))
    return bands


def before_after_figure(path, noisy, denoised, clean, valid, wavelengths, psnrs):
    """The scene as delivered, denoised and clean, in one false-colour
    stretch (the clean cube's), so the noise removed is what differs."""
    bands = colour_bands(wavelengths)
    limits = pictures.stretch_limits(clean, valid, bands, STRETCH)
    panels = [(noisy, f"as delivered ({psnrs['noisy']:.1f} dB)"), (denoised, f"denoised ({psnrs['denoised']:.1f} dB)"),
              (clean, "truth (clean)")]
    fig, axes = plt.subplots(1, 3, figsize=(13, 4.8), constrained_layout=True)
    for ax, (cube, title) in zip(axes, panels):
        ax.imshow(pictures.false_colour(cube, valid, bands, limits), interpolation="nearest")
        ax.set_title(title)
        ax.axis("off")
    shown = ", ".join(f"{wavelengths[b]:.0f}" for b in bands)
    fig.suptitle(f"False colour (R, G, B = {shown} nm); PSNR against the truth over the good bands")
    _save(fig, path)


def noise_figure(path, wavelengths, true_levels, bad_bands, estimated):
    """True and estimated noise level per band; the bad bands shaded."""
    good = ~bad_bands
    fig, ax = plt.subplots(figsize=(8, 4.2), constrained_layout=True)
    ax.plot(wavelengths[good], true_levels[good], "k-", lw=2, label="true level")
    ax.plot(wavelengths[good], estimated, "o", ms=3.5, color="tab:red", label="estimated by kapy denoise")
    step = np.mean(np.diff(wavelengths)) if wavelengths.size > 1 else 1.0
    for k, w in enumerate(wavelengths[bad_bands]):
        ax.axvspan(w - step / 2, w + step / 2, color="tab:blue", alpha=0.25, lw=0,
                   label="bad band (noise alone, dropped)" if k == 0 else None)
    ax.set_ylim(0, 1.15 * max(true_levels[good].max(), estimated.max()))
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel("noise standard deviation (reflectance)")
    ax.set_title("Noise level per band")
    ax.legend(fontsize="small")
    _save(fig, path)


def endmember_figure(path, wavelengths, truth, found, pairs, angles):
    """Each true endmember with the found one matched to it; found ones
    matched to none drawn on their own."""
    matched = {j for _, j in pairs}
    extra = [j for j in range(found.shape[1]) if j not in matched]
    panels = len(pairs) + (1 if extra else 0)
    cols = min(panels, 3)
    rows = -(-panels // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.2 * rows), constrained_layout=True,
                             squeeze=False, sharey=True)
    for ax in axes.ravel()[panels:]:
        ax.axis("off")
    for ax, (i, j) in zip(axes.ravel(), pairs):
        ax.plot(wavelengths, truth[:, i], "k-", lw=2, label="true")
        ax.plot(wavelengths, found[:, j], "--", color="tab:orange", lw=1.8, label=f"found #{j + 1}")
        ax.set_title(f"endmember {i + 1}: angle {angles[i, j]:.2f}°")
        ax.legend(fontsize="small")
    if extra:
        ax = axes.ravel()[len(pairs)]
        for j in extra:
            ax.plot(wavelengths, found[:, j], "--", lw=1.2, label=f"found #{j + 1}")
        ax.set_title("found, matching no true endmember")
        ax.legend(fontsize="small")
    for ax in axes.ravel()[:panels]:
        ax.set_xlabel("wavelength (nm)")
    for ax in axes[:, 0]:
        ax.set_ylabel("reflectance")
    fig.suptitle(f"Endmembers: {truth.shape[1]} true, {found.shape[1]} found (count estimated)")
    _save(fig, path)


def abundance_figure(path, truth, estimate, pairs, valid):
    """True abundances above, estimated ones (of the matched endmember) below."""
    panels = [[truth[:, :, i] for i, _ in pairs], [estimate[:, :, j] for _, j in pairs]]
    fig = pictures.map_grid(panels, titles=[f"endmember {i + 1}" for i, _ in pairs],
                            row_labels=["true", "kapy unmix (FCLS)"], valid=valid)
    _save(fig, path)


def superpixel_figure(path, cube, wavelengths, labels, regions, valid, count, accuracy):
    # Drawn on an enlarged grid so that edges are thin lines between pixels,
    # not whole pixels painted over, whatever the scene's size.
    factor = max(1, 400 // max(labels.shape))
    fig, axes = plt.subplots(1, 2, figsize=(11, 5.4), constrained_layout=True)
    scene = pictures.false_colour(cube, valid, colour_bands(wavelengths), percentiles=STRETCH)
    axes[0].imshow(pictures.boundaries_over(scene, labels, factor))
    axes[0].set_title(f"{count} superpixels over the denoised scene")
    truth = pictures.label_colours(np.where(valid, regions, 0))
    axes[1].imshow(pictures.boundaries_over(truth, labels, factor, pictures.EDGE_OVER_COLOURS))
    axes[1].set_title(f"true regions with superpixel edges (ASA {accuracy:.3f})")
    for ax in axes:
        ax.axis("off")
    _save(fig, path)


def count_figure(path, count, true_count):
    """The count's error curve: the RMS residual of FCLS with the k
    minimum-volume endmembers for each k, the count chosen and the truth."""
    curve = np.asarray(count["curve"])
    k = np.arange(1, curve.size + 1)
    fig, ax = plt.subplots(figsize=(8, 4.2), constrained_layout=True)
    ax.semilogy(k, curve, "o-", color="k", ms=4, label="RMS residual with k endmembers")
    ax.axvline(count["count"], color="tab:red", lw=2, label=f"count ({count['method']}): {count['count']}")
    ax.axvline(true_count, color="tab:blue", ls="--", lw=1.5, label=f"true count: {true_count}")
    others = ", ".join(f"{name} {n}" for name, n in count["estimates"].items())
    ax.set_xticks(k)
    ax.set_xlabel("endmembers k")
    ax.set_ylabel("RMS residual, bands weighed by noise")
    ax.set_title("How many materials: the error curve bends where they end")
    ax.text(0.98, 0.55, f"every method: {others}", transform=ax.transAxes, ha="right", fontsize="small")
    ax.legend(fontsize="small")
    _save(fig, path)


def _save(fig, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    pictures.write_figure(path, fig)
    plt.close(fig)
