// Included first in every source of a test build (korvex and its test extension): korvex's own
// declarations keep default visibility even where their types name nanobind's, whose namespace is
// hidden, so that the test extension links against them. Release builds never include it.
#pragma GCC visibility push(default)
