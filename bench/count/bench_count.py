"""How many materials a scene holds, three ways, against the truth (run by
hand; not a test; README.md beside it holds the figures).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/count/bench_count.py \
        [--data ../shared/data] [--draws 2] [--largest 15]

Methods, all on the package's own per-band noise estimate (kapy.estimate_noise):
  hysime     the eigenvectors of the signal correlation (the pixels'
             correlation less the noise's) whose signal power exceeds twice
             their noise power;
  nwhfc      the data whitened by the noise, then the eigenvalues of its
             correlation against those of its covariance: a direction counts
             when the difference passes a Neyman-Pearson test at a false-alarm
             rate of 1e-3 (noise-whitened HFC / virtual dimensionality);
  geometric  minvol_endmembers for k = 1..K, each pixel unmixed by
             fcls_exact, and the RMS residual r_k: the count is the first k
             after which one more endmember takes off less than a tenth of
             the residual that is left above the noise floor;
  knee       the same curve, the last k whose endmember takes off more than
             5 % of the curve's whole drop from k = 1 to K.

Scenes: Samson (3 materials), kapy's built-in scene at sigma 0.01 (5), and
synthetic scenes that look real: 3 to 10 spectra of the USGS library (at
least 5 degrees apart), Dirichlet abundances with no pixel over 80 % of one
material, each material's spectrum scaled and tilted per pixel (spectral
variability), a quarter of the pixels in shadow (scaled by 0.5 to 0.9),
noise correlated between neighbouring bands at SNR 20, 30 and 40 dB.
"""
import argparse
import importlib
import time
from pathlib import Path

import numpy as np
from scipy.stats import norm

import kaphost
import kapy

MINVOL = kaphost.load("minvol_endmembers")
FCLS = kaphost.load("fcls_exact")


def pixel_matrix(cube):
    return np.asfortranarray(cube.reshape(-1, cube.shape[2], order="F").T, dtype=np.float64)


def hysime(Y, sigma):
    N = Y.shape[1]
    Ry = Y @ Y.T / N
    Rn = np.diag(sigma**2)
    values, vectors = np.linalg.eigh(Ry - Rn)
    vectors = vectors[:, np.argsort(values)[::-1]]
    power = np.einsum("li,lk,ki->i", vectors, Ry, vectors)
    noise = np.einsum("li,lk,ki->i", vectors, Rn, vectors)
    return int(np.count_nonzero(power > 2.0 * noise))


def nwhfc(Y, sigma, false_alarm=1e-3):
    N = Y.shape[1]
    W = Y / sigma[:, None]
    R = W @ W.T / N
    mean = W.mean(axis=1, keepdims=True)
    K = R - mean @ mean.T
    lr = np.sort(np.linalg.eigvalsh(R))[::-1]
    lk = np.sort(np.linalg.eigvalsh(K))[::-1]
    spread = np.sqrt(2.0 * (lr**2 + lk**2) / N)
    return int(np.count_nonzero(lr - lk > norm.isf(false_alarm) * spread))


def error_curve(Y, largest):
    curve = []
    for k in range(1, largest + 1):
        (E,) = MINVOL(Y, k)
        (X,) = FCLS(E, Y)
        curve.append(float(np.sqrt(np.mean((Y - E @ X) ** 2))))
    return np.array(curve)


def geometric(curve, sigma, share=0.1):
    floor = float(np.sqrt(np.mean(sigma**2)))
    above = np.maximum(curve - floor, 0.0)
    for k in range(len(curve) - 1):
        if above[k] - above[k + 1] < share * above[k] or above[k] == 0.0:
            return k + 1
    return len(curve)


def knee(curve, share=0.05):
    """The last k whose endmember took off more than `share` of the whole
    drop of the curve."""
    drops = -np.diff(curve)
    big = np.flatnonzero(drops > share * (curve[0] - curve[-1]))
    return int(big[-1]) + 2 if big.size else 1


