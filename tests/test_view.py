"""The 3D view: the page's data as written (parsed back out of the HTML), the
commands that write it, and the page in a real headless browser."""
import base64
import io
import json
import os
import shutil
from pathlib import Path

import matplotlib.image
import numpy as np
import open3d as o3d
import pytest

import camera_api
from camera_api_tools import handeye, view
from camera_api_tools.cli import main
from conftest import DEFAULT_MATRIX, POSE, run_python

SMALL = {"CAMERA_API_SIM_WIDTH": "64", "CAMERA_API_SIM_HEIGHT": "48", "CAMERA_API_SIM_SEED": "7"}
# A hand-eye matrix that is a rigid motion, unlike the module's default.
HAND_EYE = handeye.pose_matrix([38.0, -62.0, 124.0, 2.0, -1.5, 90.0])


def page_figure(path):
    """The traces and layout that the page at `path` hands plotly.js, its
    typed arrays decoded."""
    text = Path(path).read_text(encoding="utf-8")
    start = text.index('"camera-api-view",', text.index("Plotly.newPlot(")) + len('"camera-api-view",')
    decoder = json.JSONDecoder()
    data, end = decoder.raw_decode(text, start + len(text[start:]) - len(text[start:].lstrip()))
    rest = text[end:].lstrip()[1:]
    layout, _ = decoder.raw_decode(rest.lstrip())

    def decode(value):
        if isinstance(value, dict) and set(value) >= {"dtype", "bdata"}:
            return np.frombuffer(base64.b64decode(value["bdata"]), dtype="<" + value["dtype"])
        if isinstance(value, dict):
            return {k: decode(v) for k, v in value.items()}
        if isinstance(value, list):
            return [decode(v) for v in value]
        return value
    return decode(data), layout


def xyz(trace):
    return np.column_stack([np.asarray(trace[a], dtype=float) for a in "xyz"])


def by_name(traces):
    return {t["name"]: t for t in traces if "name" in t}


def frame_axes(traces, name):
    """{axis letter: (origin, tip)} of a frame's axes on the page."""
    found = {}
    for t in traces:
        if t.get("legendgroup") == name and t["mode"] == "lines":
            axis = t["hovertemplate"].split(" axis")[0][-1]
            ends = xyz(t)
            found[axis] = (ends[0], ends[1])
    return found


def assert_frame(traces, name, transform):
    """The frame's axes start at the transform's origin and run along its
    columns."""
    axes = frame_axes(traces, name)
    assert sorted(axes) == ["X", "Y", "Z"]
    for column, axis in enumerate("XYZ"):
        origin, tip = axes[axis]
        np.testing.assert_allclose(origin, transform[:3, 3], atol=1e-9)
        direction = (tip - origin) / np.linalg.norm(tip - origin)
        expected = transform[:3, column] / np.linalg.norm(transform[:3, column])
        np.testing.assert_allclose(direction, expected, atol=1e-9)


def coloured_cloud(count, seed=0):
    rng = np.random.default_rng(seed)
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(
        rng.uniform([-300.0, -200.0, 0.0], [300.0, 200.0, 150.0], size=(count, 3))))
    cloud.colors = o3d.utility.Vector3dVector(rng.uniform(size=(count, 3)))
    return cloud


# --- the page's data ---------------------------------------------------------

@pytest.mark.parametrize("counts, limit", [
    ([5000], 6000), ([5000], 5000), ([5000], 1234), ([3000, 1000, 6000], 2500), ([7, 0, 9], 4),
])
def test_thinning_keeps_at_most_the_cap_the_same_way_every_time(counts, limit):
    kept = view.thin(counts, limit)
    assert [len(k) for k in kept] <= list(counts)
    total = sum(len(k) for k in kept)
    if sum(counts) <= limit:
        assert [k.tolist() for k in kept] == [list(range(n)) for n in counts]
    else:
        # Each cloud keeps its share, rounded down: the cap, less one a cloud at most.
        assert limit - len(counts) < total <= limit
        for n, k in zip(counts, kept):
            assert abs(len(k) - n * limit / sum(counts)) < 1
    for n, k in zip(counts, kept):
        assert len(set(k.tolist())) == len(k) and (np.diff(k) > 0).all() and (k < n).all()
    assert [k.tolist() for k in view.thin(counts, limit)] == [k.tolist() for k in kept]


