// Run-time switches are plain enable counts until code patching exists.
#pragma once

// Set once the switch machinery is ready (by the feature fix-ups).
extern bool static_key_initialized;
