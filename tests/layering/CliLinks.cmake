# Fails if a command-line program (kaveli-read, kaveli-verify) links Boost.Beast/Asio, spdlog, yaml-cpp, OpenJPEG or
# libjpeg-turbo: in its link graph (LINKED, one item a line), among the shared
# libraries the program needs, or among its symbols (header-only code such as
# Asio and Beast leaves nothing else behind).
# Usage: cmake -DLINKED=<file> -DPROGRAM=<program> -P CliLinks.cmake
set(found "")
get_filename_component(name ${PROGRAM} NAME)

file(STRINGS ${LINKED} items)
foreach(item ${items})
  string(TOLOWER "${item}" lower)
  if(lower MATCHES "boost|spdlog|yaml|openjp|turbojpeg|libjpeg")
    string(APPEND found "linked: ${item}\n")
  endif()
endforeach()

execute_process(COMMAND readelf --dynamic --wide ${PROGRAM}
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "NEEDED[^\n]*\\[[^]\n]*(boost|spdlog|yaml|openjp|turbojpeg|jpeg)[^]\n]*\\]"
       needed "${dynamic}")
foreach(line ${needed})
  string(APPEND found "needed: ${line}\n")
endforeach()

execute_process(COMMAND nm --demangle ${PROGRAM}
                COMMAND grep -E "boost::asio::|boost::beast::|spdlog::|YAML::| (opj_|tj3?[A-Z]|jpeg_)"
                OUTPUT_VARIABLE code RESULTS_VARIABLE statuses)
list(GET statuses 0 status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${PROGRAM}")
endif()
if(code)
  string(REGEX MATCH "^[^\n]*" first "${code}")
  string(APPEND found "symbols of them, the first: ${first}\n")
endif()

if(found)
  message(FATAL_ERROR "${name} links the service's libraries:\n${found}")
endif()
list(LENGTH items count)
message(STATUS "${name}: none of the service's libraries among ${count} links, its needed "
               "libraries and its symbols")
