# Libraries from Debian's packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(MOUNT REQUIRED IMPORTED_TARGET mount)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(OpenSSL REQUIRED)

# Optional at configure time so that a part of the tree can be built before
# every package is present; the parts that use them require them.
pkg_check_modules(SDBUSCPP IMPORTED_TARGET sdbus-c++)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
find_package(CLI11 CONFIG QUIET)
find_package(benchmark QUIET)

find_library(ACL_LIBRARY acl REQUIRED)
find_path(ACL_INCLUDE_DIR sys/acl.h REQUIRED)
add_library(ml::acl UNKNOWN IMPORTED)
set_target_properties(ml::acl PROPERTIES IMPORTED_LOCATION "${ACL_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${ACL_INCLUDE_DIR}")

find_library(BTRFSUTIL_LIBRARY btrfsutil)
find_path(BTRFSUTIL_INCLUDE_DIR btrfsutil.h)
if(BTRFSUTIL_LIBRARY AND BTRFSUTIL_INCLUDE_DIR)
  add_library(ml::btrfsutil UNKNOWN IMPORTED)
  set_target_properties(ml::btrfsutil PROPERTIES IMPORTED_LOCATION "${BTRFSUTIL_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${BTRFSUTIL_INCLUDE_DIR}")
endif()

find_library(CAP_LIBRARY cap)

# The application's windows, its event loop and its HTTPS requests; a missing
# Qt stops the configure step by name.
find_package(Qt6 REQUIRED COMPONENTS Core DBus Widgets Network Test)
