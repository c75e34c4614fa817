"""The module's function objects: what they carry, how they bind to a camera,
how arguments are bound to parameters and what a wrong call says."""
import ctypes
import functools
import gc
import inspect
import pydoc
import sys
import types
import weakref

import numpy as np
import pytest

import camera_api
from conftest import assert_no_leaks

camera = camera_api.camera

# name, qualname, parameters, __defaults__, __annotations__, documented
FUNCTIONS = [
    ("get_R_T", "get_R_T", ["x", "y", "z", "A", "B", "C"], None, {}, True),
    ("get_RGB", "get_RGB", ["integer"], None, {}, True),
    ("__init__", "camera.__init__", ["self"], None, {}, False),
    ("init_device", "camera.init_device", ["self"], None, {}, False),
    ("get_pcd_file", "camera.get_pcd_file", ["self", "path", "robot_point", "extra_position"],
     (0,), {}, True),
    ("set_config", "camera.set_config", ["self"], None, {}, False),
    ("set_eye_hand_matrix", "camera.set_eye_hand_matrix", ["self", "matrix"], None, {}, True),
    ("cvt_points", "camera.cvt_points", ["self", "robot_point", "point_cloud", "extra_axis"],
     (0,), {"point_cloud": "np.array"}, True),
]
METHOD_NAMES = [name for name, qualname, *_ in FUNCTIONS if qualname.startswith("camera.")]


def function(name):
    """The function object itself: the module's, or the one in the class __dict__."""
    if name in vars(camera):
        return vars(camera)[name]
    return vars(camera_api)[name]


# --------------------------------------------------------------------------
# What a function object carries

