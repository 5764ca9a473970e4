# The SCSI conversions and sense-data helpers work on the caller's buffers.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/drivers/base/scsi_common.cpp)
