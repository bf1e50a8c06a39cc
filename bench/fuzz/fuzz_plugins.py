"""Random calls at the plug-ins' boundary, to be run by hand under the sanitizer build.

    /usr/bin/python3 bench/fuzz/fuzz_plugins.py --build build-asan --calls 10000

Each plug-in gets ``--calls`` calls through ``kaphost``: wrong input counts,
classes and shapes, empty and extra dimensions, NaN, infinite and extreme
values and scalars, and any ``nout`` from 0 to 3, mixed with well-formed
calls so that the checks behind the first ones are reached too. Every call
must end in a result or in a refusal that names the plug-in; anything else
is a finding:

- a crash, a sanitizer report or a hang (calls run in child processes of
  ``--batch`` calls under a time limit; a dead child's batch is replayed one
  call at a time to find the call);
- an exception other than ``PluginError``, ``TypeError`` or ``ValueError``,
  or a ``PluginError`` whose message does not start with the plug-in's name;
- a host array left alive after the call.

Calls are drawn from ``--seed``, so a finding replays with the same seed.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

SHAPES = [(), (0,), (1,), (3,), (2, 2), (4, 3), (0, 3), (3, 0), (5, 5, 3), (6, 4, 2), (4, 4, 0), (4, 4, 3, 1),
          (3, 3, 2, 2), (8, 8, 4), (1, 1, 1)]
DTYPES = [np.float64, np.float32, np.int32, np.uint8, np.int64, np.bool_, np.int16]
SPECIALS = [0.0, -1.0, 1.0, 0.5, 1e-300, 1e300, -1e300, 2.0**31, -(2.0**31), 2.0**63, 1e18, np.nan, np.inf, -np.inf]


def random_array(rng, shape=None, dtype=None):
    shape = SHAPES[rng.integers(len(SHAPES))] if shape is None else shape
    dtype = DTYPES[rng.integers(len(DTYPES))] if dtype is None else dtype
    values = rng.random(shape) * 2.0
    if values.size and rng.random() < 0.3:
        flat = values.reshape(-1)
        flat[rng.integers(flat.size)] = SPECIALS[rng.integers(len(SPECIALS))]
    if dtype is np.bool_:
        return values > 1.0
    if np.dtype(dtype).kind in "iu":
        return np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0).clip(-100, 100).astype(dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        return values.astype(dtype)


def random_scalar(rng):
    if rng.random() < 0.5:
        return float(SPECIALS[rng.integers(len(SPECIALS))])
    return float(rng.integers(-3, 40))


def well_formed(name, rng):
    """A call that passes most checks, so that mutating one input reaches the rest."""
    r, c, b = (int(v) for v in rng.integers(1, 9, size=3))
    cube = rng.random((r, c, b)) + 0.1
    if rng.random() < 0.5:
        cube = cube.astype(np.float32)
    if name == "ngmeet_denoise":
        return [cube, 2, 2, 2, 1, 1, 11, 0.1, 1.0, 0.5]
    if name == "slic_segment":
        guide = cube.mean(axis=2)
        args = [guide, float(rng.integers(1, 6)), float(rng.integers(0, 4)), cube]
        # Half of the calls with a no-data mask, most pixels holding data; a
        # quarter with a compactness after the mask or an empty one.
        if rng.random() < 0.5:
            args.append(rng.random((r, c)) < 0.8)
        if rng.random() < 0.25:
            args += [args.pop() if len(args) == 5 else np.empty((0, 0)), float(rng.choice([0.0, 1e-3, 10.0]))]
        return args
    if name == "ncls_unmix":
        n = int(rng.integers(1, 5))
        m = rng.random((b + n, n))
        return [m.T @ m, m.T @ rng.random(b + n), 1e-9]
    if name == "minvol_endmembers":
        Y = cube.reshape(-1, b).T
        return [np.asfortranarray(Y), int(rng.integers(1, 1 + min(Y.shape))), 300.0, int(rng.integers(1, 20))]
    p = int(rng.integers(1, 5))
    args = [rng.random((b, p)), rng.random((b, int(rng.integers(0, 6))))]
    if name == "sunsal_unmix":
        # Libraries wider than the bands too; few iterations keep calls short.
        args[0] = rng.random((b, int(rng.integers(1, 3 * b + 2))))
        args += [float(rng.choice([0.0, 1e-3, 1.0])), float(rng.integers(0, 2)), 1e-4, float(rng.integers(0, 30))]
    elif name == "spectral_match" and rng.random() < 0.5:
        args.append(float(rng.integers(0, 2)))
    return args


def mutate(args, rng):
    args = list(args)
    for _ in range(int(rng.integers(1, 3))):
        roll = rng.random()
        if roll < 0.15 and args:
            del args[rng.integers(len(args))]
        elif roll < 0.3:
            args.insert(int(rng.integers(len(args) + 1)), random_array(rng))
        elif args:
            k = int(rng.integers(len(args)))
            args[k] = random_scalar(rng) if rng.random() < 0.5 else random_array(rng)
    return args


def make_call(name, rng):
    args = well_formed(name, rng)
    if rng.random() < 0.8:
        args = mutate(args, rng)
    return args, int(rng.integers(0, 4))


def run_batch(name, seed, first, count, build):
    """Child side: runs calls first .. first+count-1 and prints one JSON line of findings."""
    import kaphost

    plugin = kaphost.load(name)
    findings = []
    outcomes = {"results": 0, "refusals": 0}
    for index in range(first, first + count):
        args, nout = make_call(name, np.random.default_rng([seed, index]))
        before = kaphost.live_array_count()
        try:
            outs = plugin(*args, nout=nout)
            del outs
            outcomes["results"] += 1
        except kaphost.PluginError as e:
            outcomes["refusals"] += 1
            if not str(e).startswith(name + ":") and not str(e).startswith("kaphost:"):
                findings.append({"call": index, "what": "unclear error", "message": str(e)})
        except (TypeError, ValueError):
            outcomes["refusals"] += 1
        except Exception as e:  # noqa: BLE001 - anything else is what we look for
            findings.append({"call": index, "what": type(e).__name__, "message": str(e)})
        if kaphost.live_array_count() != before:
            findings.append({"call": index, "what": "leaked host arrays",
                             "message": str(kaphost.live_array_count() - before)})
    print(json.dumps({"findings": findings, **outcomes}))


def child_environment(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "python")
    env["KAPHOST_PLUGIN_PATH"] = os.path.join(build, "plugins")
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    if "KAP_SANITIZE:BOOL=ON" in cache:
        libs = [subprocess.run(["g++", f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
                for lib in ("libasan.so", "libubsan.so", "libstdc++.so")]
        env["LD_PRELOAD"] = ":".join(libs)
        env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    return env


def spawn(name, seed, first, count, build, timeout):
    command = [sys.executable, os.path.abspath(__file__), "--child", name, "--seed", str(seed),
               "--first", str(first), "--calls", str(count), "--build", build]
    try:
        done = subprocess.run(command, env=child_environment(build), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "hang"
    if done.returncode != 0 or "runtime error" in done.stderr or "AddressSanitizer" in done.stderr:
        return None, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-asan", help="build folder (the sanitizer build by default)")
    parser.add_argument("--calls", type=int, default=10000, help="calls per plug-in")
    parser.add_argument("--batch", type=int, default=500, help="calls per child process")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds a batch may take")
    parser.add_argument("--plugins", default="ngmeet_denoise,slic_segment,ncls_unmix,fcls_unmix,fcls_exact,fcls_elimination,"
                                             "minvol_endmembers,sunsal_unmix,spectral_match")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--first", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.child:
        run_batch(args.child, args.seed, args.first, args.calls, build)
        return 0

    total_findings = 0
    for name in args.plugins.split(","):
        findings, crashes = [], []
        outcomes = {"results": 0, "refusals": 0}

        def take(report):
            findings.extend(report["findings"])
            for kind in outcomes:
                outcomes[kind] += report[kind]

        for first in range(0, args.calls, args.batch):
            count = min(args.batch, args.calls - first)
            found, failure = spawn(name, args.seed, first, count, build, args.timeout)
            if found is not None:
                take(found)
                continue
            # Replay the batch call by call to name the one that failed.
            for index in range(first, first + count):
                one, why = spawn(name, args.seed, index, 1, build, args.timeout / 10)
                if one is None:
                    crashes.append({"call": index, "what": "hang" if why == "hang" else "crash", "message": why})
                else:
                    take(one)
        print(f"{name}: {args.calls} calls ({outcomes['results']} results, {outcomes['refusals']} refusals), "
              f"{len(crashes)} crashes or hangs, {len(findings)} other findings")
        for f in (crashes + findings)[:20]:
            print(f"  call {f['call']} (seed {args.seed}): {f['what']}: {f['message'][:600]}")
        total_findings += len(crashes) + len(findings)
    return 1 if total_findings else 0


if __name__ == "__main__":
    sys.exit(main())
