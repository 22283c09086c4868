# Checks that every file of a folder split into layer folders includes only
# from its own layer and the layers below it that it may include.
#
#   cmake -DROOT=<repository> -DFOLDER=<folder> -DLAYERS=<layers file>
#         [-DDENY=<layer>:<layer>] -P cmake/check_layers.cmake
#
# The layers file sets `layers` (every layer folder, top first; "top" is the
# folder's own top) and, per layer, `layer_<name>`: the folders its files may
# include besides their own. Includes are read as the compiler finds them:
# "FOLDER/..." from the repository root, any other quoted path next to the
# including file. A file in a folder the layers file does not name fails the
# check. DENY takes one permission away (the check's own test uses it).

cmake_minimum_required(VERSION 3.22)

foreach(v ROOT FOLDER LAYERS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_layers: -D${v}=... is required")
  endif()
endforeach()
include(${LAYERS})

if(DEFINED DENY)
  string(REPLACE ":" ";" deny "${DENY}")
  list(GET deny 0 deny_from)
  list(GET deny 1 deny_to)
  list(REMOVE_ITEM layer_${deny_from} ${deny_to})
endif()

set(base ${ROOT}/${FOLDER})

# The layer of a path relative to the folder: its first directory, or "top".
function(layer_of rel out)
  if(rel MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} top PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${base} ${base}/*.h ${base}/*.hpp ${base}/*.cpp ${base}/*.cc ${base}/*.inc)
list(SORT files)
set(problems "")
foreach(f IN LISTS files)
  layer_of("${f}" own)
  if(NOT own IN_LIST layers)
    list(APPEND problems "${FOLDER}/${f} is in a folder that is no layer (add it to ${LAYERS})")
    continue()
  endif()
  get_filename_component(dir ${base}/${f} DIRECTORY)
  file(STRINGS ${base}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(inc ${CMAKE_MATCH_1})
    set(rel "")
    if(EXISTS ${dir}/${inc} AND NOT line MATCHES "#[ \t]*include[ \t]*<")
      cmake_path(SET target NORMALIZE "${dir}/${inc}")
      cmake_path(IS_PREFIX base "${target}" inside)
      if(inside)
        file(RELATIVE_PATH rel ${base} ${target})
      endif()
    elseif(inc MATCHES "^${FOLDER}/(.+)$")
      set(rel ${CMAKE_MATCH_1})
    endif()
    if(rel STREQUAL "")
      continue()
    endif()
    layer_of("${rel}" theirs)
    if(NOT theirs STREQUAL own AND NOT theirs IN_LIST layer_${own})
      set(may "${layer_${own}}")
      if(may STREQUAL "")
        set(may "no other layer")
      endif()
      list(JOIN may ", " may)
      list(APPEND problems "${FOLDER}/${f} includes ${FOLDER}/${rel} (layer ${own} may include: ${may})")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "includes against the layers of ${FOLDER}/:\n  ${text}")
endif()
message(STATUS "${FOLDER}/: every include keeps to the layers")
