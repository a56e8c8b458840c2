# Runs qv-notebook with its built-in scenario and checks the key lines of the timeline.
# Its standard input is empty: Wattlen's notice, printed on the console, is closed as by Enter.
execute_process(COMMAND ${QV_NOTEBOOK} INPUT_FILE /dev/null RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "qv-notebook failed (${result}):\n${out}\n${err}")
endif()
foreach(expected
    "> key 0x01 vk=0xFF hotkey=305"
    "shell opens: C:\\\\Program Files \\(x86\\)\\\\Qv\\\\Ondrel\\\\Merrow.exe"
    "> bios 9 data=3"
    "panel orientation: 180 degrees \\(2\\)"
    "registry HKCU\\\\SOFTWARE\\\\Morvane\\\\Ondrel\\\\ScreenControl\\\\TabletModeEnabled = \"True\""
    "> bios 1\n[[][ 0-9.]+ s[]]   panel orientation: 0 degrees \\(0\\)"
    "on-screen display: \"Auto-Rotation OFF\""
    "registry HKCU\\\\SOFTWARE\\\\Morvane\\\\Ondrel\\\\ScreenControl\\\\AutomaticScreenRotationEnabled = \"False\""
    "on-screen display: \"Qv Smart Adapter\" \"Smart AC adapter power output is too low for this computer.\""
    "program started: \"C:\\\\Program Files \\(x86\\)\\\\Qv\\\\Ondrel\\\\Wattlen.exe\" TOO_SMALL"
    "LumoController ended, exit code 0"
    "=== Qv Smart Adapter ==="
    "Your computer is designed to vary performance as needed"
    "Wattlen's notice was closed")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "missing from the timeline: ${expected}\n${out}")
  endif()
endforeach()
message(STATUS "${out}")
