"""``python -m camera_api_tools ...`` is the same as ``camera-api ...``."""
import sys

from camera_api_tools.cli import main

if __name__ == "__main__":
    sys.exit(main())
