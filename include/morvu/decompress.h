// Recognising compressed data by its magic bytes, for the initial RAM file
// system unpacker. No decompressor is built in: every format is known by
// name only, and the unpacker reports it as not configured.
#pragma once

using decompress_fn = int (*)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                              long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
                              void (*error)(char *x));

// The decompressor for the buffer's format (always null here); *name gets
// the format's name, or null when the bytes match no format.
decompress_fn decompress_format_lookup(const unsigned char *inbuf, long len, const char **name);
