# Run by cpack on the staged files, before the archive is made: fills in
# the project's address in the manuals it ships. Each place that needs
# the address holds two forms, one for an archive made without one:
#
#   <!-- address: without -->
#   where to look for the project, in words
#   <!-- address: with
#   the same with @VEXLIN_PROJECT_URL@ (https://HOST/OWNER/NAME) or
#   @VEXLIN_PROJECT_REPO@ (OWNER/NAME)
#   -->
#
# The form that fits stays, without the markers. On its own:
#
#   cmake -DCPACK_TEMPORARY_DIRECTORY=DIR [-DCPACK_VEXLIN_PROJECT_URL=URL] \
#         -P cmake/project_address.cmake
cmake_policy(VERSION 3.19)
set(url "${CPACK_VEXLIN_PROJECT_URL}")
string(REGEX REPLACE "/+$" "" url "${url}")
set(repo "")
if(NOT url STREQUAL "")
  if(NOT url MATCHES "^https://[^/]+/([^/]+/[^/]+)$")
    message(FATAL_ERROR "VEXLIN_PROJECT_URL is to be https://HOST/OWNER/NAME, not ${url}")
  endif()
  set(repo "${CMAKE_MATCH_1}")
endif()

# The offset in TEXT of the start of the line that holds offset AT.
function(line_start text at out)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(FIND "${before}" "\n" nl REVERSE)
  math(EXPR start "${nl} + 1")
  set(${out} ${start} PARENT_SCOPE)
endfunction()

# Finds MARK in TEXT: the start of its line and the offset past its line.
function(find_mark text mark file start_out end_out)
  string(FIND "${text}" "${mark}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file}: \"${mark}\" is missing after an address mark")
  endif()
  line_start("${text}" ${at} start)
  string(SUBSTRING "${text}" ${at} -1 tail)
  string(FIND "${tail}" "\n" nl)
  math(EXPR end "${at} + ${nl} + 1")
  set(${start_out} ${start} PARENT_SCOPE)
  set(${end_out} ${end} PARENT_SCOPE)
endfunction()

function(fill file)
  file(READ "${file}" rest)
  set(out "")
  while(TRUE)
    string(FIND "${rest}" "<!-- address: without -->" at)
    if(at EQUAL -1)
      break()
    endif()
    find_mark("${rest}" "<!-- address: without -->" "${file}" s1 e1)
    string(SUBSTRING "${rest}" 0 ${s1} before)
    string(SUBSTRING "${rest}" ${e1} -1 rest)
    find_mark("${rest}" "<!-- address: with\n" "${file}" s2 e2)
    string(SUBSTRING "${rest}" 0 ${s2} without)
    string(SUBSTRING "${rest}" ${e2} -1 rest)
    find_mark("${rest}" "-->" "${file}" s3 e3)
    string(SUBSTRING "${rest}" 0 ${s3} with)
    string(SUBSTRING "${rest}" ${e3} -1 rest)
    if(url STREQUAL "")
      string(APPEND out "${before}${without}")
    else()
      string(REPLACE "@VEXLIN_PROJECT_URL@" "${url}" with "${with}")
      string(REPLACE "@VEXLIN_PROJECT_REPO@" "${repo}" with "${with}")
      string(APPEND out "${before}${with}")
    endif()
  endwhile()
  string(APPEND out "${rest}")
  if(out MATCHES "<!-- address:|@VEXLIN_PROJECT_")
    message(FATAL_ERROR "${file}: an address mark is left over")
  endif()
  file(WRITE "${file}" "${out}")
endfunction()

file(GLOB pages RELATIVE "${CPACK_TEMPORARY_DIRECTORY}" "${CPACK_TEMPORARY_DIRECTORY}/docs/*.md")
foreach(name README.md SECURITY.md ${pages})
  fill("${CPACK_TEMPORARY_DIRECTORY}/${name}")
endforeach()
