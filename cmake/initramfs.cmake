# The built-in initial archive, written by tools/gen_initramfs.py into a C++
# source of start-up data. Sets OUT_VAR to the generated source.
function(morvu_initramfs_builtin outdir out_var)
    get_filename_component(_root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
    set(_src ${outdir}/initramfs_data.cpp)
    add_custom_command(
        OUTPUT ${_src}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
        COMMAND python3 ${_root}/tools/gen_initramfs.py --cpp -o ${_src} ${_root}/init/initramfs_builtin.list
        DEPENDS ${_root}/tools/gen_initramfs.py ${_root}/init/initramfs_builtin.list
        COMMENT "Generating the built-in initial archive")
    set(${out_var} ${_src} PARENT_SCOPE)
endfunction()
