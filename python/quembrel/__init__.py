"""String to id indexes: build, store and query them."""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
__version__ = "4.5.2"
