# The shared library: the core plus the five exported functions. 64-bit builds make libWzLinkX64.so,
# 32-bit builds (preset m32) libWzLink.so. Exactly five symbols are visible: hidden visibility for
# everything compiled here, and a version script that keeps the rest local.
include(CMakePackageConfigHelpers)
include(GoogleTest)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(WZ_LIBRARY_TARGET WzLink)
else()
  set(WZ_LIBRARY_TARGET WzLinkX64)
endif()

set(WZ_VERSION_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/library/wzlink.map)

target_compile_options(wzcore PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)

add_library(${WZ_LIBRARY_TARGET} SHARED library/Exports.cpp)
add_library(WzLink::WzLink ALIAS ${WZ_LIBRARY_TARGET})
target_link_libraries(${WZ_LIBRARY_TARGET} PRIVATE wzcore wz_warnings)
target_include_directories(${WZ_LIBRARY_TARGET} INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/library>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(${WZ_LIBRARY_TARGET} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  PUBLIC_HEADER library/wzlink.h
  LINK_DEPENDS ${WZ_VERSION_SCRIPT})
target_link_options(${WZ_LIBRARY_TARGET} PRIVATE -Wl,--version-script=${WZ_VERSION_SCRIPT})
# Every symbol must resolve inside the library or its dependencies; sanitizer runtimes are only
# resolved by the program that loads the library, so the check is left to the plain builds.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(${WZ_LIBRARY_TARGET} PRIVATE -Wl,-z,defs)
endif()

# Installation: library, header, CMake package, pkg-config file and udev rules (wzsim: tools/wzsim).
install(TARGETS ${WZ_LIBRARY_TARGET} EXPORT WzLinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(WZ_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/WzLink)
install(EXPORT WzLinkTargets NAMESPACE WzLink:: DESTINATION ${WZ_CMAKE_INSTALL_DIR})
configure_package_config_file(packaging/WzLinkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/WzLinkConfig.cmake
  INSTALL_DESTINATION ${WZ_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/WzLinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/WzLinkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/WzLinkConfigVersion.cmake
  DESTINATION ${WZ_CMAKE_INSTALL_DIR})
# wzlink.pc finds the prefix from its own folder (${pcfiledir}), so an installed tree still works when it
# was installed under another prefix (cmake --install --prefix, a staging folder) or moved. Folders given
# as absolute paths stay as they are.
set(WZ_PC_LIBRARY_NAME ${WZ_LIBRARY_TARGET})
set(WZ_PC_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${WZ_PC_INSTALL_DIR}")
  set(WZ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/prefix/${WZ_PC_INSTALL_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(WZ_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(WZ_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(WZ_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(packaging/wzlink.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wzlink.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wzlink.pc DESTINATION ${WZ_PC_INSTALL_DIR})

# The udev rules, under the prefix's lib/udev/rules.d: udev reads /usr/lib/udev/rules.d and
# /usr/local/lib/udev/rules.d as well as /etc/udev/rules.d.
set(WZ_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE PATH "Where the udev rules are installed (relative: under the prefix)")
install(FILES ${PROJECT_BINARY_DIR}/udev/70-wzlink.rules DESTINATION ${WZ_INSTALL_UDEVRULESDIR})

# The tests of the library boundary run the real shared library in programs of their own: a small
# host program that links it, and the test program that drives the host. They are wired up once the
# test folders have been added.
function(wz_wire_library_tests)
  if(NOT TARGET test_library OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/library/LibraryBoundaryTest.cpp)
    return()
  endif()
  add_executable(wzlink_testhost tests/library/host/TestHost.cpp)
  target_link_libraries(wzlink_testhost PRIVATE ${WZ_LIBRARY_TARGET} wz_warnings)
  add_dependencies(test_library wzlink_testhost ${WZ_LIBRARY_TARGET})
  target_compile_definitions(test_library PRIVATE
    WZLINK_TESTHOST_PATH="$<TARGET_FILE:wzlink_testhost>"
    WZLINK_LIBRARY_PATH="$<TARGET_FILE:${WZ_LIBRARY_TARGET}>")

  # Connects on the fixed TCP port 3728: a program of its own, so only its tests take the port's lock.
  add_executable(test_library_ethernet tests/library/ethernet/EthernetConnectTest.cpp)
  target_link_libraries(test_library_ethernet PRIVATE wztestsupport wz_warnings)
  gtest_discover_tests(test_library_ethernet DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 120 RESOURCE_LOCK port3728)

  # A fault at every byte of an exchange, answers longer than the caller's buffer, connects behind one
  # abandoned on a silent or slow instrument, what an abandoned search writes (through a relay on the
  # line), answers that come after the caller's time-out, instruments lost or restarted under an open
  # handle, faults that spare the set-up, reads of an answer that trickles in, and histories of calls to an
  # instrument that answers late, through the exports of the real shared library.
  add_executable(test_library_faults tests/library/faults/FaultSweepTest.cpp
    tests/library/faults/LongAnswerTest.cpp tests/library/faults/AbandonedConnectTest.cpp
    tests/library/faults/LateAnswerTest.cpp tests/library/faults/LostInstrumentTest.cpp
    tests/library/faults/SparedSetUpTest.cpp tests/library/faults/ReadBoundTest.cpp
    tests/library/faults/CutSearchTest.cpp tests/library/faults/KeepingStepTest.cpp)
  target_link_libraries(test_library_faults PRIVATE ${WZ_LIBRARY_TARGET} wztestsupport wz_warnings)
  target_compile_definitions(test_library_faults PRIVATE WZ_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}/tests")
  gtest_discover_tests(test_library_faults DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()
if(WZ_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL wz_wire_library_tests)
endif()
