"""Lazy, chunked work on Dask arrays for the kapy functions.

A kapy function given a Dask array (see ``kapy._dispatch``) comes here: the
function of this package checks what can be checked without reading the
array and returns a lazy result whose blocks are computed by the eager
function itself, which it takes as an argument, so every worker loads the
plug-ins through the normal search path (or the ``plugin_dir`` given) and
nothing but Dask schedules the work. Checks of the values themselves
(finite, positive) run when a block is computed.

This package imports the eager modules and registers its functions for
them; they never import it. Dask itself is imported only inside the
functions that build a lazy result, so numpy input never pays for it.
"""

from .. import _dispatch
from .. import denoise as _denoise
from .. import segment as _segment
from .. import unmix as _unmix
from . import denoise, segment, unmix

_dispatch.register(_denoise.denoise_ngmeet, denoise.denoise_ngmeet)
_dispatch.register(_segment.superpixels, segment.superpixels)
_dispatch.register(_unmix.ncls, unmix.ncls)
_dispatch.register(_unmix.fcls, unmix.fcls)