def test_page_holds_the_finite_points_in_their_colours_and_says_when_thinned(tmp_path):
    points = np.random.default_rng(1).uniform(-500.0, 500.0, size=(3000, 3))
    points[[5, 17, 2999]] = np.nan
    colours = np.random.default_rng(2).uniform(size=(3000, 3))
    finite = np.isfinite(points).all(axis=1)

    view.write_html(tmp_path / "all.html", points, colours=colours)
    traces, layout = page_figure(tmp_path / "all.html")
    cloud = by_name(traces)["points"]
    np.testing.assert_allclose(xyz(cloud), points[finite], rtol=1e-6)  # float32 on the page
    assert cloud["marker"]["color"] == ["#%02x%02x%02x" % tuple(c) for c in
                                        np.rint(colours[finite] * 255).astype(int)]
    assert "shown" not in layout["title"]["text"]
    assert "3000 points, 2997 finite" in layout["title"]["text"]

    view.write_html(tmp_path / "thinned.html", points, colours=colours, max_points=1000)
    traces, layout = page_figure(tmp_path / "thinned.html")
    cloud = by_name(traces)["points"]
    kept = view.thin([2997], 1000)[0]
    np.testing.assert_allclose(xyz(cloud), points[finite][kept], rtol=1e-6)
    assert len(cloud["marker"]["color"]) == 1000
    assert "shown: 1,000 of the 2,997 finite points" in layout["title"]["text"]
    view.write_html(tmp_path / "again.html", points, colours=colours, max_points=1000)
    assert (tmp_path / "again.html").read_bytes() == (tmp_path / "thinned.html").read_bytes()


def test_a_cloud_without_colours_or_by_height_is_coloured_by_z(tmp_path):
    cloud = coloured_cloud(500)
    for options in ({"by_height": True}, {}):
        shown = cloud if options else o3d.geometry.PointCloud(cloud.points)
        view.write_html(tmp_path / "z.html", shown, **options)
        marker = by_name(page_figure(tmp_path / "z.html")[0])["points"]["marker"]
        np.testing.assert_allclose(marker["color"], np.asarray(cloud.points)[:, 2], rtol=1e-6)
        assert marker["colorscale"] == "Viridis"


def test_frames_sit_where_the_module_puts_the_tool_and_the_camera(tmp_path, cam):
    view.write_html(tmp_path / "frames.html", coloured_cloud(200), pose=POSE, hand_eye=HAND_EYE)
    traces, _ = page_figure(tmp_path / "frames.html")
    assert_frame(traces, "robot base", np.eye(4))
    assert_frame(traces, "tool", camera_api.get_R_T(*POSE))
    # The camera frame is the one the captured points are given in: the
    # module converts its origin and a step along each axis onto it.
    cam.set_eye_hand_matrix(HAND_EYE)
    converted = cam.cvt_points(POSE, np.array([[0.0, 0, 0], [100, 0, 0], [0, 100, 0], [0, 0, 100]]))
    camera = np.eye(4)
    camera[:3, 3] = converted[0]
    camera[:3, :3] = (converted[1:] - converted[0]).T / 100
    assert_frame(traces, "camera", camera)


@pytest.mark.parametrize("options, fragment", [
    ({"hand_eye": HAND_EYE}, "needs the arm's pose"),
    ({"pose": POSE, "hand_eye": np.eye(3)}, "finite 4x4"),
    ({"colours": np.zeros((10, 3))}, "one RGB row a point"),
    ({"names": ["a", "b"]}, "2 names for 1 clouds"),
    ({"max_points": 0}, "at least 1"),
])
def test_bad_arguments_name_what_is_wrong(tmp_path, options, fragment):
    with pytest.raises(ValueError, match=fragment):
        view.write_html(tmp_path / "bad.html", np.zeros((20, 3)), **options)
    assert not (tmp_path / "bad.html").exists()


# --- the commands --------------------------------------------------------------

