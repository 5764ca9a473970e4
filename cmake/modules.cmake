# Test modules: built with the kernel's compiler and flags as relocatable
# objects (no long calls, so calls into the kernel need the loader's
# trampolines), then linked with tests/modules/module.lds into .ko files.
# The module record names only the fields a module sets; each object
# lists the headers it read, so a header change rebuilds the modules.
# MORVU_MODULE_NAME gives module code its own debug sites (dev_dbg).
# Sets MORVU_TEST_MODULES to the list of .ko paths.
set(MORVU_MODULE_SRC ${CMAKE_SOURCE_DIR}/tests/modules)
set(MORVU_MODULE_OUT ${CMAKE_BINARY_DIR}/modules)
list(TRANSFORM MORVU_INCLUDES PREPEND "-I" OUTPUT_VARIABLE _mod_incflags)
set(MORVU_TEST_MODULES "")
foreach(_mod mod_hello mod_export mod_user mod_fail mod_oops mod_fw mod_ofdev mod_ofreq mod_keyreq mod_symget)
    set(_src ${MORVU_MODULE_SRC}/${_mod}.cpp)
    set(_obj ${MORVU_MODULE_OUT}/${_mod}.o)
    set(_ko ${MORVU_MODULE_OUT}/${_mod}.ko)
    add_custom_command(OUTPUT ${_ko}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${MORVU_MODULE_OUT}
        COMMAND ${CMAKE_CXX_COMPILER} ${MORVU_COMMON_FLAGS} ${MORVU_CXX_FLAGS} -g0 -Wno-missing-field-initializers ${_mod_incflags}
                -DMORVU_MODULE_NAME="${_mod}"
                -MD -MF ${_obj}.d -MT ${_ko} -c ${_src} -o ${_obj}
        COMMAND powerpc-linux-gnu-ld -r -T ${MORVU_MODULE_SRC}/module.lds ${_obj} -o ${_ko}
        DEPENDS ${_src} ${MORVU_MODULE_SRC}/module.lds asm_offsets
        DEPFILE ${_obj}.d
        COMMENT "Building test module ${_mod}.ko"
        VERBATIM)
    list(APPEND MORVU_TEST_MODULES ${_ko})
endforeach()
add_custom_target(test_modules ALL DEPENDS ${MORVU_TEST_MODULES})
