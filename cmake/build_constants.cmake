# Writes the program's build constants (src/checker/build_constants.cpp.in) into a C++ source
# file, reading the cloud's root from a PEM file. Run as a script at build time, for a program
# whose constants come from a file made while building (the end-to-end tests' own root):
#
#   cmake -DTEMPLATE=<.cpp.in> -DOUTPUT=<.cpp> -DPROJECT_VERSION=<version>
#         -DREACHMARK_CLOUD_ROOT_CA=<pem> -DREACHMARK_NTP_SERVER=<host> -DREACHMARK_WEB_HOST_A=<host>
#         -DREACHMARK_WEB_HOST_B=<host> -DREACHMARK_OPENVPN_PROBE_TIMEOUT_SECONDS=<n>
#         [-DREACHMARK_LOOPBACK_HOSTS="<prefix> ..."]
#         -P build_constants.cmake
#
# The file is written only when its text changes, so that nothing is compiled again needlessly.
foreach(v TEMPLATE OUTPUT PROJECT_VERSION REACHMARK_CLOUD_ROOT_CA REACHMARK_NTP_SERVER REACHMARK_WEB_HOST_A
          REACHMARK_WEB_HOST_B REACHMARK_OPENVPN_PROBE_TIMEOUT_SECONDS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build_constants.cmake: ${v} is not set")
  endif()
endforeach()
file(READ "${REACHMARK_CLOUD_ROOT_CA}" REACHMARK_CLOUD_ROOT_CA_PEM)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