@pytest.mark.parametrize("name, qualname, parameters, defaults, annotations, documented",
                         FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_function_attributes(name, qualname, parameters, defaults, annotations, documented):
    f = function(name)
    assert f.__name__ == name
    assert f.__qualname__ == qualname
    assert f.__module__ == "camera_api"
    assert f.__defaults__ == defaults
    assert type(f.__annotations__) is dict and f.__annotations__ == annotations
    assert f.__globals__ is vars(camera_api)
    if documented:
        assert isinstance(f.__doc__, str) and f.__doc__.strip()
    else:
        assert f.__doc__ is None

    sig = inspect.signature(f)
    assert list(sig.parameters) == parameters
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    nrequired = len(parameters) - len(defaults or ())
    got_defaults = [p.default for p in sig.parameters.values()][nrequired:]
    assert tuple(got_defaults) == (defaults or ())
    assert all(p.default is inspect.Parameter.empty
               for p in list(sig.parameters.values())[:nrequired])


def test_functions_share_the_module_own_type():
    kinds = {type(function(name)) for name, *_ in FUNCTIONS}
    assert len(kinds) == 1
    (kind,) = kinds
    assert kind not in (types.FunctionType, types.BuiltinFunctionType, types.MethodType,
                        types.MethodDescriptorType)


def layout(indent, *lines):
    """A documentation string as written in the source: a line break, each
    line indented (by `indent`, or by its own (indent, text) pair) and ended,
    then the indentation again."""
    text = "\n"
    for line in lines:
        spaces, line = line if isinstance(line, tuple) else (indent, line)
        text += " " * spaces + line + "\n"
    return text + " " * indent


DOCS = {
    "get_R_T": layout(4, "根据提供的笛卡尔坐标转换为变换矩阵", "输入的坐标系是外旋方式(绕固定轴旋转)",
                      ":param x: x坐标", ":param y: y坐标", ":param z: z坐标",
                      ":param A: 绕X轴旋转的欧拉角弧度值", ":param B: 绕Y轴旋转的欧拉角弧度值",
                      ":param C: 绕Z轴旋转的欧拉角弧度值", ":return: 4*4的齐次变换矩阵"),
    "get_RGB": layout(4, "根据传入的数值\uff0c获取RGB通道信息", ":param integer:",
                      ":return:返回RGBA通道的数组"),
    "get_pcd_file": layout(8, "扫描文件获取点云信息，然后转换，最后保存到文件", "返回点云值信息",
                           ":param extra_position: 外部轴当前位置，默认值为0",
                           ":param robot_point: 机械臂当前位姿，角度和Rxyz的顺序",
                           ":param path:点云保存路径", ":return:点云信息 np.array"),
    "set_eye_hand_matrix": layout(8, "设置手眼矩阵，格式为np.array格式", ":param matrix:", ":return:"),
    "cvt_points": layout(8, "将相机坐标系下的点转换到机械臂坐标系下", ":param point_cloud: 点云数据，数组对象",
                         ":param robot_point:机械臂当前位姿, 角度值(Rx Ry Rz的顺序输入，可以修改)。",
                         (27, "如果传递弧度值修改上面的获取机械臂旋转矩阵函数"),
                         ":param extra_axis:外部轴当前位置 / 外部轴距离底部上升了多少",
                         ":return:np.array格式的数组点云信息"),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_documentation_strings_exactly(name):
    assert function(name).__doc__ == DOCS[name]


def test_the_type_shows_no_interpreter_offsets_and_names_its_module():
    f = camera_api.get_R_T
    for offset in ("__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"):
        assert not hasattr(f, offset)
    assert type(f).__module__ == "camera_api"
    f.note = "scripts may tag functions"
    assert f.__dict__ == {"note": "scripts may tag functions"}
    del f.note


def hijack(*args, **kwargs):
    return "hijacked"


# name, write: each would change every function of the module
TYPE_WRITES = [
    ("__call__", lambda T: setattr(T, "__call__", hijack)),
    ("__get__", lambda T: setattr(T, "__get__", hijack)),
    ("__repr__", lambda T: delattr(T, "__repr__")),
    ("__doc__", lambda T: setattr(T, "__doc__", "changed")),
    ("__name__", lambda T: setattr(T, "__name__", "changed")),
    ("__class__", lambda T: setattr(T, "__class__", type("other", (type,), {}))),
    ("tag", lambda T: setattr(T, "tag", 1)),
    ("tag", lambda T: delattr(T, "tag")),
]


def assert_functions_unchanged(kind, before):
    assert type(camera_api.get_R_T) is kind and dict(vars(kind)) == before
    assert np.array_equal(camera_api.get_R_T(1, 2, 3, 0, 0, 0)[:3, 3], [1, 2, 3])
    assert repr(camera_api.get_RGB).startswith("<function get_RGB at ")


@pytest.mark.parametrize("name, write", TYPE_WRITES)
def test_the_function_type_refuses_every_attribute_write(name, write):
    kind = type(camera_api.get_R_T)
    before = dict(vars(kind))
    with pytest.raises(TypeError) as info:
        write(kind)
    assert str(info.value) == ("cannot set %r attribute of immutable type 'camera_api.function'"
                               % name)
    assert_functions_unchanged(kind, before)


# Routes around the type's own refusal: a base's __setattr__ applied to it,
# and unlocking it through its type. The texts are CPython's own and differ
# between versions.
TYPE_WRITE_DETOURS = [
    ("type.__setattr__", lambda T: type.__setattr__(T, "__call__", hijack)),
    ("type.__delattr__", lambda T: type.__delattr__(T, "__repr__")),
    ("object.__setattr__", lambda T: object.__setattr__(T, "__call__", hijack)),
    ("its type's __setattr__", lambda T: setattr(type(T), "__setattr__", type.__setattr__)),
    ("its type's __class__", lambda T: setattr(type(T), "__class__", type)),
]


@pytest.mark.parametrize("route, write", TYPE_WRITE_DETOURS, ids=[r for r, _ in TYPE_WRITE_DETOURS])
def test_the_function_type_cannot_be_written_by_a_detour(route, write):
    kind = type(camera_api.get_R_T)
    before = dict(vars(kind))
    with pytest.raises(TypeError):
        write(kind)
    with pytest.raises(TypeError):
        kind.__call__ = hijack
    assert_functions_unchanged(kind, before)
    # The functions themselves keep a writable __dict__.
    camera_api.get_R_T.note = route
    assert camera_api.get_R_T.__dict__ == {"note": route}
    del camera_api.get_R_T.note


def test_the_function_type_is_neither_callable_nor_a_base():
    kind = type(camera_api.get_R_T)
    with pytest.raises(TypeError, match="cannot create 'camera_api.function' instances"):
        kind()
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("sub", (kind,), {})


def test_classes_of_the_function_type_kind_are_freed_and_release_their_type():
    # Its type makes classes like any metatype (on 3.9 the module's own
    # immutable metatype, later `type`): each holds a reference to it until
    # freed.
    meta = type(type(camera_api.get_R_T))
    gc.collect()
    before = sys.getrefcount(meta)
    made = [meta("made", (), {"value": i}) for i in range(100)]
    refs = [weakref.ref(c) for c in made]
    assert [c.value for c in made] == list(range(100))
    del made
    gc.collect()
    assert all(r() is None for r in refs)
    assert sys.getrefcount(meta) == before


def test_help_shows_parameters_and_documentation():
    text = pydoc.render_doc(camera_api.get_R_T, renderer=pydoc.plaintext)
    assert "get_R_T(x, y, z, A, B, C)" in text
    assert inspect.cleandoc(camera_api.get_R_T.__doc__).splitlines()[0] in text

    text = pydoc.render_doc(camera, renderer=pydoc.plaintext)
    for shown in ["__init__(self)", "init_device(self)",
                  "get_pcd_file(self, path, robot_point, extra_position=0)", "set_config(self)",
                  "set_eye_hand_matrix(self, matrix)",
                  "cvt_points(self, robot_point, point_cloud, extra_axis=0)"]:
        assert shown in text
    assert inspect.cleandoc(camera.cvt_points.__doc__).splitlines()[0] in text


def test_class_namespace_order():
    names = list(vars(camera))
    assert names[:7] == ["__module__", "__init__", "init_device", "get_pcd_file", "set_config",
                         "set_eye_hand_matrix", "cvt_points"]
    assert "__qualname__" not in names
    assert camera.__qualname__ == "camera" and camera.__module__ == "camera_api"


# --------------------------------------------------------------------------
# Binding to an instance

@pytest.mark.parametrize("name", METHOD_NAMES)
def test_method_binds_through_instance_only(cam, name):
    f = vars(camera)[name]
    assert getattr(camera, name) is f
    assert f.__get__(None, camera) is f
    bound = getattr(cam, name)
    assert bound.__self__ is cam
    assert bound.__func__ is f
    assert bound == getattr(cam, name)

    sig = inspect.signature(bound)
    assert list(sig.parameters) == list(inspect.signature(f).parameters)[1:]


def test_class_attribute_takes_self_by_keyword(cam):
    m = object()
    assert camera.set_eye_hand_matrix(self=cam, matrix=m) is None
    assert cam.eye_hand_matrix is m


# --------------------------------------------------------------------------
# Argument binding: wrong calls

def R_T(cam, *a, **k):
    return camera_api.get_R_T(*a, **k)


def RGB(cam, *a, **k):
    return camera_api.get_RGB(*a, **k)


def on_cam(name):
    return lambda cam, *a, **k: getattr(cam, name)(*a, **k)


def on_class(name):
    return lambda cam, *a, **k: getattr(camera, name)(*a, **k)


ZEROS = (0, 0, 0, 0, 0, 0)
WRONG_CALLS = [
    # too few / too many by position
    (R_T, (), {}, "get_R_T() takes exactly 6 positional arguments (0 given)"),
    (R_T, (1, 2, 3, 4, 5), {}, "get_R_T() takes exactly 6 positional arguments (5 given)"),
    (R_T, ZEROS + (0,), {}, "get_R_T() takes exactly 6 positional arguments (7 given)"),
    (RGB, (), {}, "get_RGB() takes exactly 1 positional argument (0 given)"),
    (RGB, (1, 2), {}, "get_RGB() takes exactly 1 positional argument (2 given)"),
    (lambda cam, *a, **k: camera(*a, **k), (1,), {},
     "__init__() takes exactly 1 positional argument (2 given)"),
    (on_cam("init_device"), (1,), {}, "init_device() takes exactly 1 positional argument (2 given)"),
    (on_class("set_config"), (), {}, "set_config() takes exactly 1 positional argument (0 given)"),
    (on_cam("set_eye_hand_matrix"), (), {},
     "set_eye_hand_matrix() takes exactly 2 positional arguments (1 given)"),
    (on_cam("set_eye_hand_matrix"), (1, 2), {},
     "set_eye_hand_matrix() takes exactly 2 positional arguments (3 given)"),
    (on_class("set_eye_hand_matrix"), (), {},
     "set_eye_hand_matrix() takes exactly 2 positional arguments (0 given)"),
    (on_cam("cvt_points"), (), {}, "cvt_points() takes at least 3 positional arguments (1 given)"),
    (on_cam("cvt_points"), (1,), {}, "cvt_points() takes at least 3 positional arguments (2 given)"),
    (on_cam("cvt_points"), (1, 2, 3, 4), {},
     "cvt_points() takes at most 4 positional arguments (5 given)"),
    (on_cam("get_pcd_file"), (1, 2, 3, 4), {},
     "get_pcd_file() takes at most 4 positional arguments (5 given)"),
    (on_class("get_pcd_file"), (), {},
     "get_pcd_file() takes at least 3 positional arguments (0 given)"),
    # a required parameter missing after others came by position or keyword:
    # the number given is that parameter's index
    (R_T, (1, 2), dict(z=3, A=0, B=0), "get_R_T() takes exactly 6 positional arguments (5 given)"),
    (R_T, (1,), dict(x=2, z=3, A=0, B=0, C=0),
     "get_R_T() takes exactly 6 positional arguments (1 given)"),
    (R_T, (), dict(x=1, y=2, A=0, B=0, C=0),
     "get_R_T() takes exactly 6 positional arguments (2 given)"),
    (RGB, (), dict(colour=1), "get_RGB() takes exactly 1 positional argument (0 given)"),
    (on_class("set_eye_hand_matrix"), (), dict(matrix=1),
     "set_eye_hand_matrix() takes exactly 2 positional arguments (0 given)"),
    (on_cam("cvt_points"), (), dict(point_cloud=1),
     "cvt_points() takes at least 3 positional arguments (1 given)"),
    (on_cam("cvt_points"), (), dict(robot_point=1, extra_axis=0),
     "cvt_points() takes at least 3 positional arguments (2 given)"),
    # keywords that land nowhere, in call order
    (R_T, ZEROS, dict(D=1), "get_R_T() got an unexpected keyword argument 'D'"),
    (R_T, ZEROS, dict(D=1, x=1), "get_R_T() got an unexpected keyword argument 'D'"),
    (R_T, ZEROS, dict(x=1, D=1), "get_R_T() got multiple values for keyword argument 'x'"),
    (RGB, (1,), dict(integer=2), "get_RGB() got multiple values for keyword argument 'integer'"),
    (RGB, (), dict(integer=1, colour=2), "get_RGB() got an unexpected keyword argument 'colour'"),
    (lambda cam, *a, **k: camera(*a, **k), (), dict(self=1),
     "__init__() got multiple values for keyword argument 'self'"),
    (lambda cam, *a, **k: camera(*a, **k), (), dict(device=1),
     "__init__() got an unexpected keyword argument 'device'"),
    (on_cam("set_config"), (), dict(self=1),
     "set_config() got multiple values for keyword argument 'self'"),
    (on_cam("get_pcd_file"), (1, 2, 3), dict(extra_position=4),
     "get_pcd_file() got multiple values for keyword argument 'extra_position'"),
    (on_cam("get_pcd_file"), (1, 2), dict(extra_postion=4),
     "get_pcd_file() got an unexpected keyword argument 'extra_postion'"),
    # order of checks: too many first, then the missing one, then keywords
    (R_T, ZEROS + (0,), dict(D=1), "get_R_T() takes exactly 6 positional arguments (7 given)"),
    (R_T, (1,), dict(D=1), "get_R_T() takes exactly 6 positional arguments (1 given)"),
    (on_cam("cvt_points"), (1, 2, 3, 4), dict(robot_point=1),
     "cvt_points() takes at most 4 positional arguments (5 given)"),
    (on_cam("cvt_points"), (1,), dict(extra_axis=0, bogus=1),
     "cvt_points() takes at least 3 positional arguments (2 given)"),
]


@pytest.mark.parametrize("call, args, kwargs, message", WRONG_CALLS,
                         ids=[m for *_, m in WRONG_CALLS])
def test_wrong_call_message(cam, library, call, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(cam, *args, **kwargs)
    assert str(info.value) == message
    # A refused construction or method call reaches nothing.
    assert library.calls == []


def _vectorcall_method(obj, name, args, kwnames, kwvalues):
    """obj.name(*args, **dict(zip(kwnames, kwvalues))) through the C API's
    vectorcall, with the keyword names passed as they are (no str check)."""
    fn = ctypes.pythonapi.PyObject_VectorcallMethod
    fn.restype = ctypes.py_object
    fn.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    values = [obj, *args, *kwvalues]
    stack = (ctypes.py_object * len(values))(*values)
    return fn(name, ctypes.cast(stack, ctypes.c_void_p), 1 + len(args), tuple(kwnames))


def test_non_string_keywords():
    # Through Python's call syntax the interpreter refuses them first.
    with pytest.raises(TypeError, match="keywords must be strings"):
        camera_api.get_R_T(*ZEROS, **{1: 2})
    # A C caller's vectorcall reaches the function's own check, in call order.
    with pytest.raises(TypeError) as info:
        _vectorcall_method(camera_api, "get_R_T", ZEROS, (1,), (2,))
    assert str(info.value) == "get_R_T() keywords must be strings"
    with pytest.raises(TypeError) as info:
        _vectorcall_method(camera_api, "get_R_T", (1, 2, 3, 0, 0), ("C", None), (0, 2))
    assert str(info.value) == "get_R_T() keywords must be strings"
    with pytest.raises(TypeError) as info:
        _vectorcall_method(camera_api, "get_R_T", ZEROS, ("D", 1), (0, 2))
    assert str(info.value) == "get_R_T() got an unexpected keyword argument 'D'"
    # And the same route binds good keywords.
    T = _vectorcall_method(camera_api, "get_R_T", (1, 2), ("z", "A", "B", "C"), (3, 0, 0, 0))
    assert np.array_equal(T, camera_api.get_R_T(1, 2, 3, 0, 0, 0))


# --------------------------------------------------------------------------
# Argument binding: good calls

POSE = (1.5, -2.0, 3.25, 10.0, -20.0, 370.0)
POINTS = np.array([[10.0, 20.0, 30.0], [-5.0, 0.5, 700.0]])
MATRIX = np.eye(4)


def keywords_after(split, names, values):
    """The parameters from `split` on as keywords, in reverse order."""
    return dict(reversed(list(zip(names[split:], values[split:]))))


def stored(cam, result):
    return result, cam.eye_hand_matrix is MATRIX


def captured(cam, capture, *args, **kwargs):
    """The points of a capture of a fresh small file, and what the library was asked."""
    capture()
    return np.asarray(cam.get_pcd_file(*args, **kwargs).points), cam.api.calls[-1]


# id, call by position, the same call with keywords
KEYWORD_CALLS = [
    ("get_R_T, %d by position" % split, lambda cam, capture: camera_api.get_R_T(*POSE),
     lambda cam, capture, split=split: camera_api.get_R_T(
         *POSE[:split], **keywords_after(split, "xyzABC", POSE)))
    for split in range(7)
] + [
    ("get_R_T, keywords out of order", lambda cam, capture: camera_api.get_R_T(*POSE),
     lambda cam, capture: camera_api.get_R_T(POSE[0], POSE[1], C=POSE[5], A=POSE[3], z=POSE[2],
                                             B=POSE[4])),
    ("get_RGB, one value", lambda cam, capture: camera_api.get_RGB(0x11223344),
     lambda cam, capture: camera_api.get_RGB(integer=0x11223344)),
    ("get_RGB, a list", lambda cam, capture: camera_api.get_RGB([1, 2**31]),
     lambda cam, capture: camera_api.get_RGB(integer=[1, 2**31])),
    ("set_eye_hand_matrix", lambda cam, capture: stored(cam, cam.set_eye_hand_matrix(MATRIX)),
     lambda cam, capture: stored(cam, cam.set_eye_hand_matrix(matrix=MATRIX))),
    ("cvt_points", lambda cam, capture: cam.cvt_points(POSE, POINTS, 0),
     lambda cam, capture: cam.cvt_points(robot_point=POSE, point_cloud=POINTS, extra_axis=0)),
    ("cvt_points, extra_axis", lambda cam, capture: cam.cvt_points(POSE, POINTS, 100),
     lambda cam, capture: cam.cvt_points(POSE, POINTS, extra_axis=100)),
    ("get_pcd_file", lambda cam, capture: captured(cam, capture, "p.pcd", POSE, 100),
     lambda cam, capture: captured(cam, capture, path="p.pcd", robot_point=POSE,
                                   extra_position=100)),
]


def same(a, b):
    """Equal values of the same types, arrays compared whole, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, (np.ndarray, np.generic)):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    return a == b


@pytest.mark.parametrize("by_position, by_keyword", [row[1:] for row in KEYWORD_CALLS],
                         ids=[row[0] for row in KEYWORD_CALLS])
def test_keywords_equal_positions(cam, capture, by_position, by_keyword):
    expected = by_position(cam, capture)
    assert same(by_keyword(cam, capture), expected)


def test_keyword_names_compare_by_value():
    # Keys that are not the interned parameter names, and a str subclass.
    class Name(str):
        pass

    kwargs = {"".join(["inte", "ger"]): 0x01020304}
    assert camera_api.get_RGB(**kwargs) == camera_api.get_RGB(0x01020304)
    kwargs = {Name("C"): 90, "".join(["B"]): 0}
    assert np.array_equal(camera_api.get_R_T(1, 2, 3, 0, **kwargs),
                          camera_api.get_R_T(1, 2, 3, 0, 0, 90))


class Doubling(camera):
    def set_eye_hand_matrix(self, matrix):
        super().set_eye_hand_matrix(matrix * 2)


CALL_ROUTES = [
    ("partial, positions", lambda cam: functools.partial(camera_api.get_R_T, 1, 2, 3)(10, 20, 30),
     lambda cam: camera_api.get_R_T(1, 2, 3, 10, 20, 30)),
    ("partial, keywords",
     lambda cam: functools.partial(camera_api.get_R_T, A=10, B=20, C=30)(1, 2, 3),
     lambda cam: camera_api.get_R_T(1, 2, 3, 10, 20, 30)),
    ("map", lambda cam: list(map(camera_api.get_RGB, [0xFF102030, 255])),
     lambda cam: [(16, 32, 48, 255), (0, 0, 255, 0)]),
    ("map of bound method",
     lambda cam: list(map(cam.set_eye_hand_matrix, ["m"])) + [cam.eye_hand_matrix],
     lambda cam: [None, "m"]),
    ("call through tp_call", lambda cam: type(camera_api.get_R_T).__call__(
        camera_api.get_R_T, 1, 2, 3, C=90, B=0, A=0),
     lambda cam: camera_api.get_R_T(1, 2, 3, 0, 0, 90)),
    ("stored bound method",
     lambda cam: (lambda b: (b("m"), cam.eye_hand_matrix))(cam.set_eye_hand_matrix),
     lambda cam: (None, "m")),
    ("type(obj).method(obj)",
     lambda cam: (type(cam).set_eye_hand_matrix(cam, "m"), cam.eye_hand_matrix),
     lambda cam: (None, "m")),
    ("explicit __get__",
     lambda cam: (camera.set_eye_hand_matrix.__get__(cam, camera)(matrix="m"),
                  cam.eye_hand_matrix),
     lambda cam: (None, "m")),
    ("partial of bound method",
     lambda cam: (functools.partial(cam.set_eye_hand_matrix, matrix="m")(), cam.eye_hand_matrix),
     lambda cam: (None, "m")),
    ("super() in subclass",
     lambda cam: (lambda d: (d.set_eye_hand_matrix("ab"), d.eye_hand_matrix))(Doubling()),
     lambda cam: (None, "abab")),
]


@pytest.mark.parametrize("route, call, expected", CALL_ROUTES, ids=[r[0] for r in CALL_ROUTES])
def test_call_routes(cam, route, call, expected):
    got, want = call(cam), expected(cam)
    if isinstance(want, np.ndarray):
        assert np.array_equal(got, want)
    else:
        assert got == want


# --------------------------------------------------------------------------
# References

def test_calls_hold_no_references(cam, library):
    x = float("1234.5")
    angle = np.float64(33.0)
    packed = int("4279246896")
    matrix = np.eye(4)
    bad = "".join(["not ", "an angle"])
    watched = [x, angle, packed, matrix, bad, cam, library, np, camera_api.get_R_T, camera]

    def wrong(call):
        try:
            call()
        except TypeError:
            return
        raise AssertionError("call did not fail")

    def round_():
        camera_api.get_R_T(x, x, x, angle, angle, angle)
        camera_api.get_R_T(x, y=x, z=x, A=angle, B=angle, C=angle)
        camera_api.get_RGB(packed)
        camera_api.get_RGB(integer=[packed, packed])
        cam.set_eye_hand_matrix(matrix)
        camera.set_eye_hand_matrix(cam, matrix=matrix)
        camera()
        wrong(lambda: camera_api.get_R_T(x, x))
        wrong(lambda: camera_api.get_R_T(x, x, x, angle, angle, angle, D=x))
        wrong(lambda: camera_api.get_R_T(x, x=x))
        wrong(lambda: camera_api.get_R_T(x, x, x, angle, angle, bad))
        wrong(lambda: camera_api.get_RGB(packed, integer=packed))
        wrong(lambda: cam.cvt_points(matrix))
        wrong(lambda: camera(matrix))
        library.reset()

    assert_no_leaks(round_, watched, warmup=50, window=1000)
