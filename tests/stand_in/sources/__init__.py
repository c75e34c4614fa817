"""A recording stand-in for the capture library package, for the tests."""
