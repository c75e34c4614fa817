# The capture's checked read of a point-cloud file (src/cloud_file_reader.cpp).
from os import PathLike
from typing import Any, Union

def read(path: Union[str, bytes, PathLike[str], PathLike[bytes]]) -> Any: ...
