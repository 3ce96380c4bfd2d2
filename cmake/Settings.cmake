# Compiled-in defaults of the library's settings; each has an environment variable that overrides it
# at run time (see docs/architecture.md).
set(WZ_DEFAULT_PORTS "" CACHE STRING "Default port namespace folder (WZLINK_PORTS); empty = the serial devices present")
set(WZ_DEFAULT_WINUSB_IDS "" CACHE STRING "Default vendor:product ids of the WinUSB transport (WZLINK_WINUSB_IDS)")
set(WZ_DEFAULT_USB_BULK_IDS "" CACHE STRING "Default vendor:product ids of the bulk-driver transport (WZLINK_USB_BULK_IDS)")
set(WZ_DEFAULT_PROBE_VENDOR "0000" CACHE STRING "Default HID probe vendor id, four hex digits (WZLINK_PROBE_VENDOR)")

set(WZ_DEFAULT_COVER_RESET_CODE "5A5A" CACHE STRING "Default reset code of the cover meter's monitor, four upper-case hex digits (WZLINK_COVER_RESET_CODE)")

set(WZ_SETTING_DEFINITIONS
  "WZ_DEFAULT_PORTS=\"${WZ_DEFAULT_PORTS}\""
  "WZ_DEFAULT_WINUSB_IDS=\"${WZ_DEFAULT_WINUSB_IDS}\""
  "WZ_DEFAULT_USB_BULK_IDS=\"${WZ_DEFAULT_USB_BULK_IDS}\""
  "WZ_DEFAULT_PROBE_VENDOR=\"${WZ_DEFAULT_PROBE_VENDOR}\""
  "WZ_DEFAULT_COVER_RESET_CODE=\"${WZ_DEFAULT_COVER_RESET_CODE}\"")
