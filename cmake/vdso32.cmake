# The 32-bit vDSO: assembled and linked at 0 by the cross toolchain as a
# shared object of its own. The kernel embeds the stripped copy; the
# unstripped one stays beside it for debuggers. Used by the image build and
# by the host tests, which read the object as a file.
set(MORVU_VDSO32_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../arch/powerpc/kernel/vdso32)
get_filename_component(MORVU_VDSO32_SRC_DIR ${MORVU_VDSO32_SRC_DIR} ABSOLUTE)
get_filename_component(_vdso_root ${MORVU_VDSO32_SRC_DIR}/../../../.. ABSOLUTE)

function(morvu_vdso32 out_dir)
    set(srcs sigtramp gettimeofday cacheflush note)
    set(objs "")
    foreach(s ${srcs})
        set(obj ${out_dir}/${s}.o)
        add_custom_command(
            OUTPUT ${obj}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
            COMMAND powerpc-linux-gnu-gcc-12 -c -D__ASSEMBLY__ -Wa,-me500 -Wa,--noexecstack -Wa,--fatal-warnings
                    -I${_vdso_root}/include -I${_vdso_root}/arch/powerpc/include -I${MORVU_VDSO32_SRC_DIR}
                    -MD -MF ${obj}.d -MT ${obj}
                    ${MORVU_VDSO32_SRC_DIR}/${s}.S -o ${obj}
            DEPENDS ${MORVU_VDSO32_SRC_DIR}/${s}.S
            DEPFILE ${obj}.d
            COMMENT "vDSO: assembling ${s}.S")
        list(APPEND objs ${obj})
    endforeach()
    add_custom_command(
        OUTPUT ${out_dir}/vdso32.so.dbg ${out_dir}/vdso32.so
        COMMAND powerpc-linux-gnu-ld -shared -soname=morvu-vdso32.so.1 --hash-style=both --eh-frame-hdr
                --build-id=none -z noexecstack --fatal-warnings
                -T ${MORVU_VDSO32_SRC_DIR}/vdso32.lds
                --version-script=${MORVU_VDSO32_SRC_DIR}/vdso32.map
                -o ${out_dir}/vdso32.so.dbg ${objs}
        COMMAND powerpc-linux-gnu-objcopy -S ${out_dir}/vdso32.so.dbg ${out_dir}/vdso32.so
        COMMAND ${CMAKE_COMMAND} -DFILE=${out_dir}/vdso32.so -DLIMIT=8192 -P ${_vdso_root}/cmake/vdso32-size.cmake
        DEPENDS ${objs} ${MORVU_VDSO32_SRC_DIR}/vdso32.lds ${MORVU_VDSO32_SRC_DIR}/vdso32.map
                ${_vdso_root}/cmake/vdso32-size.cmake
        COMMENT "vDSO: linking vdso32.so")
endfunction()
