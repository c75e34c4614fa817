"""Step 5 of .ci/windows-run with --shards N: the test files shared among N
pytest runs at once, each file whole in one run, each run with a Wine
prefix (and so a wineserver) and a copy of the tests of its own; the
interpreter is the same for all, and read-only to the test user."""
import concurrent.futures
import os

from .common import say


def shares(tree, count):
    """The test files in count groups of about equal size in bytes, the
    biggest first to the smallest group; empty groups left out."""
    files = sorted((tree / "tests").glob("test_*.py"), key=lambda p: (-p.stat().st_size, p.name))
    groups = [[0, []] for _ in range(count)]
    for path in files:
        smallest = min(groups, key=lambda g: g[0])
        smallest[0] += path.stat().st_size
        smallest[1].append("tests/" + path.name)
    return [names for _, names in groups if names]


def run_shards(windows, tree, work, env, count, copy_tests):
    """Runs the shares of the tests at once; prints each run's output whole
    as it is its turn; gives (the worst exit status, all output)."""
    runs = []
    for i, files in enumerate(shares(tree, count)):
        folder = work / ("shard-%d" % i)
        folder.mkdir()
        shard = type(windows)(windows.wine, windows.wineserver, windows.python, folder, windows.user)
        shard.boot()
        checkout = folder / "tree"
        checkout.mkdir()
        copy_tests(tree, checkout, windows.user)
        # A system temporary folder of the run's own: the module keeps a
        # capture's bytes there during an in-place copy, under a lock that
        # is a named mutex of this run's wineserver, and every process that
        # imports it looks there for copies whose lock is free. Another
        # run's wineserver holds none of this run's mutexes, so a shared
        # folder would have one run sweep away another's copy in progress.
        temporary = folder / "tmp"
        temporary.mkdir()
        if windows.user:
            os.chown(temporary, windows.user.pw_uid, windows.user.pw_gid)
        runs.append((i, files, shard, checkout, dict(env, TMPDIR=str(temporary))))
        say("tests", "shard %d: pytest %s" % (i, " ".join(files)))
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        futures = [pool.submit(shard.run, ["-m", "pytest", "-p", "no:cacheprovider", *files],
                               checkout, shard_env)
                   for i, files, shard, checkout, shard_env in runs]
        worst, outputs = 0, []
        for (i, files, shard, _, _), future in zip(runs, futures):
            status, output = future.result()
            shard.wait()
            say("tests", "shard %d: pytest exit status %d" % (i, status))
            print(output, end="", flush=True)
            worst = worst or status
            outputs.append(output)
    return worst, "".join(outputs)
