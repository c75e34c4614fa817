/*
 * Defines the shared name constants; what a lookup uses is the quoted text, not the C++
 * identifier.
 */
#include "module/records.h"

namespace global_names {

const host::Constant np("np");
const host::Constant o3d("o3d");
const host::Constant ry("ry");
const host::Constant get_R_T("get_R_T");
const host::Constant get_RGB("get_RGB");
const host::Constant camera("camera");
const host::Constant points("points");

}  // namespace global_names
