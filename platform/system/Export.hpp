#pragma once

// The kit's shared library hides every symbol but those its public headers declare with
// KESTROW_EXPORT (it is built with hidden visibility), so that applications link only against
// its interface and its internals may change without breaking them. In the static layers the
// service and the tools link, the attribute changes nothing.
#define KESTROW_EXPORT __attribute__((visibility("default")))
