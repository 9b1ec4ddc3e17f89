# Every file and folder a README names exists. A README is where a newcomer
# starts, so a name left behind by a move or a rename sends them nowhere.
#
# A backquoted name counts as a path when it ends in a source or text file's
# extension, in "/" (a folder) or in ".*" (a module: its header and its
# body); a source file's name counts without backquotes too. It may be
# written from the README's own folder, from the top of the checkout, from
# src/, from src/runtime/ or from include/; a bare name may also lie anywhere
# below the README's folder.
# Names with wildcards or placeholders ("*_exports.cpp", "<area>") are
# patterns, not paths, and are left alone, as are absolute paths, home
# folders, build outputs and the install tree's share/.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<checkout> -P check_readme_files.cmake")
endif()

file(GLOB_RECURSE readmes "${ROOT}/src/README.md" "${ROOT}/src/*/README.md")
list(APPEND readmes "${ROOT}/README.md" "${ROOT}/fuzz/README.md")
set(extensions "cpp|hpp|h|c|md|cmake|txt|sh|py|json")
set(failures "")
set(checked 0)
foreach(readme IN LISTS readmes)
  if(NOT EXISTS "${readme}")
    continue()
  endif()
  get_filename_component(folder "${readme}" DIRECTORY)
  file(RELATIVE_PATH shown "${ROOT}" "${readme}")
  file(READ "${readme}" text)
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL "`[^`\n ]+`" quoted "${text}")
  # `branch_state.hpp/.cpp` names two files; the header stands for both.
  string(REGEX REPLACE "\\.(hpp|h)/\\.(cpp|c)" ".\\1" text "${text}")
  string(REGEX MATCHALL "[A-Za-z0-9_./-]+\\.(cpp|hpp|h|c|cmake)[^A-Za-z0-9_]" bare "${text}")
  foreach(name IN LISTS bare)
    string(REGEX REPLACE ".$" "" name "${name}")
    list(APPEND quoted "`${name}`")
  endforeach()
  list(REMOVE_DUPLICATES quoted)
  foreach(name IN LISTS quoted)
    string(REPLACE "`" "" name "${name}")
    # A line or a range of lines after the file: `pieces.cpp:222-253`.
    string(REGEX REPLACE ":[0-9][0-9,-]*$" "" name "${name}")
    if(name MATCHES "[*<>{}$~=]" OR name MATCHES "^/" OR name MATCHES "^(build[^/]*|share)/")
      continue()
    endif()
    set(kind "")
    if(name MATCHES "\\.(${extensions})$")
      set(kind file)
    elseif(name MATCHES "^[A-Za-z0-9_./-]+/$")
      set(kind folder)
    elseif(name MATCHES "^[A-Za-z0-9_./-]+\\.\\*$")
      set(kind module)
    endif()
    if(kind STREQUAL "")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    set(found FALSE)
    foreach(base IN ITEMS "${folder}" "${ROOT}" "${ROOT}/src" "${ROOT}/src/runtime" "${ROOT}/include")
      if(kind STREQUAL "module")
        string(REGEX REPLACE "\\*$" "" stem "${name}")
        file(GLOB matches "${base}/${stem}hpp" "${base}/${stem}cpp" "${base}/${stem}h")
        if(matches)
          set(found TRUE)
        endif()
      elseif(EXISTS "${base}/${name}")
        set(found TRUE)
      endif()
    endforeach()
    # A bare name (`pieces.cpp`, `abi/`) below the README's folder.
    if(NOT found AND NOT name MATCHES "/.")
      string(REGEX REPLACE "/$" "" bare "${name}")
      file(GLOB_RECURSE matches LIST_DIRECTORIES true "${folder}/*/${bare}")
      if(matches)
        set(found TRUE)
      endif()
    endif()
    if(NOT found)
      list(APPEND failures "${shown} names `${name}`, which does not exist")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " joined)
  message(FATAL_ERROR "READMEs name files that are not there:\n  ${joined}")
endif()
message(STATUS "${checked} names of files and folders in READMEs, each found")
