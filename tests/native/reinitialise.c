/* An embedding host that finalizes Python and initializes it again: one
 * interpreter per argument, in turn, each running the argument as its main
 * program (Py_Initialize, PyRun_SimpleString, Py_FinalizeEx). What the rounds
 * find is theirs to print. Exits 0 when every round ran without an uncaught
 * exception and finalized cleanly; otherwise names the round on stderr and
 * exits 1. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>

int main(int argc, char** argv) {
    for (int round = 1; round < argc; ++round) {
        Py_Initialize();
        const int ran = PyRun_SimpleString(argv[round]);
        fflush(stdout);
        const int finalized = Py_FinalizeEx();
        if (ran != 0 || finalized != 0) {
            fprintf(stderr, "round %d: %s\n", round,
                    ran != 0 ? "uncaught exception" : "Py_FinalizeEx failed");
            return 1;
        }
    }
    return 0;
}
