"""How many materials a scene holds, by each of kapy.estimate_count's
methods, against the truth (run by hand; not a test; README.md beside it
holds the figures).

    PYTHONPATH=build/python:python /usr/bin/python3 bench/count/bench_count.py \
        [--data ../shared/data] [--draws 2]

The methods are kapy's own (kapy/count.py describes them): "geometric" (the
bend of the minimum-volume endmembers' FCLS residual curve), "hysime" and
"hfc" (both on the package's per-band noise estimate).

Scenes: Samson (3 materials), kapy's built-in scene at sigma 0.01 (5), and
synthetic scenes that look real: 3 to 10 spectra of the USGS library (at
least 5 degrees apart), Dirichlet abundances with no pixel over 80 % of one
material, each material's spectrum scaled (5 %) and tilted (1 %) per pixel
(spectral variability), a quarter of the pixels in shadow (scaled by 0.5 to
0.9), noise correlated between neighbouring bands at SNR 20, 30 and 40 dB.
"""
import argparse
import time
from pathlib import Path

import numpy as np

import kapy
from kapy.count import COUNT_METHODS


def counts(cube):
    details = kapy.estimate_count(cube, return_details=True)
    return details["estimates"], details["curve"]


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
    tilt = 0.01 * rng.standard_normal((size * size, p))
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
    args = parser.parse_args()
    methods = COUNT_METHODS

    samson = args.data / "samson" / "samson_cube.npy"
    if samson.is_file():
        cube = np.load(samson).astype(np.float64)
        found, curve = counts(cube)
        print(f"samson (3): {found}  curve {np.round(curve, 4).tolist()}")
    scene = kapy.make_scene(0, sigma=0.01)
    found, curve = counts(scene.noisy)
    print(f"built-in sigma 0.01 (5): {found}  curve {np.round(curve, 4).tolist()}")

    library = np.load(args.data / "usgs_library" / "usgs_1995_spectra.npy")
    start = time.perf_counter()
    kapy.estimate_count(np.asarray(usgs_scene(np.random.default_rng(0), library, 5, 30, size=512)[:, :, :200]),
                        return_details=True)
    print(f"512 x 512 x 200, every method: {time.perf_counter() - start:.1f} s")
    exact = {m: 0 for m in methods}
    within = {m: 0 for m in methods}
    over = {m: 0 for m in methods}
    total = 0
    start = time.perf_counter()
    for p in range(3, 11):
        for snr in (20, 30, 40):
            for draw in range(args.draws):
                rng = np.random.default_rng([p, snr, draw])
                found, _ = counts(usgs_scene(rng, library, p, snr))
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
