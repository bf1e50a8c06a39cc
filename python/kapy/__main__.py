"""``python -m kapy``: the ``kapy`` command (see ``kapy.cli``)."""

import sys

from .cli import main

sys.exit(main())
