// The module's records: the names of the module globals that the functions
// look up at each use, made once at load (host/constants.h). The load steps
// that write the process-wide records are in camera_api.cpp.
#pragma once

#include "host/constants.h"

namespace global_names {

extern const host::Constant np;       // numpy
extern const host::Constant o3d;      // open3d
extern const host::Constant ry;       // the capture library
extern const host::Constant get_R_T;  // pose to transform
extern const host::Constant get_RGB;  // packed colour to channels
extern const host::Constant camera;   // the class (an object after the start-up run)
extern const host::Constant points;   // the start-up run's cloud

}  // namespace global_names
