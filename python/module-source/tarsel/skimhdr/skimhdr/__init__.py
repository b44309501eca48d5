"""C accelerators for rfc822 parsing."""
from ._skimhdr import Error, decode_header, parse_addresses, parse_header
from ._version import __version__

__all__ = ["parse_header", "parse_addresses", "decode_header", "Error", "__version__"]
