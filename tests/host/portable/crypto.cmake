# The crypto library: ciphers, hashes, big numbers and LZO are portable and
# come in through lib/. Their differential case tables are computed at build
# time by independent implementations (python3-cryptography, hashlib, the
# openssl command) with a fixed seed, so both byte orders check the same
# cases. On x86-64 the tests also link libgmp, liblzo2 and libcrypto.
set(MORVU_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
set(MORVU_GEN_HEADERS ${MORVU_GEN_DIR}/crypto_cases.h ${MORVU_GEN_DIR}/random_model.h)
add_custom_command(OUTPUT ${MORVU_GEN_DIR}/crypto_cases.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MORVU_GEN_DIR}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/gen/gen_crypto_cases.py ${MORVU_GEN_DIR}/crypto_cases.h
    DEPENDS ${CMAKE_SOURCE_DIR}/gen/gen_crypto_cases.py
    COMMENT "Generating crypto case tables")
add_custom_command(OUTPUT ${MORVU_GEN_DIR}/random_model.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MORVU_GEN_DIR}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/gen/gen_random_model.py ${MORVU_GEN_DIR}/random_model.h
    DEPENDS ${CMAKE_SOURCE_DIR}/gen/gen_random_model.py
    COMMENT "Generating the random generator model")

function(morvu_crypto_tests)
    target_sources(morvu_host_tests PRIVATE ${MORVU_GEN_HEADERS})
    target_include_directories(morvu_host_tests PRIVATE ${MORVU_GEN_DIR})
    if(NOT MORVU_HOST_PPC)
        target_link_libraries(morvu_host_tests PRIVATE gmp lzo2 crypto)
        target_compile_definitions(morvu_host_tests PRIVATE MORVU_HOST_ORACLES=1)
    endif()
endfunction()
function(morvu_crypto_fuzz)
    target_link_libraries(fuzz_mpi PRIVATE gmp)
    target_link_libraries(fuzz_mpi_format PRIVATE gmp)
    target_sources(fuzz_lzo_decompress PRIVATE ${CMAKE_SOURCE_DIR}/support/lzo_ref.cpp)
    target_include_directories(fuzz_lzo_decompress PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(fuzz_lzo_decompress PRIVATE MORVU_HOST_ORACLES=1)
    target_link_libraries(fuzz_lzo_decompress PRIVATE lzo2)
endfunction()
if(MORVU_FUZZ)
    cmake_language(DEFER CALL morvu_crypto_fuzz)
endif()
cmake_language(DEFER CALL morvu_crypto_tests)
