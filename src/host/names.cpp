/*
 * Holds the one definition of each shared Python text that names.h declares. Including that header
 * first matters: a namespace-scope const is local to its file unless an extern declaration came
 * before, so without it the other files would fail to link. A new name therefore needs a line in
 * both files.
 */
#include "host/names.h"

namespace host {

// The interpreter's own
const Constant dunder_name("__name__");

// os and os.path
const Constant chmod_name("chmod");
const Constant close_name("close");
const Constant fsdecode_name("fsdecode");
const Constant fsencode_name("fsencode");
const Constant fspath_name("fspath");
const Constant fstat_name("fstat");
const Constant geteuid_name("geteuid");
const Constant listxattr_name("listxattr");
const Constant open_name("open");
const Constant read_name("read");
const Constant realpath_name("realpath");
const Constant replace_name("replace");
const Constant scandir_name("scandir");
const Constant stat_name("stat");
const Constant unlink_name("unlink");
const Constant write_name("write");
const Constant isfile_name("isfile");
const Constant join_name("join");
const Constant split_name("split");
const Constant splitext_name("splitext");

// os's flags for open (a platform may lack some)
const Constant O_BINARY_name("O_BINARY");
// The suffix makes each identifier a token of its own, so a platform header that defines O_CREAT
// as a macro leaves it alone; text inside the quotes is never macro-expanded.
const Constant O_CREAT_name("O_CREAT");
const Constant O_EXCL_name("O_EXCL");
const Constant O_NOFOLLOW_name("O_NOFOLLOW");
const Constant O_NOINHERIT_name("O_NOINHERIT");
const Constant O_RDONLY_name("O_RDONLY");
const Constant O_RDWR_name("O_RDWR");
const Constant O_WRONLY_name("O_WRONLY");

// os.stat_result's fields, os.DirEntry's attributes
const Constant st_dev_name("st_dev");
const Constant st_gid_name("st_gid");
const Constant st_ino_name("st_ino");
const Constant st_mode_name("st_mode");
const Constant st_mtime_name("st_mtime");
const Constant st_nlink_name("st_nlink");
const Constant st_uid_name("st_uid");
// A method of os.DirEntry, not to be confused with os.path's isfile above.
const Constant is_file_name("is_file");
const Constant name_name("name");
const Constant path_name("path");

// Modules, and what the module calls on them
const Constant os_name("os");
const Constant time_name("time");
// Belongs to the tempfile module, not to os or time.
const Constant gettempdir_name("gettempdir");

// File objects, and io's modes
const Constant fileno_name("fileno");
const Constant seek_name("seek");
const Constant truncate_name("truncate");
const Constant read_binary_mode("rb");
const Constant write_binary_mode("wb");
// Unlike "wb", which creates or empties the file, "r+b" keeps the contents and fails when the file
// is missing.
const Constant read_write_binary_mode("r+b");

// numpy
const Constant array_name("array");
const Constant asarray_name("asarray");
const Constant shape_name("shape");
// numpy::record() looks this up at load and fails if numpy lacks it.
const Constant uint32_name("uint32");

// Open3D
const Constant io_name("io");
const Constant points_name("points");
const Constant utility_name("utility");
// Attribute look-up is case-sensitive, so the capitals must stay as Open3D spells them.
const Constant Vector3dVector_name("Vector3dVector");
const Constant write_point_cloud_name("write_point_cloud");

}  // namespace host
