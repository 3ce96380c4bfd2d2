# Generates the udev rules for the configured USB ids and probe vendor into the build tree (70-wzlink.rules), for the
# library's installation to place under the system's rules directory.
set(WZ_UDEV_GROUP "plugdev" CACHE STRING "Group whose members may open the instruments' USB device nodes")

function(wz_udev_rule_lines out)
  set(lines "")
  set(seen "")
  foreach(setting IN ITEMS WZ_DEFAULT_USB_BULK_IDS WZ_DEFAULT_WINUSB_IDS)
    string(REPLACE "," ";" entries "${${setting}}")
    foreach(entry IN LISTS entries)
      string(STRIP "${entry}" entry)
      # The same strict form the library accepts; a malformed entry is left out, not guessed.
      set(hex "[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?")
      if(NOT entry MATCHES "^(${hex}):(${hex})$")
        if(NOT entry STREQUAL "")
          message(WARNING "${setting}: skipping malformed USB id '${entry}'")
        endif()
        continue()
      endif()
      set(ids "")
      foreach(part IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
        string(TOLOWER "${part}" part)
        string(LENGTH "${part}" length)
        while(length LESS 4)
          string(PREPEND part "0")
          math(EXPR length "${length} + 1")
        endwhile()
        list(APPEND ids "${part}")
      endforeach()
      list(GET ids 0 vendor)
      list(GET ids 1 product)
      if("${vendor}:${product}" IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${vendor}:${product}")
      string(APPEND lines "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${vendor}\", "
        "ATTR{idProduct}==\"${product}\", MODE=\"0660\", GROUP=\"${WZ_UDEV_GROUP}\", TAG+=\"uaccess\"\n")
    endforeach()
  endforeach()
  # The probes' hidraw nodes: the parent HID device is named <bus>:<vendor>:<product>.<instance> with the
  # vendor in upper case, as the library compares it, so the rule takes exactly the nodes the library
  # would open as probes, over any bus.
  set(hex4 "[0-9A-F][0-9A-F][0-9A-F][0-9A-F]")
  if(WZ_DEFAULT_PROBE_VENDOR MATCHES "^${hex4}$")
    string(APPEND lines "SUBSYSTEM==\"hidraw\", SUBSYSTEMS==\"hid\", KERNELS==\"????:${WZ_DEFAULT_PROBE_VENDOR}:????.*\", "
      "MODE=\"0660\", GROUP=\"${WZ_UDEV_GROUP}\", TAG+=\"uaccess\"\n")
  endif()
  if(lines STREQUAL "")
    # Said in the file and at configure time: without a rule, a normal user opens no USB instrument or probe.
    string(CONCAT lines "# (no USB ids and no probe vendor configured: give WZ_DEFAULT_USB_BULK_IDS, "
      "WZ_DEFAULT_WINUSB_IDS\n# or WZ_DEFAULT_PROBE_VENDOR to cmake, then build and install again)\n")
    message(STATUS "udev rules: no USB ids and no probe vendor configured (WZ_DEFAULT_USB_BULK_IDS, "
      "WZ_DEFAULT_WINUSB_IDS, WZ_DEFAULT_PROBE_VENDOR): the installed rules give no access")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

wz_udev_rule_lines(WZ_UDEV_RULE_LINES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/70-wzlink.rules.in ${PROJECT_BINARY_DIR}/udev/70-wzlink.rules @ONLY)
