# Where an installed Qorvane puts its files. Included before the modules: the
# configuration module needs to know where the install rules put the marker
# of an installed program (packaging/CMakeLists.txt holds the rules).
include(GNUInstallDirs)

set(QOR_PACKAGE_NAME qorvane)
# The application id "com.lumetra.QOR Driver" names the base folder; desktop
# entries, icons and AppStream need a D-Bus well-known name, which has no
# blank: the blank becomes an underscore.
set(QOR_DESKTOP_ID "com.lumetra.QOR_Driver")

# The marker of an installed program, as a path from the program's folder,
# so that a tree unpacked anywhere (a package extracted for a test, a
# DESTDIR) behaves like the installed one.
set(QOR_INSTALL_MARKER_DIR "${CMAKE_INSTALL_DATADIR}/${QOR_PACKAGE_NAME}")
file(RELATIVE_PATH QOR_INSTALL_MARKER "${CMAKE_INSTALL_FULL_BINDIR}"
  "${CMAKE_INSTALL_FULL_DATADIR}/${QOR_PACKAGE_NAME}/managed-install")

# The window module, a private library of the program: its folder as a path
# from the program's folder, found the same way wherever the tree lies.
set(QOR_WINDOW_MODULE_INSTALL_DIR "lib/${QOR_PACKAGE_NAME}")
file(RELATIVE_PATH QOR_WINDOW_MODULE_DIR "${CMAKE_INSTALL_FULL_BINDIR}"
  "${CMAKE_INSTALL_PREFIX}/${QOR_WINDOW_MODULE_INSTALL_DIR}")

# User units: systemd looks in <prefix>/lib/systemd/user for /usr and
# /usr/local alike, whatever the library folder of the architecture is.
set(QOR_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING "Folder of systemd user units, relative to the prefix")
