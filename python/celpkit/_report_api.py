"""The package functions the report uses: the package's own when its
extension is there, else the ctypes stand-in over the C library."""
try:
    from . import _celpkit  # noqa: F401
    from . import encode, decode, wsnr, compare, cwcompare, unpack, read_audio  # noqa: F401
    STANDIN = False
except ImportError:
    from ._standin import encode, decode, wsnr, compare, cwcompare, unpack, read_audio  # noqa: F401
    STANDIN = True
