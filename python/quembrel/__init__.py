"""String to id indexes: build, store and query them."""

from . import _core
from ._core import *  # noqa: F401,F403
from ._version import __version__  # written by the build from CMakeLists.txt

__all__ = list(_core.__all__)
