// Python's own names, each interned once for the whole module: those of the
// interpreter, its standard library, numpy and Open3D that more than one
// file uses (a name that one file alone uses stays there, named the same
// way). An interned name `x` is `x_name`, a dunder `__x__` is `dunder_x`,
// and a text that is no name says what it is. Made by Constant::make_all().
#pragma once

#include "host/constants.h"

namespace host {

// The interpreter's own
extern const Constant dunder_name;

// os and os.path
extern const Constant chmod_name;
extern const Constant close_name;
extern const Constant fsdecode_name;
extern const Constant fsencode_name;
extern const Constant fspath_name;
extern const Constant fstat_name;
extern const Constant geteuid_name;
extern const Constant listxattr_name;
extern const Constant open_name;
extern const Constant read_name;
extern const Constant realpath_name;
extern const Constant replace_name;
extern const Constant scandir_name;
extern const Constant stat_name;
extern const Constant unlink_name;
extern const Constant write_name;
extern const Constant isfile_name;
extern const Constant join_name;
extern const Constant split_name;
extern const Constant splitext_name;

// os's flags for open (a platform may lack some)
extern const Constant O_BINARY_name;
extern const Constant O_CREAT_name;
extern const Constant O_EXCL_name;
extern const Constant O_NOFOLLOW_name;
extern const Constant O_NOINHERIT_name;
extern const Constant O_RDONLY_name;
extern const Constant O_RDWR_name;
extern const Constant O_WRONLY_name;

// os.stat_result's fields, os.DirEntry's attributes
extern const Constant st_dev_name;
extern const Constant st_gid_name;
extern const Constant st_ino_name;
extern const Constant st_mode_name;
extern const Constant st_mtime_name;
extern const Constant st_nlink_name;
extern const Constant st_uid_name;
extern const Constant is_file_name;
extern const Constant name_name;
extern const Constant path_name;

// Modules, and what the module calls on them
extern const Constant os_name;
extern const Constant time_name;
extern const Constant gettempdir_name;

// File objects, and io's modes
extern const Constant fileno_name;
extern const Constant seek_name;
extern const Constant truncate_name;
extern const Constant read_binary_mode;
extern const Constant write_binary_mode;
extern const Constant read_write_binary_mode;

// numpy
extern const Constant array_name;
extern const Constant asarray_name;
extern const Constant shape_name;
extern const Constant uint32_name;

// Open3D
extern const Constant io_name;
extern const Constant points_name;
extern const Constant utility_name;
extern const Constant Vector3dVector_name;
extern const Constant write_point_cloud_name;

}  // namespace host
