// Shell-style wildcard matching of a whole text: "*", "?", "[...]" classes
// with "!" and ranges, and a backslash for a literal character.
#pragma once

bool glob_match(const char *pat, const char *str);
