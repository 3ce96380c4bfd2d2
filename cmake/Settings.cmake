# Compiled-in defaults of the library's settings; each has an environment variable that overrides it
# at run time (see docs/architecture.md).
set(WZ_DEFAULT_PORTS "" CACHE STRING "Default port namespace folder (WZLINK_PORTS); empty = the serial devices present")
set(WZ_DEFAULT_WINUSB_IDS "" CACHE STRING "Default vendor:product ids of the WinUSB transport (WZLINK_WINUSB_IDS)")
set(WZ_DEFAULT_USB_BULK_IDS "" CACHE STRING "Default vendor:product ids of the bulk-driver transport (WZLINK_USB_BULK_IDS)")
# No probe vendor by default: HID devices that give no vendor (Bluetooth ones without a device id) report
# 0000, so only a vendor named here or at run time finds probes.
set(WZ_DEFAULT_PROBE_VENDOR "" CACHE STRING "Default HID probe vendor id, four upper-case hex digits as the kernel writes them (WZLINK_PROBE_VENDOR); empty = none")
if(WZ_DEFAULT_PROBE_VENDOR STREQUAL "0000")
  # 0000 is no vendor (an earlier default, still in older build trees' caches).
  set(WZ_DEFAULT_PROBE_VENDOR "" CACHE STRING "Default HID probe vendor id, four upper-case hex digits as the kernel writes them (WZLINK_PROBE_VENDOR); empty = none" FORCE)
endif()
if(NOT WZ_DEFAULT_PROBE_VENDOR STREQUAL "" AND NOT WZ_DEFAULT_PROBE_VENDOR MATCHES "^[0-9A-F][0-9A-F][0-9A-F][0-9A-F]$")
  message(WARNING "WZ_DEFAULT_PROBE_VENDOR '${WZ_DEFAULT_PROBE_VENDOR}' is not four upper-case hexadecimal digits as the kernel writes them: it finds no probe")
endif()

set(WZ_DEFAULT_COVER_RESET_CODE "5A5A" CACHE STRING "Default reset code of the cover meter's monitor, four upper-case hex digits (WZLINK_COVER_RESET_CODE)")

set(WZ_SETTING_DEFINITIONS
  "WZ_DEFAULT_PORTS=\"${WZ_DEFAULT_PORTS}\""
  "WZ_DEFAULT_WINUSB_IDS=\"${WZ_DEFAULT_WINUSB_IDS}\""
  "WZ_DEFAULT_USB_BULK_IDS=\"${WZ_DEFAULT_USB_BULK_IDS}\""
  "WZ_DEFAULT_PROBE_VENDOR=\"${WZ_DEFAULT_PROBE_VENDOR}\""
  "WZ_DEFAULT_COVER_RESET_CODE=\"${WZ_DEFAULT_COVER_RESET_CODE}\"")
