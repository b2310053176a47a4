# The Debian package: `cpack -G DEB` in a build directory (scripts/package does it from a
# Release build). Depends comes from dpkg-shlibdeps on the installed programs, so it names
# the libraries (Qt 6, the C++ runtime) of the distribution the package was built on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrovane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ferrovane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Ferrovane shows every message on a LocoNet model-railway bus, decoded, and\n"
  "sends test commands to the command station, judging each by the station's\n"
  "reply: track power, slots, switches, speed, loco addresses, CV read and write\n"
  "in every programming mode, and any message of your own. It programs whole\n"
  "decoder sheets and LNCV and SV2 modules, keeps the bus's state, records and\n"
  "replays sessions, and serves the bus to other programs over TCP and MQTT.\n"
  "It works with serial adapters of the MS100 kind, LocoBuffer and PR3\n"
  "interfaces, and LocoNet over TCP (LbServer).\n"
  "The package holds the Qt console (ferrovane), the command-line monitor\n"
  "(ferrovane-mon) and a simulated bus on a pseudo-terminal (ferrovane-sim), for\n"
  "trying any LocoNet program without hardware.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Debian asks for a name and an address (whoever builds a package of their own sets theirs).
set(FERROVANE_MAINTAINER "The Ferrovane developers <maintainers@ferrovane.org>" CACHE STRING
  "The Maintainer field of the Debian package: Name <address>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FERROVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Announcing and finding served buses on the local network goes through the Avahi daemon;
# everything else works without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
