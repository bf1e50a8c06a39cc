"""The main job's pictures, drawn off screen."""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
import numpy as np  # noqa: E402

_NO_DATA_RGB = (0.35, 0.35, 0.35)


def boundary_mask(labels):
    """Pixels whose right or lower neighbour carries another label."""
    mask = np.zeros(labels.shape, dtype=bool)
    mask[:, :-1] |= labels[:, :-1] != labels[:, 1:]
    mask[:-1, :] |= labels[:-1, :] != labels[1:, :]
    return mask


def colour_bands(wavelengths):
    """Bands near 1650, 850 and 650 nm as red, green and blue: vegetation,
    soil and water look different from each other."""
    return [int(np.argmin(np.abs(wavelengths - target))) for target in (1650.0, 850.0, 650.0)]


def false_colour(cube, valid, bands, stretch_from=None):
    """Three bands as RGB, each stretched between the 1st and 99th percentile
    of ``stretch_from`` (default ``cube``) inside ``valid``; grey outside."""
    reference = cube if stretch_from is None else stretch_from
    rgb = np.empty(cube.shape[:2] + (3,))
    for k, b in enumerate(bands):
        low, high = np.percentile(reference[:, :, b][valid], [1, 99])
        rgb[:, :, k] = np.clip((cube[:, :, b] - low) / max(high - low, 1e-12), 0, 1)
    rgb[~valid] = _NO_DATA_RGB
    return rgb


def before_after_figure(path, noisy, denoised, clean, valid, wavelengths, psnrs):
    """The scene as delivered, denoised and clean, in one false-colour
    stretch (the clean cube's), so the noise removed is what differs."""
    bands = colour_bands(wavelengths)
    panels = [(noisy, f"as delivered ({psnrs['noisy']:.1f} dB)"), (denoised, f"denoised ({psnrs['denoised']:.1f} dB)"),
              (clean, "truth (clean)")]
    fig, axes = plt.subplots(1, 3, figsize=(13, 4.8), constrained_layout=True)
    for ax, (cube, title) in zip(axes, panels):
        ax.imshow(false_colour(cube, valid, bands, stretch_from=clean), interpolation="nearest")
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
    p = len(pairs)
    fig, axes = plt.subplots(2, p, figsize=(2.5 * p + 1.2, 5.4), constrained_layout=True, squeeze=False)
    for col, (i, j) in enumerate(pairs):
        for row, image in enumerate((truth[:, :, i], estimate[:, :, j])):
            shown = np.where(valid, image, np.nan)
            im = axes[row, col].imshow(shown, vmin=0, vmax=1, cmap="viridis", interpolation="nearest")
            axes[row, col].set_xticks([])
            axes[row, col].set_yticks([])
        axes[0, col].set_title(f"endmember {i + 1}")
    axes[0, 0].set_ylabel("true")
    axes[1, 0].set_ylabel("kapy unmix (FCLS)")
    fig.colorbar(im, ax=axes, shrink=0.8, label="abundance")
    _save(fig, path)


def superpixel_figure(path, cube, wavelengths, labels, regions, valid, count, accuracy):
    # Drawn on an enlarged grid so that edges are thin lines between pixels,
    # not whole pixels painted over, whatever the scene's size.
    factor = max(1, 400 // max(labels.shape))
    big_labels = _enlarge(labels, factor)
    edges = boundary_mask(big_labels)
    fig, axes = plt.subplots(1, 2, figsize=(11, 5.4), constrained_layout=True)
    overlay = _enlarge(false_colour(cube, valid, colour_bands(wavelengths)), factor)
    overlay[edges] = (1.0, 1.0, 0.0)
    axes[0].imshow(overlay)
    axes[0].set_title(f"{count} superpixels over the denoised scene")
    truth = plt.get_cmap("tab20")((_enlarge(regions, factor) - 1) % 20)[:, :, :3]
    truth[~_enlarge(valid, factor)] = _NO_DATA_RGB
    truth[edges] = (0.0, 0.0, 0.0)
    axes[1].imshow(truth)
    axes[1].set_title(f"true regions with superpixel edges (ASA {accuracy:.3f})")
    for ax in axes:
        ax.axis("off")
    _save(fig, path)


def _enlarge(image, factor):
    return np.repeat(np.repeat(image, factor, axis=0), factor, axis=1)


def _save(fig, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