@pytest.fixture
def capture_file(tmp_path):
    cloud = coloured_cloud(800, seed=4)
    name = tmp_path / "capture.pcd"
    assert o3d.io.write_point_cloud(str(name), cloud)
    return name


def test_show_writes_the_page_with_the_frames_its_options_give(tmp_path, capture_file, capsys):
    np.save(tmp_path / "H.npy", HAND_EYE)
    page = tmp_path / "view.html"
    pose = ["%g" % v for v in POSE]
    assert main(["show", str(capture_file), "--html", str(page), "--pose", *pose,
                 "--hand-eye", str(tmp_path / "H.npy")]) == 0
    summary, line = capsys.readouterr().out.splitlines()
    assert summary.startswith("%s: 800 points, 800 finite" % capture_file)
    assert line == "page: %s" % page
    assert sorted(p.name for p in tmp_path.iterdir()) == ["H.npy", "capture.pcd", "view.html"]
    traces, layout = page_figure(page)
    np.testing.assert_allclose(xyz(by_name(traces)["points"]),
                               np.asarray(o3d.io.read_point_cloud(str(capture_file)).points),
                               rtol=1e-6)
    tool = camera_api.get_R_T(*POSE)
    assert_frame(traces, "tool", tool)
    assert_frame(traces, "camera", tool @ HAND_EYE)
    assert layout["title"]["text"].startswith(str(capture_file))

    # The picture as well when -o names one; no tool or camera without --pose.
    assert main(["show", str(capture_file), "--html", str(page), "-o", str(tmp_path / "a.png")]) == 0
    assert capsys.readouterr().out.splitlines()[1:] == ["picture: %s" % (tmp_path / "a.png"),
                                                         "page: %s" % page]
    assert {t.get("legendgroup") for t in page_figure(page)[0]} - {None} == {"robot base"}


@pytest.mark.parametrize("options, fragment", [
    (["--pose", "1", "2", "3", "4", "5", "6"], "--pose and --hand-eye place frames in the 3D view"),
    (["--hand-eye", "H.npy"], "--pose and --hand-eye place frames"),
    (["--html", "v.html", "--hand-eye", "H.npy"], "--hand-eye needs --pose"),
    (["--html", "v.html", "--pose", "1", "2", "3"], "expected 6 arguments"),
])
def test_show_usage_errors_exit_2(capture_file, capsys, options, fragment):
    with pytest.raises(SystemExit) as stop:
        main(["show", str(capture_file), *options])
    assert stop.value.code == 2
    assert fragment in capsys.readouterr().err


@pytest.mark.parametrize("matrix, page, fragments", [
    (None, "view.html", ("--hand-eye", "No such file", "give the 4x4 matrix")),
    (np.eye(3), "view.html", ("--hand-eye", "finite 4x4", "got shape (3, 3)")),
    (HAND_EYE, "missing/view.html", ("cannot write", "missing", "in a folder that exists")),
], ids=["no matrix file", "a 3x3 matrix", "page in a missing folder"])
def test_show_failures_say_what_to_do_and_touch_nothing(tmp_path, capture_file, capsys, matrix,
                                                         page, fragments):
    if matrix is not None:
        np.save(tmp_path / "H.npy", matrix)
    before = capture_file.read_bytes()
    code = main(["show", str(capture_file), "--html", str(tmp_path / page), "--pose", "0", "0",
                 "0", "0", "0", "0", "--hand-eye", str(tmp_path / "H.npy")])
    err = capsys.readouterr().err
    assert code == 1 and err.startswith("camera-api: error: ") and err.count("\n") == 1
    assert all(f in err for f in fragments), err
    assert capture_file.read_bytes() == before
    assert not (tmp_path / "view.html").exists()


def test_run_draws_the_tool_at_the_start_up_pose_and_the_camera_at_its_matrix(tmp_path):
    result = run_python(["-m", "camera_api_tools", "run", "--simulated", "--html", "run.html"],
                        cwd=tmp_path, env=SMALL, path=())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "page: %s" % (tmp_path / "run.html")
    traces, _ = page_figure(tmp_path / "run.html")
    written = np.asarray(o3d.io.read_point_cloud(str(tmp_path / "aaa.pcd")).points)
    np.testing.assert_allclose(xyz(by_name(traces)["points"]),
                               written[np.isfinite(written).all(axis=1)], rtol=1e-6)
    # The start-up sequence's all-zero pose: the tool at the base, sharing its label.
    assert_frame(traces, "tool", np.eye(4))
    assert_frame(traces, "camera", np.array(DEFAULT_MATRIX))
    assert "robot base = tool" in [t.get("text", [None])[0] for t in traces]


