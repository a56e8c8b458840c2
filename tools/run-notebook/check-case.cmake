# Runs qv-notebook with one scenario of the whole-system table and checks what the scenario expects: each
# "# expect: <regular expression>" line must match the timeline (standard output and error together), and
# "# exit-code: <n>" gives the exit code (0 when absent).
file(STRINGS ${QV_CASE} lines)
set(expected_code 0)
set(expectations)
foreach(line IN LISTS lines)
  if(line MATCHES "^# expect: (.*)$")
    list(APPEND expectations "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^# exit-code: ([0-9]+)$")
    set(expected_code ${CMAKE_MATCH_1})
  endif()
endforeach()
execute_process(COMMAND ${QV_NOTEBOOK} ${QV_CASE} INPUT_FILE /dev/null RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(all "${out}\n${err}")
if(NOT result EQUAL expected_code)
  message(FATAL_ERROR "qv-notebook answered ${result}, expected ${expected_code}:\n${all}")
endif()
foreach(expected IN LISTS expectations)
  # "\n" in an expectation stands for a line end.
  string(REPLACE "\\n" "\n" expected "${expected}")
  if(NOT all MATCHES "${expected}")
    message(FATAL_ERROR "missing: ${expected}\n${all}")
  endif()
endforeach()
message(STATUS "${all}")
