# A library, test or benchmark that lists a file that is not there stops the configuration.
include(${WUX_ROOT}/cmake/wux.cmake)
wux_sources(_listed ${WUX_ROOT}/base/log.cpp does_not_exist.cpp)
message(STATUS "configured on: ${_listed}")