def sphere_cap(centre, radius=50.0, count=1500, seed=0):
    """Points on the upper half of a sphere, as a capture from above sees it."""
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(count, 3))
    directions[:, 2] = np.abs(directions[:, 2])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return np.asarray(centre) + radius * directions


def test_verify_page_marks_the_centre_found_in_every_capture(tmp_path, capsys):
    planted = np.array([700.0, -60.0, 50.0]) + np.array([[0, 0, 0], [4, 0, 0], [0, -3, 1]])
    names = []
    for i, centre in enumerate(planted):
        names.append(str(tmp_path / ("shot_%d.pcd" % i)))
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(sphere_cap(centre, seed=i)))
        assert o3d.io.write_point_cloud(names[-1], cloud)
    page = tmp_path / "verify.html"
    # Centres a few mm apart: within a limit set to take them.
    assert main(["hand-eye", "verify", *names, "--radius", "50", "--max-spread", "10",
                 "--html", str(page)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "page: %s" % page
    traces, layout = page_figure(page)
    shown = by_name(traces)
    assert [n for n in shown if n.startswith("shot_")] == ["shot_0.pcd", "shot_1.pcd", "shot_2.pcd"]
    centres = shown["sphere centres"]
    np.testing.assert_allclose(xyz(centres)[:3], planted, atol=0.01)
    np.testing.assert_allclose(xyz(centres)[3], planted.mean(axis=0), atol=0.01)
    offsets = np.linalg.norm(planted - planted.mean(axis=0), axis=1)
    assert centres["text"][:3] == ["%s: %.3f mm off" % (n, d) for n, d in zip(names, offsets)]
    assert "spread %.3f mm" % offsets.max() in layout["title"]["text"]


# --- in a browser --------------------------------------------------------------

# A chromium for the browser test: CAMERA_API_BROWSER names one, else the
# system's (Debian's package: apt-get install chromium). The test skips
# without one, or fails when CAMERA_API_REQUIRE_BROWSER is 1 (CI, which
# installs it).
BROWSER_VARIABLE = "CAMERA_API_BROWSER"
REQUIRE_BROWSER_VARIABLE = "CAMERA_API_REQUIRE_BROWSER"
# The cloud's own colour, which nothing else on the page has.
MAGENTA = (1.0, 0.0, 1.0)


@pytest.fixture(scope="module")
def browser():
    """A headless chromium driven by playwright, on the system's browser
    (playwright's own download is not used)."""
    executable = (os.environ.get(BROWSER_VARIABLE) or shutil.which("chromium")
                  or shutil.which("chromium-browser"))
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        reason = "playwright is not installed (the test extras bring it: pip install '.[test]')"
    else:
        reason = None if executable else (
            "no chromium found: install Debian's (apt-get install chromium) or set %s to one"
            % BROWSER_VARIABLE)
    if reason is None and "libasan" in os.environ.get("LD_PRELOAD", ""):
        # .ci/sanitize preloads the runtime into every process: the driver
        # and the browser are not built for it, and the page is no C++.
        reason = "the sanitizers' runtime is preloaded, and the browser is not built for it"
    if reason is not None:
        if os.environ.get(REQUIRE_BROWSER_VARIABLE) == "1":
            pytest.fail("%s (%s=1 makes this an error)" % (reason, REQUIRE_BROWSER_VARIABLE),
                        pytrace=False)
        pytest.skip(reason)
    with sync_playwright() as driver:
        # WebGL in software, whatever graphics the machine has.
        launched = driver.chromium.launch(
            executable_path=executable, args=["--use-angle=swiftshader", "--enable-unsafe-swiftshader"])
        yield launched
        launched.close()


def magenta_pixels(png):
    pixels = matplotlib.image.imread(io.BytesIO(png), format="png")[:, :, :3]
    return (pixels[:, :, 0] > 0.8) & (pixels[:, :, 1] < 0.35) & (pixels[:, :, 2] > 0.8)


def test_page_shows_the_cloud_in_a_browser_and_fetches_nothing(browser, tmp_path):
    # A slab of 4000 points in one colour, thinned to 3000 on the page.
    rng = np.random.default_rng(5)
    points = rng.uniform([-300.0, -200.0, 0.0], [300.0, 200.0, 20.0], size=(4000, 3))
    page = tmp_path / "view.html"
    view.write_html(page, points, colours=np.tile(MAGENTA, (4000, 1)), pose=POSE,
                    hand_eye=HAND_EYE, title="slab", max_points=3000)

    tab = browser.new_page(viewport={"width": 900, "height": 700})
    errors, requests = [], []
    tab.on("console", lambda message: message.type == "error" and errors.append(message.text))
    tab.on("pageerror", lambda error: errors.append(str(error)))
    tab.on("request", lambda request: requests.append(request.url))
    # Anything that would leave the machine is logged above and stopped here.
    tab.route("**/*", lambda route: route.continue_()
              if route.request.url.startswith(("file:", "data:")) else route.abort())
    tab.goto(page.as_uri())
    try:
        tab.wait_for_function("() => { const gd = document.getElementById('camera-api-view');"
                              " return gd && gd._fullLayout && gd._fullLayout.scene"
                              " && gd._fullLayout.scene._scene; }", timeout=15000)
    except Exception as exc:
        pytest.fail("no 3D scene on the page (%s); errors %s, requests %s"
                    % (type(exc).__name__, errors, requests))
    # The 3D scene's area, the legend and the title outside it.
    plot = tab.locator("#camera-api-view #scene").bounding_box()
    assert plot and plot["width"] > 500 and plot["height"] > 400, plot

    # The cloud is drawn: WebGL draws in frames after the plot is made.
    clip = {k: plot[k] for k in ("x", "y", "width", "height")}
    found = np.zeros((1, 1), dtype=bool)
    for _ in range(40):
        found = magenta_pixels(tab.screenshot(clip=clip))
        if found.sum() > 2000:
            break
        tab.wait_for_timeout(100)
    (tmp_path / "screenshot.png").write_bytes(tab.screenshot())
    assert found.sum() > 2000, "%d of the cloud's pixels in the plot" % found.sum()
    assert "shown: 3,000 of the 4,000 finite points" in tab.inner_text("#camera-api-view")

    # Hovering a point of the cloud gives its coordinates.
    rows, columns = np.nonzero(found)
    middle = np.argmin((rows - rows.mean()) ** 2 + (columns - columns.mean()) ** 2)
    tab.mouse.move(plot["x"] + float(columns[middle]), plot["y"] + float(rows[middle]))
    label = tab.locator("#camera-api-view .hovertext").first
    label.wait_for(timeout=5000)
    lines = label.evaluate("g => Array.from(g.querySelectorAll('tspan.line'), t => t.textContent)")
    assert lines[0] == "points" and [line.split()[::2] for line in lines[1:]] == [
        ["x", "mm"], ["y", "mm"], ["z", "mm"]], lines
    x, y, z = (float(line.split()[1]) for line in lines[1:])
    assert -300 <= x <= 300 and -200 <= y <= 200 and 0 <= z <= 20, lines

    # Dragging turns the view.
    eye = "() => { const c = document.getElementById('camera-api-view')._fullLayout.scene._scene" \
          ".getCamera().eye; return [c.x, c.y, c.z]; }"
    before = tab.evaluate(eye)
    tab.mouse.move(plot["x"] + plot["width"] / 2, plot["y"] + plot["height"] / 2)
    tab.mouse.down()
    tab.mouse.move(plot["x"] + plot["width"] * 0.7, plot["y"] + plot["height"] * 0.4)
    tab.mouse.up()
    assert not np.allclose(tab.evaluate(eye), before)

    assert errors == []
    assert requests and all(url.startswith(("file:", "data:")) for url in requests), requests
    tab.close()
