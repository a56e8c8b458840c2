# Runs qv-notebook with its built-in scenario and checks the key lines of the timeline.
# Its standard input is empty: Wattlen's notice, printed on the console, is closed as by Enter.
execute_process(COMMAND ${QV_NOTEBOOK} INPUT_FILE /dev/null RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "qv-notebook failed (${result}):\n${out}\n${err}")
endif()
set(stamp "\n[[][ 0-9.]+ s[]] ")
foreach(expected
    # Installed and booted: the services start, the user's logon starts LumoController.
    "setup runs \"C:\\\\Program Files \\(x86\\)\\\\Morvane\\\\Shared\\\\Brenlow.exe\" -RegServer: exit code 0"
    "setup runs \"C:\\\\Program Files\\\\Morvane\\\\Ondrel\\\\Tarnwell.exe\" -install: exit code 0"
    "the machine boots${stamp}  service Brenlow: start pending${stamp}  service Brenlow: running${stamp}  service Qv Tarnwell: start pending${stamp}  service Qv Tarnwell: running"
    "the user logs on${stamp}  program started: \"C:\\\\Program Files\\\\Morvane\\\\Ondrel\\\\LumoController.exe\""
    # LumoController's roads.
    "> key 0x01 vk=0xFF hotkey=305"
    "shell opens: C:\\\\Program Files \\(x86\\)\\\\Qv\\\\Ondrel\\\\Merrow.exe"
    "> bios 9 data=3"
    "panel orientation: 180 degrees \\(2\\)"
    "registry HKCU\\\\SOFTWARE\\\\Morvane\\\\Ondrel\\\\ScreenControl\\\\TabletModeEnabled = \"True\""
    "> bios 1${stamp}  panel orientation: 0 degrees \\(0\\)"
    "on-screen display: \"Auto-Rotation OFF\""
    "registry HKCU\\\\SOFTWARE\\\\Morvane\\\\Ondrel\\\\ScreenControl\\\\AutomaticScreenRotationEnabled = \"False\""
    "on-screen display: \"Qv Smart Adapter\" \"Smart AC adapter power output is too low for this computer.\""
    "program started: \"C:\\\\Program Files \\(x86\\)\\\\Qv\\\\Ondrel\\\\Wattlen.exe\" TOO_SMALL"
    # A client of Brenlow's event container, in a process of its own, gets the folio event.
    "client 1 \\(process [0-9]+\\) registered for Folio.Changed: 0x0000000[01]"
    "> bios 14${stamp}  client 1 of Folio.Changed called: Callback2 \"Folio.Changed\", 4 bytes 00 00 00 00"
    # The wireless button: the BIOS's radios off, then on again. Tarnwell gets Brenlow's wireless event
    # through the framework's event service (a client of Brenlow's container through COM) and switches the
    # Bluetooth radio through the device-reset helper and the WLAN radio through Native Wi-Fi.
    "the framework's event service \\(process [0-9]+\\) registered with Brenlow's event container for Wireless.GlobalChanged.2.0: 0x00000000"
    # Tarnwell writes the BIOS wireless state through Brenlow's wireless command object (the framework's
    # plug-in of the Wireless keys): off after it switched the radios off, on before it switches them on.
    "> wireless-button[^|]*BIOS Bluetooth radio 1: off \\(button, wireless state\\)${stamp}  BIOS WLAN radio 0: off \\(button, wireless state\\)${stamp}  BIOS WWAN radio 2: off \\(button, wireless state\\)"
    "> wireless-button[^|]*BIOS call: command 0x2 function 27 with 4 bytes 01 00 0A 00, return code 0[^|]*> wireless-button"
    "> wireless-button[^|]*> wireless-button[^|]*BIOS call: command 0x2 function 27 with 4 bytes 01 00 0A 01, return code 0[^|]*> sleep"
    "> wireless-button[^|]*> wireless-button[^|]*BIOS Bluetooth radio 1: on${stamp}  BIOS WLAN radio 0: on${stamp}  BIOS WWAN radio 2: on"
    # The carriers of the BIOS calls: Tarnwell's writes cross into Brenlow's process through Brenlow's
    # BIOS-call class (the notebook has no ACPI BIOS driver), Brenlow's own calls use the WMI method class.
    "BIOS call: command 0x2 function 27 with 4 bytes 01 00 0A 00, return code 0, carrier: Brenlow's BIOS-call class, called by Tarnwell.exe \\(process [0-9]+\\) through IqvqCallBiosEx::qvqExecMethodEx, then WMI \\(qvqBIntM\\) in Brenlow.exe \\(process [0-9]+\\)"
    "BIOS call: command 0x1 function 27, return code 0, carrier: WMI \\(qvqBIntM\\) in Brenlow.exe \\(process [0-9]+\\)\n"
    # A legacy client: its named event for BIOS event 5, and a BIOS call through Brenlow's class.
    "legacy client 1 \\(process [0-9]+\\) registered Global\\\\QvWirelessButton for BIOS event 5: 0x00000000, return code 0"
    "BIOS call: command 0x1 function 27, return code 0, carrier: Brenlow's BIOS-call class, called by LegacyClient.exe \\(process [0-9]+\\)"
    "> wireless-button[^|]*legacy client 1 saw Global\\\\QvWirelessButton pulsed"
    "> wireless-button[^|]*qvResetDevice.exe\" disable \"USB\\\\VID_8087&PID_07DA\"[^|]*Native Wi-Fi PHY 0: software off, hardware on[^|]*> wireless-button"
    "> wireless-button[^|]*> wireless-button[^|]*qvResetDevice.exe\" enable \"USB\\\\VID_8087&PID_07DA\"[^|]*Native Wi-Fi PHY 0: software on, hardware on[^|]*> sleep"
    # The Bluetooth radio's device follows the helper: disabled on the first press, enabled on the second.
    "> wireless-button[^|]*device USB\\\\VID_8087&PID_07DA\\\\5&2E4D6F0&0&4: disabled[^|]*> wireless-button[^|]*device USB\\\\VID_8087&PID_07DA\\\\5&2E4D6F0&0&4: enabled[^|]*> radio-switch off"
    # The Windows radio switch: Brenlow raises the wireless event with the WLAN's RadioState, and Tarnwell has
    # the BIOS follow Windows with the WLAN radio's power source.
    "> radio-switch off[^|]*client 1 of Folio.Changed called: Callback \"Wireless.GlobalChanged.2.0\", [^\n]*WLAN off \\(radio off\\)[^|]*BIOS call: command 0x2 function 27 with 4 bytes 01 00 00 00, return code 0[^|]*> radio-switch on"
    "> radio-switch on[^|]*client 1 of Folio.Changed called: Callback \"Wireless.GlobalChanged.2.0\", [^\n]*WLAN on \\(radio on\\)[^|]*BIOS call: command 0x2 function 27 with 4 bytes 01 00 00 01, return code 0[^|]*> device"
    # A device change of a radio raises the wireless event.
    "> device USB\\\\VID_1199&PID_9011\\\\6&3F2A1B&0&3 disable${stamp}  client 1 of Folio.Changed called: Callback \"Wireless.GlobalChanged.2.0\", [^\n]*WWAN off[^|]*device USB\\\\VID_1199&PID_9011\\\\6&3F2A1B&0&3: disabled"
    "> device USB\\\\VID_1199&PID_9011\\\\6&3F2A1B&0&3 enable${stamp}  client 1 of Folio.Changed called: Callback \"Wireless.GlobalChanged.2.0\", [^\n]*WWAN on[^|]*device USB\\\\VID_1199&PID_9011\\\\6&3F2A1B&0&3: enabled"
    "> sleep"
    "> resume"
    # A client of the power-monitoring data sets its rate and gets the BIOS's data.
    "client 2 set EventRate of PMC.Data to 10: 0x00000000"
    "client 2 of PMC.Data called: Callback2 \"PMC.Data\", 128 bytes"
    # A client of the visible screen space gets the BIOS's event 17.
    "> bios 17 data=1[^|]*client 3 of VisibleScreenSpace.Changed called: Callback2 \"VisibleScreenSpace.Changed\", 4 bytes 01 00 00 00"
    # Log off and shut down: every service stops.
    "LumoController ended, exit code 0"
    "service Brenlow stopped [0-9]+ ms after the shutdown began"
    "service Qv Tarnwell stopped [0-9]+ ms after the shutdown began"
    "  service Brenlow: stopped"
    "  service Qv Tarnwell: stopped"
    "=== Qv Smart Adapter ==="
    "Your computer is designed to vary performance as needed"
    "Wattlen's notice was closed")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "missing from the timeline: ${expected}\n${out}")
  endif()
endforeach()
message(STATUS "${out}")
