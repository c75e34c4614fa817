"""What CI shows from Linux about the module's real target, 64-bit Windows
with CPython 3.9. The entry points are .ci/windows-check and .ci/windows-run,
whose docstrings give their usage; the modules here, each one step:

    common        the output ("<prefix>: <where>: <what>"), CannotRun, ROOT
    tools         mingw-w64, clang, llvm, gpgv and Wine, installed with apt-get
    headers       CPython 3.9's headers from Debian's signed python3.9 sources
    source        C++ source text lexed: comments and literals blanked
    scan          the scan of src/ for what no compiler here sees
    build         CMakeLists.txt's flags, the two compile passes
    link          the .pyd linked, its exports and imports checked
    checks        the documentation strings; the whole check and its report
    faults        the planted faults and the self-test
    check_main    .ci/windows-check
    interpreter   the embeddable CPython and its wheels, downloaded and unpacked
    drivers       the native test drivers, built as the module is
    run           .ci/windows-run: the module and the tests under Wine
"""
