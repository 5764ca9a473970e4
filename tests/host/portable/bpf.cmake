# The BPF execution core: program objects, patching, the interpreter,
# program arrays and the image registry. The fuzzing build runs the
# interpreter under checks of its steps, accesses and calls.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/kernel/bpf/*.cpp)
if(MORVU_FUZZ)
    set_source_files_properties(${ROOT}/kernel/bpf/interp.cpp PROPERTIES COMPILE_DEFINITIONS MORVU_BPF_INTERP_SANDBOX=1)
endif()
