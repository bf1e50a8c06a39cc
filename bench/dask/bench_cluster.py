"""`kapy unmix --scheduler` on a cluster of worker processes against one
worker and against the same threads in one process (run by hand; not a
test).

    PYTHONPATH=<build>/python:python KAPHOST_PLUGIN_PATH=<build>/plugins \\
        /usr/bin/python3 bench/dask/bench_cluster.py [--folder DIR] [--rows 4000 --cols 1000 --bands 200]
        [--threads 2] [--workers 1,3] [--memory-limit 2GB] [--repeat 1]

Writes a rows x cols x bands float32 scene (an .npy file in DIR, removed
afterwards) and 5 endmembers, then times the whole command, start to exit,
as a user runs it:

in-process: `kapy unmix --threads T` without a scheduler (unmix_image, a
    block of rows at a time, T plug-in threads);
N workers: a scheduler and N workers of T threads each and the given memory
    limit, every one a process of its own on this machine (`dask scheduler`,
    `dask worker --nthreads T --memory-limit M`), and `kapy unmix
    --scheduler` on them, chunks cut by the command from the limits.

For each run: wall seconds, Mpixel/s, the workers' peak resident set (read
from each worker's /proc status after the run), whether any worker was
restarted (its address changed) and how busy the workers were (their CPU
time over their threads' share of the wall time). The ratios that matter: N workers against
one, and one worker against the same threads in one process. The scene is
read once beforehand so that every run finds it in the page cache. The
machine may be shared: compare the ratios of one run, not absolute figures.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

# The same scene and endmembers as the big-scene benchmark beside this one.
from bench_big_scenes import endmembers, write_scene


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def peak_rss():
    """On a worker: its peak resident set in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds():
    """On a worker: the CPU seconds its process has used so far."""
    times = os.times()
    return times.user + times.system


def kapy_unmix(folder, extra):
    command = [sys.executable, "-m", "kapy", "unmix", os.path.join(folder, "scene.npy"),
               os.path.join(folder, "abundances.npy"), "--endmembers", os.path.join(folder, "em.npy"),
               "--no-progress", *extra]
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"bench_cluster: {' '.join(command)} failed: {done.stderr.strip()}")
    return seconds


def on_cluster(folder, workers, threads, memory_limit):
    import distributed

    address = f"tcp://127.0.0.1:{free_port()}"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", address.rsplit(":", 1)[1], "--no-dashboard"], **quiet)]
    try:
        for _ in range(workers):
            processes.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                                               "--nthreads", str(threads), "--memory-limit", memory_limit,
                                               "--no-dashboard"], **quiet))
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(workers, timeout=60)
            before = set(client.scheduler_info()["workers"])
            cpu_before = client.run(cpu_seconds)
            seconds = kapy_unmix(folder, ["--scheduler", address])
            after = set(client.scheduler_info()["workers"])
            cpu = sum(client.run(cpu_seconds).values()) - sum(cpu_before.values())
            peaks = client.run(peak_rss)
        # busy: the workers' CPU time over what their threads could have
        # used in the command's wall time; near 1 the workers were never
        # idle, so a shortfall in speed-up is the machine's, not the work's.
        return dict(seconds=seconds, worker_peak_mb=sorted(round(p / 2**20) for p in peaks.values()),
                    restarted=len(before - after), busy=cpu / (seconds * workers * threads))
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", help="where the scene goes (default: a temporary folder)")
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--cols", type=int, default=1000)
    parser.add_argument("--bands", type=int, default=200)
    parser.add_argument("--threads", type=int, default=2, help="threads per worker, and of the in-process run")
    parser.add_argument("--workers", default="1,3", help="worker counts to run, comma-separated")
    parser.add_argument("--memory-limit", default="2GB", help="each worker's memory limit")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each setting; the best is kept")
    args = parser.parse_args()

    folder = args.folder or tempfile.mkdtemp(prefix="kapy-cluster-bench-")
    os.makedirs(folder, exist_ok=True)
    scene = os.path.join(folder, "scene.npy")
    try:
        write_scene(scene, args.rows, args.cols, args.bands)
        np.save(os.path.join(folder, "em.npy"), endmembers(args.bands))
        with open(scene, "rb") as f:  # into the page cache, for every run alike
            while f.read(64 << 20):
                pass
        pixels = args.rows * args.cols
        figures = {"scene": f"{args.rows} x {args.cols} x {args.bands} float32", "threads": args.threads,
                   "memory_limit": args.memory_limit}
        best = min(kapy_unmix(folder, ["--threads", str(args.threads)]) for _ in range(args.repeat))
        figures["in-process"] = dict(seconds=best, mpixel_per_s=pixels / best / 1e6)
        for count in (int(n) for n in args.workers.split(",")):
            runs = [on_cluster(folder, count, args.threads, args.memory_limit) for _ in range(args.repeat)]
            run = min(runs, key=lambda r: r["seconds"])
            run["mpixel_per_s"] = pixels / run["seconds"] / 1e6
            figures[f"{count} workers"] = run
        if "1 workers" in figures:
            one = figures["1 workers"]["seconds"]
            figures["one worker / in-process (time)"] = one / figures["in-process"]["seconds"]
            for key, run in list(figures.items()):
                if key.endswith(" workers") and key != "1 workers":
                    figures[f"{key} / one worker (throughput)"] = one / run["seconds"]
        print(json.dumps(figures, indent=2))
    finally:
        if args.folder is None:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            for name in ("scene.npy", "em.npy", "abundances.npy"):
                with_path = os.path.join(folder, name)
                if os.path.exists(with_path):
                    os.remove(with_path)


if __name__ == "__main__":
    main()
