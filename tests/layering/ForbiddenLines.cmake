# Fails if a source of the given folders holds a line that CHECK forbids:
#   parent_includes  a quoted include that climbs out of its folder ("../x/y.h"),
#                    which would bypass the include roots;
#   program_starts   a program started, except in the runner itself
#                    (ProcessRunner*), which only the service and the tests call.
# Usage: cmake -DROOT=<repository> -DFOLDERS=<a;b;...> -DCHECK=<check> -P ForbiddenLines.cmake
set(skip "^$")
if(CHECK STREQUAL "parent_includes")
  set(forbidden "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  set(what "includes through \"..\" bypass the layering")
elseif(CHECK STREQUAL "program_starts")
  set(forbidden "runProgram[ \t]*\\(|posix_spawn|[^a-z_]popen[ \t]*\\(|[^a-z_]exec[lv]p?e?[ \t]*\\(")
  string(APPEND forbidden "|[^a-z_]fork[ \t]*\\(|std::system[ \t]*\\(|CreateProcess|ShellExecute")
  set(skip "^ProcessRunner")
  set(what "the card library starts a program")
else()
  message(FATAL_ERROR "unknown CHECK: ${CHECK}")
endif()

set(found "")
foreach(folder ${FOLDERS})
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    if(name MATCHES "${skip}")
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "${forbidden}")
    foreach(line ${lines})
      string(APPEND found "${file}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${what}:\n${found}")
endif()
list(LENGTH FOLDERS count)
message(STATUS "${CHECK}: none in ${count} folders")
