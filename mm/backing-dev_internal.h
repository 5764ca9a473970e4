// The device-core calls a backing device registers through.
#pragma once
#include <morvu/types.h>

#include <morvu/device.h>
