"""How much a read may take: a file that says it holds more than this
process could hold is refused from its header, before anything is allocated
or decompressed."""

from __future__ import annotations

import resource

import numpy as np

from .errors import ImageFileError

__all__ = ["require", "available", "size_text"]


def require(path: str, shape: tuple[int, ...], dtype: np.dtype, what: str = "reading it whole") -> None:
    """An ImageFileError naming ``path`` and both sizes when an array of
    ``shape`` and ``dtype``, as the file declares it, is larger than the
    memory available to this process."""
    needed = int(np.prod(shape, dtype=object)) * np.dtype(dtype).itemsize
    free = available()
    if needed > free:
        dims = " x ".join(str(n) for n in shape)
        raise ImageFileError(path, f"declares {dims} {np.dtype(dtype).name} values ({size_text(needed)}); "
                             f"{what} takes more than the {size_text(free)} of memory available")


def available() -> int:
    """The bytes this process could still allocate: the system's available
    memory, within this process's control group's limit and its own limits
    on address space and data."""
    limits = [_meminfo_available()]
    limits.append(_cgroup_room())
    for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        soft, _ = resource.getrlimit(which)
        if soft != resource.RLIM_INFINITY:
            limits.append(soft)
    known = [n for n in limits if n is not None]
    return min(known) if known else 2**63


def size_text(n: int) -> str:
    """A byte count for people, in binary units."""
    for unit, scale in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} bytes"


def _meminfo_available() -> int | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _cgroup_room() -> int | None:
    """What the control group (version 2) lets this process's group still use."""
    try:
        with open("/proc/self/cgroup") as f:
            group = next((line.split("::", 1)[1].strip() for line in f if line.startswith("0::")), None)
        if group is None:
            return None
        base = "/sys/fs/cgroup" + group
        with open(base + "/memory.max") as f:
            limit = f.read().strip()
        if limit == "max":
            return None
        with open(base + "/memory.current") as f:
            return max(0, int(limit) - int(f.read().strip()))
    except (OSError, ValueError):
        return None
