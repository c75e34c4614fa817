"""Recording stand-in for the capture library.

Every operation appends (name, args) to `calls`. `get_pcd_file` returns
`next_file` when it is set (the test has put a PCD file there), else the path
it was given. `fail` maps an operation's name to an exception it raises;
`results` maps a name to the value it returns.
"""

calls = []
next_file = None
fail = {}
results = {}


def reset():
    global next_file
    del calls[:]
    next_file = None
    fail.clear()
    results.clear()


def _record(name, *args):
    calls.append((name,) + args)
    if name in fail:
        raise fail[name]
    return results.get(name)


def init_device():
    return _record("init_device")


def set_config():
    return _record("set_config")


def get_pcd_file(path):
    _record("get_pcd_file", path)
    return next_file if next_file is not None else path
