# What adding stream_hook_race may leave in the build that adds it: cache
# entries named STREAM_HOOK_RACE_* (advanced), targets and commands named
# stream_hook_race*, and nothing in the including directory's build
# settings or in its build type. Allowed besides, as CMake's own doing rather than the project's:
# - <Package>_DIR, the cache entry find_package keeps for each package the
#   project finds (fmt and nlohmann_json), and no other: a path the project
#   finds for itself (find_path, find_library) must carry its prefix;
# - STATIC entries, which project() keeps for every project
#   (stream_hook_race_SOURCE_DIR and the like);
# - FETCHCONTENT_*_STREAM_HOOK_RACE, FetchContent's entries for the project;
# - commands that find_package brings along: set_and_check and
#   check_required_components, which every package configuration file made
#   with CMakePackageConfigHelpers defines, and the helpers of CMake's own
#   modules, whose names start with an underscore.
# INTERNAL entries are not waved through: the project must not add any.

# Every build-system target in `dir` and below.
function(example_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    example_targets_below(below ${subdirectory})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(example_directory_properties
    COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_OPTIONS LINK_DIRECTORIES LINK_LIBRARIES)

# Records, under the prefix `name`, what the build holds now.
macro(example_snapshot name)
  get_cmake_property(${name}_cache CACHE_VARIABLES)
  get_cmake_property(${name}_commands COMMANDS)
  get_property(${name}_build_type CACHE CMAKE_BUILD_TYPE PROPERTY VALUE)
  example_targets_below(${name}_targets ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(property IN LISTS example_directory_properties)
    get_property(${name}_${property} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY ${property})
  endforeach()
endmacro()

# Sets `out` to what the snapshot `after` holds of `what` and `before` not.
macro(example_added out what before after)
  set(${out} ${${after}_${what}})
  list(REMOVE_ITEM ${out} ${${before}_${what}})
endmacro()

# Appends a line "<kind>: <name>" to the variable named `problems_var` for
# each name given after `allowed` that does not match that expression.
function(example_report_outside problems_var kind allowed)
  set(outside ${ARGN})
  list(FILTER outside EXCLUDE REGEX "${allowed}")
  foreach(name IN LISTS outside)
    string(APPEND ${problems_var} "\n  ${kind}: ${name}")
  endforeach()
  set(${problems_var} "${${problems_var}}" PARENT_SCOPE)
endfunction()

# Stops the configure run on anything in `after` that is not in `before`
# and not allowed above.
function(example_check_prefix before after)
  set(problems "")

  example_added(new_cache cache ${before} ${after})
  foreach(entry IN LISTS new_cache)
    get_property(type CACHE ${entry} PROPERTY TYPE)
    get_property(advanced CACHE ${entry} PROPERTY ADVANCED)
    if(entry MATCHES "^STREAM_HOOK_RACE_")
      if(NOT advanced)
        string(APPEND problems "\n  cache entry not advanced: ${entry}")
      endif()
    elseif(entry MATCHES "^(fmt|nlohmann_json)_DIR$" AND type STREQUAL "PATH")
    elseif(type STREQUAL "STATIC")
    elseif(EXAMPLE_FETCHCONTENT AND entry MATCHES "^FETCHCONTENT_[A-Z_]+_STREAM_HOOK_RACE$")
    else()
      string(APPEND problems "\n  cache entry: ${entry} (${type})")
    endif()
  endforeach()

  example_added(new_targets targets ${before} ${after})
  example_report_outside(problems target "^stream_hook_race" ${new_targets})
  if(NOT "stream_hook_race" IN_LIST new_targets)
    string(APPEND problems "\n  no target stream_hook_race: was the project added at all?")
  endif()

  example_added(new_commands commands ${before} ${after})
  example_report_outside(problems command "^(stream_hook_race_|_|set_and_check$|check_required_components$)"
                         ${new_commands})

  if(NOT "${${before}_build_type}" STREQUAL "${${after}_build_type}")
    string(APPEND problems "\n  CMAKE_BUILD_TYPE: '${${before}_build_type}' became '${${after}_build_type}'")
  endif()

  foreach(property IN LISTS example_directory_properties)
    if(NOT "${${before}_${property}}" STREQUAL "${${after}_${property}}")
      string(APPEND problems "\n  directory property ${property}: '${${before}_${property}}' became "
                             "'${${after}_${property}}'")
    endif()
  endforeach()

  if(problems)
    message(FATAL_ERROR "example: adding stream_hook_race left these outside its prefix:${problems}")
  endif()
  list(LENGTH new_cache cache_count)
  list(LENGTH new_targets target_count)
  message(STATUS "example: nothing outside the prefix (${cache_count} new cache entries, ${target_count} new targets)")
endfunction()
