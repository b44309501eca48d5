"""C accelerators for rfc822 parsing."""
from typing import Dict, List, Optional, Tuple

class Error(Exception): ...

def parse_header(header: bytes, lowercase_keys: object = False) -> Dict[bytes, List[bytes]]:
    """Header fields by name, each with its values in order; names lowercased only when
    lowercase_keys is True itself."""
    ...

def parse_addresses(header_string: bytes, /) -> List[Tuple[bytes, bytes]]:
    """(display name, address) pairs of the first header line; the name is b"" when absent."""
    ...

def decode_header(header_string: bytes, /) -> List[Tuple[bytes, Optional[bytes]]]:
    """(text, charset) pieces: plain text with None, decoded encoded words with their charset,
    lowercased."""
    ...
