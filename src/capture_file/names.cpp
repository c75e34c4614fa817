/*
 * Defines the shared name texts as constants.
 */
#include "capture_file/names.h"

namespace capture_file {

const host::Constant beside_prefix(".camera_api-");
// Backup names and lock file names begin with this too.
const host::Constant elsewhere_prefix("camera_api-");
const host::Constant backup_prefix("camera_api-backup-");
const host::Constant record_suffix(".capture");

}  // namespace capture_file
