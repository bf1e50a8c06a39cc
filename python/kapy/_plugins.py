"""Loading plug-ins, by bare name or from a folder the caller names, and
the runtime's controls around a call (thread cap, refusals).

``kaphost`` is imported only when a plug-in is needed, so that scenes,
metrics and files work without a build.
"""

from __future__ import annotations

import contextlib
import os
import re
from collections.abc import Iterator, Mapping
from typing import Any, ContextManager

from . import _checks as check


def load(name: str, plugin_dir: str | os.PathLike | None = None) -> Any:
    """The plug-in ``name`` (a callable ``kaphost`` plug-in).

    From ``plugin_dir`` when given, as the file ``name``.so there (a
    FileNotFoundError when it is missing); otherwise from the runtime's
    search path ($KAPHOST_PLUGIN_PATH, the installed plug-in folder, then
    the build's plug-in folder), where a missing plug-in is the runtime's
    ``kaphost.PluginError``."""
    import kaphost  # late, so that scenes and metrics work without a build

    if plugin_dir is None:
        return kaphost.load(name)
    path = os.path.join(os.fspath(plugin_dir), name + ".so")
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{name}: no plug-in file {path}")
    return kaphost.load(os.path.abspath(path))


def thread_cap(threads: int | None, fn: str = "kapy") -> ContextManager:
    """A context that caps the worker threads of parallel plug-ins, or does
    nothing for None; ``threads`` is checked as the argument of ``fn``, the
    caller."""
    if threads is None:
        return contextlib.nullcontext()
    import kaphost

    return kaphost.threads(check.integer(fn, "threads", threads, low=1, high=check.INT32_MAX))


@contextlib.contextmanager
def refusals_in_callers_terms(fn: str, plugin_name: str, names: Mapping[int | str, str]) -> Iterator[None]:
    """A context that raises a plug-in's refusal of one of its inputs as a
    ValueError in the caller's terms, so that the plug-in's limits, written
    once in the plug-in, reach the user under the argument names they typed.

    ``names`` maps the plug-in's input number (from 1) to the caller's
    argument, and each of the plug-in's own input names met in the message
    (``patchSize``) to the caller's (``patch_size``). Any other failure of
    the plug-in passes unchanged.
    """
    import kaphost

    try:
        yield
    except kaphost.PluginError as error:
        found = re.match(rf"{re.escape(plugin_name)}: input (\d+) (?:\(\w+\) )?(.*)\Z", str(error), re.S)
        argument = names.get(int(found.group(1))) if found else None
        if argument is None:
            raise
        rule = found.group(2)
        for own, caller in names.items():
            if isinstance(own, str):
                rule = re.sub(rf"\b{own}\b", caller, rule)
        raise ValueError(f"{fn}: {argument} {rule}") from None
