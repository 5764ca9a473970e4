# Fails the build when the vDSO no longer fits the two pages it is given.
file(SIZE ${FILE} size)
if(size GREATER LIMIT)
    message(FATAL_ERROR "${FILE} is ${size} bytes, more than ${LIMIT}")
endif()
