// The Latin-1 character-class table behind every case and space test.
#include <morvu/ctype.h>

extern "C" const unsigned char _ctype[256] = {
    _C, _C, _C, _C, _C, _C, _C, _C, // 0x00
    _C, _C|_S, _C|_S, _C|_S, _C|_S, _C|_S, _C, _C, // 0x08
    _C, _C, _C, _C, _C, _C, _C, _C, // 0x10
    _C, _C, _C, _C, _C, _C, _C, _C, // 0x18
    _S|_SP, _P, _P, _P, _P, _P, _P, _P, // 0x20
    _P, _P, _P, _P, _P, _P, _P, _P, // 0x28
    _D, _D, _D, _D, _D, _D, _D, _D, // 0x30
    _D, _D, _P, _P, _P, _P, _P, _P, // 0x38
    _P, _U|_X, _U|_X, _U|_X, _U|_X, _U|_X, _U|_X, _U, // 0x40
    _U, _U, _U, _U, _U, _U, _U, _U, // 0x48
    _U, _U, _U, _U, _U, _U, _U, _U, // 0x50
    _U, _U, _U, _P, _P, _P, _P, _P, // 0x58
    _P, _L|_X, _L|_X, _L|_X, _L|_X, _L|_X, _L|_X, _L, // 0x60
    _L, _L, _L, _L, _L, _L, _L, _L, // 0x68
    _L, _L, _L, _L, _L, _L, _L, _L, // 0x70
    _L, _L, _L, _P, _P, _P, _P, _C, // 0x78
    0, 0, 0, 0, 0, 0, 0, 0, // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, // 0x88
    0, 0, 0, 0, 0, 0, 0, 0, // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, // 0x98
    _S|_SP, _P, _P, _P, _P, _P, _P, _P, // 0xa0
    _P, _P, _P, _P, _P, _P, _P, _P, // 0xa8
    _P, _P, _P, _P, _P, _P, _P, _P, // 0xb0
    _P, _P, _P, _P, _P, _P, _P, _P, // 0xb8
    _U, _U, _U, _U, _U, _U, _U, _U, // 0xc0
    _U, _U, _U, _U, _U, _U, _U, _U, // 0xc8
    _U, _U, _U, _U, _U, _U, _U, _P, // 0xd0
    _U, _U, _U, _U, _U, _U, _U, _L, // 0xd8
    _L, _L, _L, _L, _L, _L, _L, _L, // 0xe0
    _L, _L, _L, _L, _L, _L, _L, _L, // 0xe8
    _L, _L, _L, _L, _L, _L, _L, _P, // 0xf0
    _L, _L, _L, _L, _L, _L, _L, _L, // 0xf8
};
