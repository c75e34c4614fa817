// The capture file layer's own texts, made once for the module: the names
// the write-back gives its temporary files and kept bytes, which the sweep
// and the warning of kept bytes look for. Python's own names are in
// host/names.h.
#pragma once

#include "host/constants.h"

namespace capture_file {

extern const host::Constant beside_prefix;     // a temporary file beside the capture
extern const host::Constant elsewhere_prefix;  // one in another folder
extern const host::Constant backup_prefix;     // the capture's kept bytes
extern const host::Constant record_suffix;     // after a backup's name: its record

}  // namespace capture_file
