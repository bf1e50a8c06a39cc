"""kapy's version, which ``kapy --version`` prints; the build reads it from
here (CMakeLists.txt), so that the Debian package carries the same."""

__version__ = "0.1.0"
