# One definition per name: a stand-in left beside the code that replaces it
# fails the build. morvu_one_definition(NAME TARGET OBJECTS...) checks the
# objects after TARGET is built and leaves a stamp, so a failing check runs
# again on the next build.
set(MORVU_ONE_DEFINITION ${CMAKE_CURRENT_LIST_DIR}/../tools/check-one-definition.py)
# The check reads GNU readelf's listing; for clang's objects CMake picks the
# LLVM tools, so take the GNU ones, which read those objects as well.
set(MORVU_NM ${CMAKE_NM})
set(MORVU_READELF ${CMAKE_READELF})
if(MORVU_READELF MATCHES "llvm-" OR MORVU_NM MATCHES "llvm-")
    find_program(MORVU_GNU_NM nm REQUIRED)
    find_program(MORVU_GNU_READELF readelf REQUIRED)
    set(MORVU_NM ${MORVU_GNU_NM})
    set(MORVU_READELF ${MORVU_GNU_READELF})
endif()
function(morvu_one_definition name target)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.one-definition)
    add_custom_command(OUTPUT ${stamp}
        COMMAND python3 ${MORVU_ONE_DEFINITION} --nm ${MORVU_NM} --readelf ${MORVU_READELF}
                --stamp ${stamp} ${ARGN}
        DEPENDS ${target} ${MORVU_ONE_DEFINITION}
        COMMAND_EXPAND_LISTS
        COMMENT "Checking ${name} for names defined twice")
    add_custom_target(${name}_one_definition ALL DEPENDS ${stamp})
endfunction()
