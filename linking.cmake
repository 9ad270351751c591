# How the shipped tools link their libraries.
#
# A tool run is short (a few milliseconds of CPU for a small firmware), so its start-up counts:
# with everything shared, the loader maps 13 libraries and resolves the C++ runtime's, glog's and
# gflags' symbols at every start, about 1 ms of CPU (scripts/bench-cpu). QUORVEX_STATIC_CXX links
# that C++ side into the tools instead: glog, gflags and libstdc++. These see no outside
# input and seldom a security fix. mbedTLS stays shared on purpose, with libc, libunwind and
# p11-kit: Debian's security updates of the crypto library then reach the tools without a
# rebuild. Off under the sanitizers and for fuzzing, whose runtimes must own operator new.
option(QUORVEX_STATIC_CXX "Link glog, gflags and the C++ runtime into the tools statically" ON)
set(QUORVEX_STATIC_CXX_ACTIVE OFF)
if(QUORVEX_STATIC_CXX AND NOT QUORVEX_SANITIZE AND NOT QUORVEX_FUZZ)
  find_library(QUORVEX_GLOG_ARCHIVE libglog.a)
  find_library(QUORVEX_GFLAGS_ARCHIVE libgflags.a)
  find_library(QUORVEX_UNWIND_LIBRARY unwind)
  find_package(Threads REQUIRED)
  if(QUORVEX_GLOG_ARCHIVE AND QUORVEX_GFLAGS_ARCHIVE AND QUORVEX_UNWIND_LIBRARY)
    # Every user of glog::glog (tools and tests alike) gets the archives: one copy of glog in
    # any binary.
    get_target_property(glog_configs glog::glog IMPORTED_CONFIGURATIONS)
    foreach(config ${glog_configs})
      set_target_properties(glog::glog PROPERTIES
        IMPORTED_LOCATION_${config} ${QUORVEX_GLOG_ARCHIVE}
        IMPORTED_SONAME_${config} "")
    endforeach()
    # libunwind exports the _Unwind_* calls too: libgcc_s goes first in the list of shared
    # objects so that C++ exceptions keep GCC's own unwinder, as with glog shared.
    set_target_properties(glog::glog PROPERTIES
      IMPORTED_NO_SONAME TRUE
      INTERFACE_LINK_LIBRARIES
        "${QUORVEX_GFLAGS_ARCHIVE};gcc_s;${QUORVEX_UNWIND_LIBRARY};Threads::Threads")
    set(QUORVEX_STATIC_CXX_ACTIVE ON)
  else()
    message(STATUS "QUORVEX_STATIC_CXX: libglog.a, libgflags.a or libunwind missing: linking "
                   "them shared")
  endif()
endif()

# quorvex_tool_linking(TARGETS...): the C++ runtime linked in, when the option is active. Only
# for tools whose every C++ library is linked in too, so that no binary holds two runtimes.
# libgcc_s stays shared: it holds the unwinder, and is a small C library.
function(quorvex_tool_linking)
  if(QUORVEX_STATIC_CXX_ACTIVE)
    foreach(tool ${ARGN})
      target_link_options(${tool} PRIVATE -static-libstdc++)
    endforeach()
  endif()
endfunction()
