# Build configuration: the shipped values. The derived rules (production forces
# developer and inventory modes off, and so on) are applied in code, not here, so that
# tests can check them for every combination.
set(KELVO_PRODUCTIONMODE ON CACHE BOOL "Production build")
set(KELVO_DEVMODE OFF CACHE BOOL "Developer build")
set(KELVO_INVENTORYMODE OFF CACHE BOOL "Factory inventory mode")
set(KELVO_INVENTORYDEVICE "" CACHE STRING "Product designation programmed in inventory mode (empty: none)")
set(KELVO_DISABLENETWORK OFF CACHE BOOL "Offline operation")
set(KELVO_DEVDOMAIN OFF CACHE BOOL "Use the development stats server")
set(KELVO_DEBUGMODE_DONTCLEARDATA OFF CACHE BOOL "Never clear sensor data after upload")
set(KELVO_DISABLEFIRMWAREUPDATE OFF CACHE BOOL "Skip firmware updates")
set(KELVO_SKIP_SENSOR_UNASSIGNED OFF CACHE BOOL "Continue with sensors that have no owner")
set(KELVO_WIFIFWISGOOD655TOAPPSHA "" CACHE STRING "WiFi firmware id written to a device reporting 65535 (empty: none)")
set(KELVO_ALPHA OFF CACHE BOOL "Alpha build")
set(KELVO_BETA OFF CACHE BOOL "Beta build")
set(KELVO_SHOWCONSOLE OFF CACHE BOOL "Mirror log lines into the console screen")
set(KELVO_BASEURL "https://stats.kelvo.com" CACHE STRING "Stats server base address")
set(KELVO_DEVBASEURL "https://dev.stats.kelvo.com" CACHE STRING "Development stats server base address")
set(KELVO_UPGRADEURL "https://www.kelvo.com/kelvosync" CACHE STRING "Download page of the upgrade link")
set(KELVO_OWNERNAME "Kelvo" CACHE STRING "Owner name shown on the screen")

foreach(flag PRODUCTIONMODE DEVMODE INVENTORYMODE DISABLENETWORK DEVDOMAIN DEBUGMODE_DONTCLEARDATA
             DISABLEFIRMWAREUPDATE SKIP_SENSOR_UNASSIGNED ALPHA BETA SHOWCONSOLE)
  if(KELVO_${flag})
    set(KELVO_${flag}_CXX true)
  else()
    set(KELVO_${flag}_CXX false)
  endif()
endforeach()

set(KELVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/core/build_config_values.h.in
               ${KELVO_GENERATED_DIR}/core/build_config_values.h @ONLY)
