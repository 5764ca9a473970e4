# The crypto API (crypto/): its manager's threads and larval waits go to
# seam_crypto.cpp (host_names_crypto.h), the rest is the kernel's code.
file(GLOB MORVU_CRYPTO_API_SOURCES CONFIGURE_DEPENDS ${ROOT}/crypto/*.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/crypto/*.cpp)
set_source_files_properties(${MORVU_CRYPTO_API_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/seam/host_names_crypto.h")

# Fixtures of outside encoders and hashlib, made with a fixed seed.
set(MORVU_CRYPTO_FIXTURES ${CMAKE_BINARY_DIR}/gen/crypto_api_fixtures.h)
add_custom_command(OUTPUT ${MORVU_CRYPTO_FIXTURES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND python3 ${CMAKE_SOURCE_DIR}/crypto/gen_crypto_fixtures.py ${MORVU_CRYPTO_FIXTURES}
    DEPENDS ${CMAKE_SOURCE_DIR}/crypto/gen_crypto_fixtures.py
    COMMENT "Generating the crypto API fixtures")
# Random-input cipher cases from an independent implementation.
set(MORVU_CIPHER_VECTORS ${CMAKE_BINARY_DIR}/gen/cipher_vectors.h)
add_custom_command(OUTPUT ${MORVU_CIPHER_VECTORS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND python3 ${CMAKE_SOURCE_DIR}/crypto/gen_cipher_vectors.py ${MORVU_CIPHER_VECTORS}
    DEPENDS ${CMAKE_SOURCE_DIR}/crypto/gen_cipher_vectors.py
    COMMENT "Generating the cipher cases")
# RSA keys of fixed sizes by openssl genrsa.
set(MORVU_RSA_FIXTURES ${CMAKE_BINARY_DIR}/gen/rsa_keys.h)
add_custom_command(OUTPUT ${MORVU_RSA_FIXTURES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND python3 ${CMAKE_SOURCE_DIR}/crypto/gen_rsa_keys.py ${MORVU_RSA_FIXTURES}
    DEPENDS ${CMAKE_SOURCE_DIR}/crypto/gen_rsa_keys.py
    COMMENT "Generating the RSA key fixtures")
function(morvu_crypto_api_tests)
    target_sources(morvu_host_tests PRIVATE ${MORVU_CRYPTO_FIXTURES} ${MORVU_RSA_FIXTURES} ${MORVU_CIPHER_VECTORS})
    target_include_directories(morvu_host_tests PRIVATE ${CMAKE_BINARY_DIR}/gen)
    # The system's libz as the reference decoder (its names differ from the
    # prefixed copy the kernel code uses).
    if(NOT MORVU_HOST_PPC)
        target_link_libraries(morvu_host_tests PRIVATE z)
    endif()
endfunction()
cmake_language(DEFER CALL morvu_crypto_api_tests)

# The compressor fuzz targets check the deflate forms against the system's libz.
function(morvu_crypto_api_fuzz)
    if(NOT MORVU_FUZZ)
        return()
    endif()
    foreach(t fuzz_crypto_names fuzz_comp_decompress fuzz_comp_roundtrip fuzz_rsa_key fuzz_aead_decrypt
            fuzz_pkcs1pad_blocks)
        target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
    endforeach()
    # The RSA key fixtures.
    target_sources(fuzz_pkcs1pad_blocks PRIVATE ${MORVU_RSA_FIXTURES})
    target_include_directories(fuzz_pkcs1pad_blocks PRIVATE ${CMAKE_BINARY_DIR}/gen)
    target_sources(fuzz_comp_decompress PRIVATE ${CMAKE_SOURCE_DIR}/support/zlib_ref.cpp)
    target_compile_definitions(fuzz_comp_decompress PRIVATE MORVU_HOST_ORACLES=1)
    target_link_libraries(fuzz_comp_decompress PRIVATE z)
endfunction()
cmake_language(DEFER CALL morvu_crypto_api_fuzz)

# The host's side of the emulator comparison of compressed fixtures.
function(morvu_crypto_api_tools)
    # The architecture entry points and the inert IPv6 core the library
    # names, as the fuzz targets have them.
    add_executable(crypto_compress_digests EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/crypto/compress_digests.cpp
        ${ROOT}/tests/fuzz/arch_links.cpp ${ROOT}/tests/fuzz/ipv6_core_links.cpp
        ${MORVU_CRYPTO_FIXTURES})
    target_link_libraries(crypto_compress_digests PRIVATE morvu_kernel_host)
    target_include_directories(crypto_compress_digests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
endfunction()
cmake_language(DEFER CALL morvu_crypto_api_tools)