def counts(cube, largest):
    sigma = kapy.estimate_noise(cube)
    Y = pixel_matrix(cube)
    curve = error_curve(Y, largest)
    return {"hysime": hysime(Y, sigma), "nwhfc": nwhfc(Y, sigma), "geometric": geometric(curve, sigma),
            "knee": knee(curve)}, curve


def usgs_scene(rng, library, p, snr_db, size=64):
    L = library.shape[0]
    unit = library / np.linalg.norm(library, axis=0)
    chosen = []
    for j in rng.permutation(library.shape[1]):
        if library[:, j].min() > 0.02 and all(np.degrees(np.arccos(min(1.0, unit[:, j] @ unit[:, c]))) > 5.0
                                              for c in chosen):
            chosen.append(j)
        if len(chosen) == p:
            break
    E = library[:, chosen]
    draws = rng.dirichlet(np.full(p, 0.6), 6 * size * size)
    A = draws[draws.max(axis=1) <= 0.8][: size * size]
    grid = np.linspace(-1.0, 1.0, L)
    # Variability: per pixel and material a brightness and a tilt across the range.
    scale = 1.0 + 0.05 * rng.standard_normal((size * size, p))
    tilt = 0.03 * rng.standard_normal((size * size, p))
    clean = np.einsum("np,lp->nl", A * scale, E) + np.einsum("np,lp,l->nl", A * tilt, E, grid)
    shade = np.where(rng.random(size * size) < 0.25, rng.uniform(0.5, 0.9, size * size), 1.0)
    clean *= shade[:, None]
    power = np.mean(clean**2)
    sigma = np.sqrt(power / 10 ** (snr_db / 10.0))
    white = rng.standard_normal((size * size, L + 4))
    correlated = (white[:, :-4] + 0.6 * white[:, 1:-3] + 0.3 * white[:, 2:-2]) / np.sqrt(1.45)
    levels = sigma * (0.6 + 0.8 * rng.random(L))
    noisy = clean + correlated * levels
    return noisy.reshape(size, size, L, order="F")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path("../shared/data"))
    parser.add_argument("--draws", type=int, default=2)
    parser.add_argument("--largest", type=int, default=15)
    args = parser.parse_args()
    methods = ("hysime", "nwhfc", "geometric", "knee")

    samson = args.data / "samson" / "samson_cube.npy"
    if samson.is_file():
        cube = np.load(samson).astype(np.float64)
        found, curve = counts(cube, args.largest)
        print(f"samson (3): {found}  curve {np.round(curve, 4).tolist()}")
    scene = kapy.make_scene(0, sigma=0.01)
    found, curve = counts(scene.noisy, args.largest)
    print(f"built-in sigma 0.01 (5): {found}  curve {np.round(curve, 4).tolist()}")

    library = np.load(args.data / "usgs_library" / "usgs_1995_spectra.npy")
    exact = {m: 0 for m in methods}
    within = {m: 0 for m in methods}
    over = {m: 0 for m in methods}
    total = 0
    start = time.perf_counter()
    for p in range(3, 11):
        for snr in (20, 30, 40):
            for draw in range(args.draws):
                rng = np.random.default_rng([p, snr, draw])
                found, _ = counts(usgs_scene(rng, library, p, snr), args.largest)
                total += 1
                for m in methods:
                    exact[m] += found[m] == p
                    within[m] += abs(found[m] - p) <= 1
                    over[m] += found[m] > 2 * p
                print(f"usgs p={p:2d} snr={snr} draw {draw}: {found}")
    print(f"{total} synthetic draws ({time.perf_counter() - start:.0f} s):")
    for m in methods:
        print(f"  {m:<10} exact {exact[m]}/{total}, within 1 {within[m]}/{total} ({100 * within[m] / total:.0f} %), "
              f"over twice the truth {over[m]}/{total}")


if __name__ == "__main__":
    main()
