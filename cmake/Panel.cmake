# The dialog program WzLinkPanel: its behaviour as a static library without Qt (wzpanelcore, tested on
# its own), the Qt window over it (wzpanelview), and the program, which links the shared library as an
# ordinary dependency.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(WZ_PANEL_DEFAULT_IP "192.168.0.100" CACHE STRING
  "Address the panel's Ip Address field starts with (WZLINK_PANEL_IP overrides it)")

add_library(wzpanelcore STATIC panel/CallWorker.cpp panel/PanelController.cpp)
target_include_directories(wzpanelcore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(wzpanelcore PRIVATE "WZ_PANEL_DEFAULT_IP=\"${WZ_PANEL_DEFAULT_IP}\"")
target_link_libraries(wzpanelcore PUBLIC wzcore PRIVATE wz_warnings)

if(TARGET WzLinkX64)
  add_library(wzpanelview STATIC panel/PanelWindow.cpp panel/WzApiLibrary.cpp)
  set_target_properties(wzpanelview PROPERTIES AUTOMOC ON)
  target_link_libraries(wzpanelview PUBLIC wzpanelcore Qt6::Widgets WzLinkX64 PRIVATE wz_warnings)

  add_executable(WzLinkPanel panel/main.cpp)
  target_link_libraries(WzLinkPanel PRIVATE wzpanelview wz_warnings)
  # The installed program finds the library in its own tree's library folder, wherever the tree was
  # installed or moved to; folders given as absolute paths stay as they are.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(WZ_PANEL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(WZ_PANEL_RPATH "$ORIGIN/${up}")
  endif()
  set_target_properties(WzLinkPanel PROPERTIES INSTALL_RPATH "${WZ_PANEL_RPATH}")
  install(TARGETS WzLinkPanel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
